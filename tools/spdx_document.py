#!/usr/bin/env python3
"""The bill of materials of the Windows exe, as an SPDX 2.3 JSON document:

  spdx_document.py --exe EXE --pieces third-party.json --version X.Y.Z --revision REV --out FILE

The document describes one package, the exe as shipped (its SHA-1 and SHA-256, taken from
the file given, so a signed exe is described with its signature), built from the source
revision REV (a git commit, or NOASSERTION). The exe CONTAINS one package for each
library or object file of the toolchain that tools/third_party.py found in it, with the
version of the Debian package that installed it and the licence of its members. Licences
without an SPDX identifier are LicenseRef- entries with the copyright file's text.
"""

import argparse
import datetime
import hashlib
import json
import re
import sys
import uuid

NAME = "kovi-native-helper"


def element_id(text):
    return "SPDXRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", text)


def digest(path, algorithm):
    h = hashlib.new(algorithm)
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def document(exe, pieces, version, revision, created):
    exe_id = element_id(f"Package-{NAME}.exe")
    packages = [{
        "SPDXID": exe_id,
        "name": f"{NAME}.exe",
        "versionInfo": version,
        "packageFileName": f"{NAME}.exe",
        "supplier": "Organization: The kovi-native-helper developers",
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "checksums": [{"algorithm": "SHA1", "checksumValue": digest(exe, "sha1")},
                      {"algorithm": "SHA256", "checksumValue": digest(exe, "sha256")}],
        "sourceInfo": f"built from the git revision {revision}" if revision != "NOASSERTION" else "NOASSERTION",
        "licenseConcluded": "MIT",
        "licenseDeclared": "MIT",
        "copyrightText": "Copyright (c) 2026 The kovi-native-helper developers",
        "primaryPackagePurpose": "APPLICATION",
    }]
    relationships = [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                      "relatedSpdxElement": exe_id}]
    extracted = {}
    for piece in pieces["pieces"]:
        if piece["own"]:
            continue
        piece_id = element_id(f"Package-{piece['package']}-{piece['name']}")
        expression = " AND ".join(piece["licences"])
        packages.append({
            "SPDXID": piece_id,
            "name": piece["name"],
            "versionInfo": piece["version"],
            "supplier": "Organization: Debian",
            "downloadLocation": "NOASSERTION",
            "filesAnalyzed": False,
            "licenseConcluded": expression,
            "licenseDeclared": expression,
            "copyrightText": "\n".join(piece["copyright"]) or "NOASSERTION",
            "sourceInfo": f"Debian package {piece['package']} {piece['version']}, installed as {piece['path']}",
            "comment": f"Members linked into {NAME}.exe: " + ", ".join(m["name"] for m in piece["members"]),
            "primaryPackagePurpose": "LIBRARY",
        })
        relationships.append({"spdxElementId": exe_id, "relationshipType": "CONTAINS",
                              "relatedSpdxElement": piece_id})
        licences = pieces["packages"][piece["package"]]["licences"]
        for ident in piece["licences"]:
            if ident.startswith("LicenseRef-") and ident not in extracted:
                extracted[ident] = {"licenseId": ident, "name": licences[ident].get("debian_name", ident),
                                    "extractedText": licences[ident]["text"]}
    ids = [p["SPDXID"] for p in packages]
    if len(ids) != len(set(ids)):
        raise SystemExit("spdx_document.py: two pieces would share one SPDX identifier")
    result = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"{NAME}-{version}",
        "documentNamespace": f"https://spdx.org/spdxdocs/{NAME}-{version}-{uuid.uuid4()}",
        "creationInfo": {"created": created, "creators": [f"Tool: {NAME}-spdx_document.py",
                                                          "Organization: The kovi-native-helper developers"]},
        "documentDescribes": [exe_id],
        "packages": packages,
        "relationships": relationships,
    }
    if extracted:
        result["hasExtractedLicensingInfos"] = list(extracted.values())
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for option in ("--exe", "--pieces", "--version", "--revision", "--out"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    with open(args.pieces, encoding="utf-8") as f:
        pieces = json.load(f)
    if pieces.get("version") != args.version:
        print(f"spdx_document.py: {args.pieces} is of version {pieces.get('version')}, not {args.version}",
              file=sys.stderr)
        return 1
    created = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(document(args.exe, pieces, args.version, args.revision, created), f, indent=2)
        f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
