#!/usr/bin/env python3
"""Checks the universal macOS binary that `./dev mac` builds.

    python3 tools/mac/check_binary.py BINARY [--forbid TEXT]... [--version VERSION]

What must hold, each checked on its own and reported by name:
  slices      an arm64 and an x86_64 slice, and no other
  minos       each slice says macOS 11.0 is the least it runs on
  libraries   each slice loads /usr/lib/libSystem.B.dylib and nothing else
  paths       no TEXT given with --forbid (the build's own folders) occurs
              anywhere in the file
  signature   the arm64 slice carries an ad-hoc signature whose page hashes
              match its bytes (macOS runs no unsigned arm64 code; a later
              strip or edit breaks it)
  plist       each slice has a section __TEXT,__info_plist that holds an XML
              property list and nothing else (no NUL after it), with
              CFBundleIdentifier, CFBundleName, CFBundleInfoDictionaryVersion,
              and CFBundleShortVersionString and CFBundleVersion both
              VERSION: the project's, read from project() in CMakeLists.txt
              unless given

Exits 0 when all hold, 1 otherwise, with one line per check. Debian has no
codesign or otool that would say as much, so the Mach-O and code-signature
records are read here, from their published layouts (<mach-o/loader.h>,
<mach-o/fat.h> and xnu's <kern/cs_blobs.h>).
"""

import argparse
import hashlib
import os
import plistlib
import re
import struct
import sys
import xml.parsers.expat

FAT_MAGIC = 0xCAFEBABE  # big-endian fat header
FAT_MAGIC_64 = 0xCAFEBABF
MH_MAGIC_64 = 0xFEEDFACF  # little-endian 64-bit Mach-O header

CPU_TYPES = {0x0100000C: "arm64", 0x01000007: "x86_64"}

LC_REQ_DYLD = 0x80000000
LC_SEGMENT_64 = 0x19
LC_CODE_SIGNATURE = 0x1D
LC_VERSION_MIN_MACOSX = 0x24
LC_BUILD_VERSION = 0x32
DYLIB_COMMANDS = {
    0x0C: "LC_LOAD_DYLIB",
    0x18 | LC_REQ_DYLD: "LC_LOAD_WEAK_DYLIB",
    0x1F | LC_REQ_DYLD: "LC_REEXPORT_DYLIB",
    0x20: "LC_LAZY_LOAD_DYLIB",
    0x23 | LC_REQ_DYLD: "LC_LOAD_UPWARD_DYLIB",
}
PLATFORM_MACOS = 1

CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
CS_ADHOC = 0x2
HASH_TYPES = {1: ("sha1", 20), 2: ("sha256", 32), 3: ("sha256", 20), 4: ("sha384", 48)}

LIBSYSTEM = "/usr/lib/libSystem.B.dylib"
MINOS = (11, 0)

PLIST_SEGMENT, PLIST_SECTION = "__TEXT", "__info_plist"
PLIST_KEYS = ("CFBundleIdentifier", "CFBundleInfoDictionaryVersion", "CFBundleName",
              "CFBundleShortVersionString", "CFBundleVersion")
CMAKELISTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")


def project_version(cmakelists=CMAKELISTS):
    """The VERSION of project() in CMakeLists.txt, or None without one."""
    with open(cmakelists, encoding="utf-8") as file:
        found = re.search(r"^project\(\s*zelto-native\s+VERSION\s+([0-9][0-9.]*)[\s)]",
                          file.read(), re.MULTILINE)
    return found.group(1) if found else None


class Broken(Exception):
    """The file is not the Mach-O it claims to be."""


def slices(data):
    """(architecture, bytes) of each slice of a fat or thin Mach-O file."""
    if len(data) < 8:
        raise Broken("shorter than a Mach-O header")
    (magic,) = struct.unpack_from(">I", data, 0)
    if magic in (FAT_MAGIC, FAT_MAGIC_64):
        (count,) = struct.unpack_from(">I", data, 4)
        found = []
        for i in range(count):
            if magic == FAT_MAGIC:
                cpu, _, offset, size, _ = struct.unpack_from(">iiIII", data, 8 + 20 * i)
            else:
                cpu, _, offset, size, _, _ = struct.unpack_from(">iiQQII", data, 8 + 32 * i)
            if offset + size > len(data):
                raise Broken("slice %d runs past the end of the file" % i)
            found.append((CPU_TYPES.get(cpu & 0xFFFFFFFF, "cpu 0x%x" % cpu), data[offset:offset + size]))
        return found
    (cpu,) = struct.unpack_from("<I", data, 4)
    return [(CPU_TYPES.get(cpu, "cpu 0x%x" % cpu), data)]


