#!/usr/bin/env python3
"""Reads the application manifest back out of a Windows exe and checks what it declares:

  check_manifest.py EXE

The manifest is the exe's one resource of type 24 (RT_MANIFEST), with id 1; this script
finds it by walking the PE file's resource directory itself. It must run the program as
invoker, name the supported-OS id that Windows 10 and 11 share, and declare the program
long-path aware. Exits 0 when it does, 1 with what is wrong otherwise.
"""

import struct
import sys
import xml.etree.ElementTree as ET

RT_MANIFEST = 24
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
COMPATIBILITY = "urn:schemas-microsoft-com:compatibility.v1"
SETTINGS_2016 = "http://schemas.microsoft.com/SMI/2016/WindowsSettings"


class NotAnExe(Exception):
    pass


def resources(data):
    """{(type, id): bytes} of every resource (named types and ids come as strings)."""
    if data[:2] != b"MZ":
        raise NotAnExe("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise NotAnExe("no PE signature")
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + {0x10B: 96, 0x20B: 112}.get(magic, -1)
    if directories < optional:
        raise NotAnExe(f"unknown optional header 0x{magic:x}")
    resource_rva, resource_size = struct.unpack_from("<II", data, directories + 2 * 8)
    if resource_size == 0:
        return {}
    table = optional + optional_size
    spans = [struct.unpack_from("<8xIIII", data, table + 40 * i) for i in range(sections)]

    def offset(rva):
        for virtual_size, address, raw_size, raw in spans:
            if address <= rva < address + max(virtual_size, raw_size):
                return raw + rva - address
        raise NotAnExe(f"RVA 0x{rva:x} in no section")

    base = offset(resource_rva)

    def name(field):
        if field & 0x80000000:
            at = base + (field & 0x7FFFFFFF)
            length = struct.unpack_from("<H", data, at)[0]
            return data[at + 2:at + 2 + 2 * length].decode("utf-16-le")
        return field

    def entries(at):
        named, ids = struct.unpack_from("<12xHH", data, base + at)
        for i in range(named + ids):
            yield struct.unpack_from("<II", data, base + at + 16 + 8 * i)

    found = {}
    for type_field, type_at in entries(0):
        for id_field, id_at in entries(type_at & 0x7FFFFFFF):
            for _language, leaf in entries(id_at & 0x7FFFFFFF):
                rva, size = struct.unpack_from("<II", data, base + leaf)
                found[(name(type_field), name(id_field))] = data[offset(rva):offset(rva) + size]
    return found


def problems_of(manifests):
    if list(manifests) != [(RT_MANIFEST, 1)]:
        return [f"expected one manifest with id 1, found {[key[1] for key in manifests] or 'none'}"]
    try:
        root = ET.fromstring(manifests[(RT_MANIFEST, 1)])
    except ET.ParseError as e:
        return [f"the manifest is not XML: {e}"]
    problems = []
    levels = [e.get("level") for e in root.iter(f"{{{ASM_V3}}}requestedExecutionLevel")]
    if levels != ["asInvoker"]:
        problems.append(f"requestedExecutionLevel: {levels}, expected ['asInvoker']")
    systems = [e.get("Id") for e in root.iter(f"{{{COMPATIBILITY}}}supportedOS")]
    if WINDOWS_10_AND_11 not in systems:
        problems.append(f"supportedOS: {systems}, expected {WINDOWS_10_AND_11} among them")
    aware = [(e.text or "").strip() for application in root.findall(f"{{{ASM_V3}}}application")
             for settings in application.findall(f"{{{ASM_V3}}}windowsSettings")
             for e in settings.findall(f"{{{SETTINGS_2016}}}longPathAware")]
    if aware != ["true"]:
        problems.append(f"longPathAware: {aware}, expected ['true']")
    return problems


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    exe = sys.argv[1]
    with open(exe, "rb") as f:
        data = f.read()
    try:
        manifests = {key: value for key, value in resources(data).items() if key[0] == RT_MANIFEST}
    except (NotAnExe, struct.error) as e:
        print(f"{exe}: not a PE file that can be read: {e}", file=sys.stderr)
        return 1
    problems = problems_of(manifests)
    if problems:
        print(f"manifest of {exe}:\n  " + "\n  ".join(problems), file=sys.stderr)
        for text in manifests.values():
            print(text.decode("utf-8", errors="replace"), file=sys.stderr)
        return 1
    print(f"manifest of {exe}: asInvoker, Windows 10 and 11, long-path aware")
    return 0


if __name__ == "__main__":
    sys.exit(main())
