#!/usr/bin/env python3
"""Checks that each ELF program named is linked fully statically: it has no program
interpreter (no PT_INTERP header), so no dynamic loader and no shared library takes part in
its start.

  check_static_elf.py FILE...
"""

import struct
import sys

PT_INTERP = 3


def interpreter(path):
    """The program interpreter the file names, or None."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise ValueError("not a 64-bit little-endian ELF file")
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    for i in range(phnum):
        kind, _, offset, _, _, size = struct.unpack_from("<IIQQQQ", data, phoff + i * phentsize)
        if kind == PT_INTERP:
            return data[offset:offset + size].rstrip(b"\0").decode(errors="replace")
    return None


def main():
    failed = False
    for path in sys.argv[1:]:
        try:
            loader = interpreter(path)
        except (OSError, ValueError, struct.error) as error:
            print(f"{path}: cannot be read as an ELF program: {error}")
            failed = True
            continue
        if loader is not None:
            print(f"{path}: linked dynamically (started by {loader})")
            failed = True
        else:
            print(f"{path}: linked statically")
    return 1 if failed or len(sys.argv) < 2 else 0


if __name__ == "__main__":
    sys.exit(main())