def load_commands(image):
    """(command, bytes of the command) for each load command of a 64-bit image."""
    magic, _, _, _, count, size, _, _ = struct.unpack_from("<IiiIIIII", image, 0)
    if magic != MH_MAGIC_64:
        raise Broken("not a 64-bit little-endian Mach-O image (magic 0x%08x)" % magic)
    at, end = 32, 32 + size
    for _ in range(count):
        command, length = struct.unpack_from("<II", image, at)
        if length < 8 or at + length > end:
            raise Broken("a load command runs past the header")
        yield command, image[at:at + length]
        at += length


def version_text(packed):
    return "%d.%d" % (packed >> 16, (packed >> 8) & 0xFF)


def minimum_os(image):
    for command, body in load_commands(image):
        if command == LC_BUILD_VERSION:
            platform, minos = struct.unpack_from("<II", body, 8)
            if platform != PLATFORM_MACOS:
                return "platform %d, not macOS" % platform
            return version_text(minos)
        if command == LC_VERSION_MIN_MACOSX:
            (minos,) = struct.unpack_from("<I", body, 8)
            return version_text(minos)
    return None


def dylibs(image):
    found = []
    for command, body in load_commands(image):
        if command in DYLIB_COMMANDS:
            (name_at,) = struct.unpack_from("<I", body, 8)
            found.append(body[name_at:].split(b"\0", 1)[0].decode("utf-8", "replace"))
    return found


def section(image, segment, name):
    """The bytes of section `name` of `segment` in a 64-bit image, or None."""
    for command, body in load_commands(image):
        if command != LC_SEGMENT_64:
            continue
        if body[8:24].rstrip(b"\0").decode("ascii", "replace") != segment:
            continue
        (count,) = struct.unpack_from("<I", body, 64)
        for i in range(count):
            at = 72 + 80 * i
            if at + 80 > len(body):
                raise Broken("the sections of %s run past its load command" % segment)
            if body[at:at + 16].rstrip(b"\0").decode("ascii", "replace") != name:
                continue
            size, offset = struct.unpack_from("<QI", body, at + 40)
            if offset + size > len(image):
                raise Broken("%s,%s runs past the end of the slice" % (segment, name))
            return image[offset:offset + size]
    return None


def plist_problem(image, version):
    """None when the image's embedded Info.plist is sound, else what is wrong."""
    text = section(image, PLIST_SEGMENT, PLIST_SECTION)
    if text is None:
        return "no %s,%s section" % (PLIST_SEGMENT, PLIST_SECTION)
    if b"\0" in text:
        return "%s,%s holds a NUL at byte %d of %d" % (PLIST_SEGMENT, PLIST_SECTION, text.index(b"\0"), len(text))
    try:
        plist = plistlib.loads(text, fmt=plistlib.FMT_XML)
    except (ValueError, xml.parsers.expat.ExpatError) as error:
        return "%s,%s is no XML plist: %s" % (PLIST_SEGMENT, PLIST_SECTION, error)
    if not isinstance(plist, dict):
        return "the plist is a %s, not a dictionary" % type(plist).__name__
    missing = [key for key in PLIST_KEYS if not isinstance(plist.get(key), str) or not plist[key]]
    if missing:
        return "the plist lacks %s" % ", ".join(missing)
    wrong = ["%s is %s" % (key, plist[key]) for key in ("CFBundleShortVersionString", "CFBundleVersion")
             if plist[key] != version]
    if wrong:
        return "%s, want %s" % ("; ".join(wrong), version)
    return None


