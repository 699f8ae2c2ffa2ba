#!/usr/bin/env python3
"""Checks that Windows executables import only DLLs that every Windows x64 installation has.

  check-windows-imports.py [--objdump PROG] file.exe...

A statically linked mingw-w64 program imports kernel32 and the C runtime of Windows
(msvcrt or the UCRT's api-ms-win-crt-* sets) and possibly a few other system DLLs; an
import of libstdc++-6.dll, libgcc_s_seh-1.dll, libwinpthread-1.dll or any other DLL that
comes with the toolchain means the .exe would not start on a bare Windows.
"""

import argparse
import re
import subprocess
import sys

# Lower-case names of DLLs that are part of Windows itself.
SYSTEM_DLLS = {
    "kernel32.dll", "kernelbase.dll", "ntdll.dll", "msvcrt.dll", "ucrtbase.dll",
    "advapi32.dll", "user32.dll", "shell32.dll", "ole32.dll", "oleaut32.dll",
    "ws2_32.dll", "bcrypt.dll", "userenv.dll", "shlwapi.dll", "psapi.dll",
}
SYSTEM_DLL_PATTERNS = [re.compile(r"api-ms-win-[a-z0-9-]+\.dll")]


def imported_dlls(objdump, exe):
    out = subprocess.run([objdump, "-p", exe], check=True, capture_output=True, text=True).stdout
    return [m.group(1) for m in re.finditer(r"^\s*DLL Name:\s*(\S+)\s*$", out, re.MULTILINE)]


def is_system_dll(name):
    lower = name.lower()
    return lower in SYSTEM_DLLS or any(p.fullmatch(lower) for p in SYSTEM_DLL_PATTERNS)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", default="x86_64-w64-mingw32-objdump")
    parser.add_argument("exe", nargs="+")
    args = parser.parse_args()

    failed = False
    for exe in args.exe:
        dlls = imported_dlls(args.objdump, exe)
        foreign = [d for d in dlls if not is_system_dll(d)]
        print(f"{exe}: imports {', '.join(dlls) if dlls else 'nothing'}")
        if not dlls:
            # objdump lists at least kernel32 for any mingw program: none at all means the
            # output was not understood, which must not pass as clean.
            print(f"{exe}: no DLL imports found in objdump's output", file=sys.stderr)
            failed = True
        if foreign:
            print(f"{exe}: imports DLLs that are not part of Windows: {', '.join(foreign)}", file=sys.stderr)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
