#!/usr/bin/env python3
"""Shows that check_binary.py fails on each property it checks.

    python3 tools/mac/check_binary_test.py UNIVERSAL_BINARY

Takes a binary that passes, breaks one property in a copy in memory, and
expects that check, and only that one, to fail: one slice left out, minos
raised, another library loaded, a build path inside, a byte of the arm64
code changed after signing. Exits 0 when each broken copy fails as it
should.
"""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_binary  # noqa: E402

FORBIDDEN = "/nowhere/zelto-native/build"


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


def failed_checks(data):
    return [name for name, problem in check_binary.check(bytes(data), [FORBIDDEN]) if problem]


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


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: check_binary_test.py UNIVERSAL_BINARY")
    with open(sys.argv.pop(), "rb") as binary:
        CheckBinaryFails.original = binary.read()
    result = unittest.main(argv=[sys.argv[0], "-q"], exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)
