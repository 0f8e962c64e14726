#!/usr/bin/env python3
"""Shows that check_binary.py fails on each property it checks.

    python3 tools/mac/check_binary_test.py UNIVERSAL_BINARY

Takes a binary that passes, breaks one property in a copy in memory, and
expects that check, and only that one, to fail: one slice left out, minos
raised, another library loaded, a build path inside, a byte of the arm64
code changed after signing, the Info.plist section missing, one byte too
long or carrying another version. Exits 0 when each broken copy fails as it
should.
"""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_binary  # noqa: E402

FORBIDDEN = "/nowhere/zelto-native/build"
VERSION = check_binary.project_version()


def slice_range(data, arch):
    """(offset, size) of the slice `arch` in a fat file."""
    (count,) = struct.unpack_from(">I", data, 4)
    for i in range(count):
        cpu, _, offset, size, _ = struct.unpack_from(">iiIII", data, 8 + 20 * i)
        if check_binary.CPU_TYPES.get(cpu & 0xFFFFFFFF) == arch:
            return offset, size
    raise AssertionError("no %s slice" % arch)


def command_offset(data, arch, wanted):
    """The file offset of the first load command `wanted` in slice `arch`."""
    base, _ = slice_range(data, arch)
    (count,) = struct.unpack_from("<I", data, base + 16)
    at = base + 32
    for _ in range(count):
        command, length = struct.unpack_from("<II", data, at)
        if command == wanted:
            return at
        at += length
    raise AssertionError("no load command 0x%x in %s" % (wanted, arch))


def plist_header(data, arch):
    """The file offset of the section_64 record of __TEXT,__info_plist in
    slice `arch`."""
    at = command_offset(data, arch, check_binary.LC_SEGMENT_64)
    base, _ = slice_range(data, arch)
    while True:
        command, length = struct.unpack_from("<II", data, at)
        if command == check_binary.LC_SEGMENT_64 and data[at + 8:at + 24].rstrip(b"\0") == b"__TEXT":
            break
        at += length
    (count,) = struct.unpack_from("<I", data, at + 64)
    for i in range(count):
        header = at + 72 + 80 * i
        if data[header:header + 16].rstrip(b"\0") == b"__info_plist":
            return header
    raise AssertionError("no __TEXT,__info_plist in %s (base %d)" % (arch, base))


def failed_checks(data):
    return [name for name, problem in check_binary.check(bytes(data), [FORBIDDEN], VERSION) if problem]


class CheckBinaryFails(unittest.TestCase):
    original = b""

    def setUp(self):
        self.data = bytearray(self.original)

    def test_the_binary_given_passes(self):
        self.assertEqual(failed_checks(self.data), [])

    def test_the_x86_64_slice_missing(self):
        # The arm64 slice's entry first, and the count cut to one.
        (count,) = struct.unpack_from(">I", self.data, 4)
        entries = [self.data[8 + 20 * i:28 + 20 * i] for i in range(count)]
        entries.sort(key=lambda entry: struct.unpack_from(">i", entry)[0] != 0x0100000C)
        self.data[8:8 + 20 * count] = b"".join(entries)
        struct.pack_into(">I", self.data, 4, 1)
        self.assertEqual(failed_checks(self.data), ["slices"])

    def test_a_later_minos(self):
        at = command_offset(self.data, "x86_64", check_binary.LC_BUILD_VERSION)
        struct.pack_into("<I", self.data, at + 12, 12 << 16)
        self.assertEqual(failed_checks(self.data), ["minos"])

    def test_another_library(self):
        base, size = slice_range(self.data, "x86_64")
        name = check_binary.LIBSYSTEM.encode()
        at = self.data.find(name, base, base + size)
        self.assertGreater(at, 0)
        self.data[at:at + len(name)] = b"/usr/lib/libSystem.C.dylib"
        self.assertEqual(failed_checks(self.data), ["libraries"])

    def test_a_build_path_inside(self):
        base, size = slice_range(self.data, "x86_64")
        # Over the last bytes of the slice, which no other check reads.
        at = base + size - len(FORBIDDEN) - 16
        self.data[at:at + len(FORBIDDEN)] = FORBIDDEN.encode()
        self.assertEqual(failed_checks(self.data), ["paths"])

    def test_arm64_code_changed_after_signing(self):
        base, _ = slice_range(self.data, "arm64")
        # A byte of the second page: code, past the load commands.
        self.data[base + 0x4000 + 100] ^= 0xFF
        self.assertEqual(failed_checks(self.data), ["signature"])

    def test_arm64_signature_removed(self):
        at = command_offset(self.data, "arm64", check_binary.LC_CODE_SIGNATURE)
        # Renamed to a command that no check reads.
        struct.pack_into("<I", self.data, at, 0x26)
        self.assertEqual(failed_checks(self.data), ["signature"])


    def test_x86_64_without_info_plist(self):
        header = plist_header(self.data, "x86_64")
        self.data[header:header + 16] = b"__info_plisx".ljust(16, b"\0")
        self.assertEqual(failed_checks(self.data), ["plist"])

    def test_arm64_without_info_plist(self):
        # The section's record lies in the first page, which the signature
        # covers: that check fails too.
        header = plist_header(self.data, "arm64")
        self.data[header:header + 16] = b"__info_plisx".ljust(16, b"\0")
        self.assertEqual(failed_checks(self.data), ["signature", "plist"])

    def test_info_plist_one_byte_longer(self):
        # Its size takes in the byte after the text, as a NUL-terminated
        # string would.
        header = plist_header(self.data, "x86_64")
        (size,) = struct.unpack_from("<Q", self.data, header + 40)
        struct.pack_into("<Q", self.data, header + 40, size + 1)
        self.assertEqual(failed_checks(self.data), ["plist"])

    def test_info_plist_of_another_version(self):
        header = plist_header(self.data, "x86_64")
        base, _ = slice_range(self.data, "x86_64")
        size, offset = struct.unpack_from("<QI", self.data, header + 40)
        text = bytes(self.data[base + offset:base + offset + size])
        other = VERSION[:-1] + ("2" if VERSION.endswith("1") else "1")
        old = b"<key>CFBundleVersion</key>\n\t<string>%s</string>" % VERSION.encode()
        self.assertIn(old, text)
        text = text.replace(old, old.replace(VERSION.encode(), other.encode()))
        self.data[base + offset:base + offset + size] = text
        self.assertEqual(failed_checks(self.data), ["plist"])


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: check_binary_test.py UNIVERSAL_BINARY")
    with open(sys.argv.pop(), "rb") as binary:
        CheckBinaryFails.original = binary.read()
    result = unittest.main(argv=[sys.argv[0], "-q"], exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)