def signature_problem(image):
    """None when the image's ad-hoc signature verifies, else what is wrong."""
    blob_at = blob_size = None
    for command, body in load_commands(image):
        if command == LC_CODE_SIGNATURE:
            blob_at, blob_size = struct.unpack_from("<II", body, 8)
    if blob_at is None:
        return "no LC_CODE_SIGNATURE"
    if blob_at + blob_size > len(image):
        return "the signature runs past the end of the slice"
    blob = image[blob_at:blob_at + blob_size]
    magic, _, count = struct.unpack_from(">III", blob, 0)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE:
        return "the signature is no embedded signature (magic 0x%08x)" % magic
    directory = None
    for i in range(count):
        slot, offset = struct.unpack_from(">II", blob, 12 + 8 * i)
        if slot == CSSLOT_CODEDIRECTORY:
            directory = blob[offset:]
    if directory is None:
        return "the signature has no code directory"
    (magic, _, _, flags, hash_at, _, _, code_slots, code_limit, hash_size, hash_type, _,
     page_shift) = struct.unpack_from(">IIIIIIIIIBBBB", directory, 0)
    if magic != CSMAGIC_CODEDIRECTORY:
        return "the code directory's magic is 0x%08x" % magic
    if not flags & CS_ADHOC:
        return "the signature is not ad hoc (flags 0x%x)" % flags
    if hash_type not in HASH_TYPES or HASH_TYPES[hash_type][1] != hash_size:
        return "unknown hash type %d of %d bytes" % (hash_type, hash_size)
    if code_limit > blob_at:
        return "the signed code (%d bytes) overlaps its signature at %d" % (code_limit, blob_at)
    page = 1 << page_shift
    if code_slots != (code_limit + page - 1) // page:
        return "%d code slots for %d bytes in pages of %d" % (code_slots, code_limit, page)
    algorithm = HASH_TYPES[hash_type][0]
    for i in range(code_slots):
        want = directory[hash_at + i * hash_size:hash_at + (i + 1) * hash_size]
        got = hashlib.new(algorithm, image[i * page:min((i + 1) * page, code_limit)]).digest()
        if got[:hash_size] != want:
            return "page %d of %d does not match its hash" % (i, code_slots)
    return None


def check(data, forbidden, version):
    """[(check, problem or None)] for the file's bytes; `version` is the one
    its plist must carry."""
    results = []
    try:
        found = slices(data)
    except (Broken, struct.error) as broken:
        return [("slices", "unreadable: %s" % broken)]
    architectures = sorted(arch for arch, _ in found)
    results.append(("slices", None if architectures == ["arm64", "x86_64"]
                    else "found %s, want arm64 and x86_64" % (", ".join(architectures) or "none")))
    minos_problems, library_problems = [], []
    for arch, image in found:
        try:
            minos = minimum_os(image)
            if minos != "%d.%d" % MINOS:
                minos_problems.append("%s: minos %s, want %d.%d" % ((arch, minos) + MINOS))
            loaded = dylibs(image)
            if loaded != [LIBSYSTEM]:
                library_problems.append("%s loads %s" % (arch, ", ".join(loaded) or "nothing"))
        except (Broken, struct.error) as broken:
            minos_problems.append("%s: %s" % (arch, broken))
    results.append(("minos", "; ".join(minos_problems) or None))
    results.append(("libraries", "; ".join(library_problems) or None))
    present = [text for text in forbidden if text.encode() in data]
    results.append(("paths", "holds %s" % ", ".join(present) if present else None))
    arm64 = [image for arch, image in found if arch == "arm64"]
    try:
        results.append(("signature", signature_problem(arm64[0]) if arm64 else "no arm64 slice"))
    except (Broken, struct.error) as broken:
        results.append(("signature", "unreadable: %s" % broken))
    plist_problems = []
    for arch, image in found:
        try:
            problem = plist_problem(image, version)
        except (Broken, struct.error) as broken:
            problem = "unreadable: %s" % broken
        if problem:
            plist_problems.append("%s: %s" % (arch, problem))
    results.append(("plist", "; ".join(plist_problems) or None))
    return results


def main():
    parser = argparse.ArgumentParser(description="Checks the universal macOS binary.")
    parser.add_argument("binary")
    parser.add_argument("--forbid", action="append", default=[],
                        help="a text (a build folder) that must not occur in the binary")
    parser.add_argument("--version", help="the version the plist must carry "
                        "(default: project()'s in CMakeLists.txt)")
    args = parser.parse_args()
    version = args.version or project_version()
    if not version:
        parser.error("no project(zelto-native VERSION ...) in %s: give --version" % CMAKELISTS)
    with open(args.binary, "rb") as binary:
        data = binary.read()
    failed = 0
    for name, problem in check(data, args.forbid, version):
        print("%-10s %s" % (name, "FAILED: " + problem if problem else "ok"))
        failed += problem is not None
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
