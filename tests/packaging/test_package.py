#!/usr/bin/env python3
"""Tests of the Windows package: python3 tests/packaging/test_package.py [unittest arguments]

Run by the package stage of scripts/test. The first classes need no build: the coverage
check of the notices and the copyright-file matching, on small fixtures. The others run
scripts/package (into temporary output folders, the build in build/package) once without a
key and once with a throwaway self-signed code-signing certificate made here with openssl,
and check what the ZIPs hold. Running the signed exe under Wine needs a prefix: the stage
sets WINEPREFIX to its private one; tools/wine-exec otherwise picks the project's own.
"""

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, os.path.dirname(__file__))

import third_party  # noqa: E402
from check_version_resource import top_released_version  # noqa: E402

BUILD = os.path.join(os.environ.get("KOVI_BUILD_ROOT", os.path.join(ROOT, "build")), "package")
WINDRES = "x86_64-w64-mingw32-windres"

MAP_FIXTURE = """\
Archive member included to satisfy reference by file (symbol)

/usr/lib/x/libfoo.a(foo_one.o)
                              crt0.o (foo_one)
/usr/lib/x/libfoo.a(foo_two.o)  /usr/lib/x/libfoo.a(foo_one.o) (foo_two)
/usr/lib/x/libbar.a(bar.o)
                              libown.a(main.o) (bar(int))

Discarded input sections

Linker script and memory map

LOAD /usr/lib/x/crt0.o
LOAD libown.a
LOAD /usr/lib/x/libfoo.a
LOAD /usr/lib/x/libbar.a
LOAD /usr/lib/x/libunused.a
LOAD dll stuff
"""

NOTICES_FIXTURE = """\
Object: crt0.o
  Source: crt0.c

Library: libown.a
  Members:
  - main.o

Library: libfoo.a
  Members:
  - foo_one.o: src/foo_one.c [MIT]
  - foo_two.o: src/foo_two.c, including
      src/foo.h [MIT]

Library: libbar.a
  Members:
  - bar.o: bar.c [MIT]

Searched by the linker, nothing taken from them (import libraries):
libunused.a

"""


class NoticesCoverage(unittest.TestCase):
    """The check that fails when the map names something the notices leave out."""

    def test_complete_notices_cover_the_map(self):
        self.assertEqual(third_party.uncovered(MAP_FIXTURE, NOTICES_FIXTURE), [])

    def test_each_omission_is_named(self):
        cases = [
            ("a member", "  - foo_two.o: src/foo_two.c, including\n      src/foo.h [MIT]\n", "libfoo.a(foo_two.o)"),
            ("a library with members", "Library: libbar.a\n  Members:\n  - bar.o: bar.c [MIT]\n", "libbar.a"),
            ("a loaded object", "Object: crt0.o\n  Source: crt0.c\n", "crt0.o (loaded from /usr/lib/x/crt0.o)"),
            ("a library searched in vain", "libunused.a\n", "libunused.a (loaded from /usr/lib/x/libunused.a)"),
            ("the program's own library", "Library: libown.a\n  Members:\n  - main.o\n", "libown.a"),
        ]
        for what, removed, named in cases:
            with self.subTest(what):
                notices = NOTICES_FIXTURE.replace(removed, "")
                self.assertNotEqual(notices, NOTICES_FIXTURE)
                missing = third_party.uncovered(MAP_FIXTURE, notices)
                self.assertTrue([m for m in missing if m.startswith(named)], missing)

    def test_a_member_listed_under_another_library_does_not_count(self):
        notices = NOTICES_FIXTURE.replace("  - bar.o: bar.c [MIT]\n", "") + "Library: libfoo.a\n  - bar.o\n"
        self.assertIn("libbar.a(bar.o)", third_party.uncovered(MAP_FIXTURE, notices))


class CopyrightStanzas(unittest.TestCase):
    """Sources take the licence of the last matching Files stanza, as Debian's format rules."""

    COPYRIGHT = """\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/

Files: *
Copyright: 2009 the project
License: ZPL-2.1
 Zope text
 .
 second paragraph

Files: crt/*
       misc/a?.c
Copyright: public-domain
License: public-domain

Files: gdtoa/*
       stdio/pformat.c
Copyright: 1997 Lucent
License: Lucent
 Lucent text

Files: stdio/pformat.*
Copyright: Keith
License: Keith
 Keith text

Files: lib/getopt.c
Copyright: NetBSD
License: BSD-2-clause-NetBSD and ISC

License: public-domain
 No copyright.

License: BSD-2-clause-NetBSD
 NetBSD text

License: ISC
 ISC text
"""

    def test_last_matching_stanza_wins(self):
        dep5 = third_party.Dep5(self.COPYRIGHT)
        cases = [
            ("gdtoa/strtod.c", ["Lucent"]),
            ("gdtoa/sub/deep.c", ["Lucent"]),       # * reaches into sub-folders
            ("stdio/pformat.c", ["Keith"]),         # named by two stanzas: the later one counts
            ("crt/crtexe.c", ["public-domain"]),
            ("misc/ab.c", ["public-domain"]),
            ("misc/abc.c", ["ZPL-2.1"]),            # ? is one character
            ("stdio/other.c", ["ZPL-2.1"]),
            ("lib/getopt.c", ["BSD-2-clause-NetBSD", "ISC"]),
        ]
        for path, licences in cases:
            with self.subTest(path):
                self.assertEqual(dep5.licence_names(dep5.stanza_for(path)), licences)

    def test_licence_texts_come_from_stanzas_and_licence_paragraphs(self):
        dep5 = third_party.Dep5(self.COPYRIGHT)
        self.assertEqual(dep5.licence_texts["ZPL-2.1"], "Zope text\n\nsecond paragraph")
        self.assertEqual(dep5.licence_texts["public-domain"], "No copyright.")
        self.assertEqual(dep5.licence_texts["ISC"], "ISC text")


def run(command, env=None, check=True):
    result = subprocess.run(command, capture_output=True, text=True, env=env)
    if check and result.returncode != 0:
        raise AssertionError(f"{command} failed with {result.returncode}:\n{result.stdout}\n{result.stderr}")
    return result


def make_package(out, **sign):
    env = dict(os.environ, KOVI_PACKAGE_OUT=out)
    for key in ("KOVI_SIGN_CERT", "KOVI_SIGN_KEY", "KOVI_SIGN_TIMESTAMP_URL"):
        env.pop(key, None)
    env.update(sign)
    return run([os.path.join(ROOT, "scripts", "package")], env=env, check=False)


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"^project\(kovi-native-helper VERSION (\S+)", f.read(), re.M).group(1)


class Package:
    """What every package made by scripts/package holds, signed or not; a subclass makes it."""

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, ignore_errors=True)

    @classmethod
    def unpack(cls, out, result):
        if result.returncode != 0:
            raise AssertionError(f"scripts/package failed:\n{result.stdout}\n{result.stderr}")
        cls.output = result.stdout
        cls.version = project_version()
        cls.top = f"kovi-native-helper-{cls.version}-win64"
        cls.zip_path = os.path.join(out, cls.top + ".zip")
        cls.unpacked = os.path.join(out, "unpacked")
        with zipfile.ZipFile(cls.zip_path) as z:
            z.extractall(cls.unpacked)
        cls.folder = os.path.join(cls.unpacked, cls.top)
        cls.exe = os.path.join(cls.folder, "kovi-native-helper.exe")
        with open(os.path.join(cls.folder, f"kovi-native-helper-{cls.version}.spdx.json"), encoding="utf-8") as f:
            cls.spdx = json.load(f)

    def read(self, name):
        with open(os.path.join(self.folder, name), encoding="utf-8") as f:
            return f.read()

    def test_zip_holds_the_exe_its_documents_and_what_the_readme_links_to(self):
        found = sorted(os.path.relpath(os.path.join(d, f), self.folder)
                       for d, _, files in os.walk(self.folder) for f in files)
        tracked = run(["git", "-C", ROOT, "ls-files", "docs/examples", "schemas"]).stdout.split()
        expected = sorted(["kovi-native-helper.exe", "README.md", "LICENSE", "THIRD_PARTY_NOTICES.txt",
                           "CHANGELOG.md", f"kovi-native-helper-{self.version}.spdx.json",
                           "docs/integration.md"] + tracked)
        self.assertEqual(found, expected)
        with open(self.zip_path + ".sha256", encoding="utf-8") as f:
            recorded = f.read().split()
        with open(self.zip_path, "rb") as f:
            self.assertEqual(recorded, [hashlib.sha256(f.read()).hexdigest(), self.top + ".zip"])

    def test_every_link_and_named_path_of_the_documents_is_in_the_zip(self):
        tracked = run(["git", "-C", ROOT, "ls-files"]).stdout.split()
        repo_paths = set(tracked) | {os.path.dirname(p) + "/" for p in tracked} | {
            p.split("/")[0] + "/" for p in tracked if "/" in p}
        problems = []
        for doc in ("README.md", "docs/integration.md", "CHANGELOG.md"):
            text = self.read(doc)
            for target in re.findall(r"\]\(([^)\s]+)\)", text):
                if re.match(r"^[a-z]+:", target) or target.startswith("#"):
                    continue
                path = os.path.normpath(os.path.join(self.folder, os.path.dirname(doc), target.split("#")[0]))
                if not path.startswith(self.folder + os.sep) or not os.path.exists(path):
                    problems.append(f"{doc} links to {target}, which is not in the ZIP")
        # The README a user reads first names no file of the source tree that the ZIP lacks.
        for span in re.findall(r"`([^`\s]+)`", self.read("README.md")):
            if span in repo_paths and not os.path.exists(os.path.join(self.folder, span)):
                problems.append(f"README.md names {span}, which is not in the ZIP")
        self.assertEqual(problems, [])

    def test_notices_cover_every_library_and_member_of_the_linker_map(self):
        with open(os.path.join(BUILD, "kovi-native-helper.map"), encoding="utf-8", errors="replace") as f:
            link_map = f.read()
        notices = self.read("THIRD_PARTY_NOTICES.txt")
        self.assertEqual(third_party.uncovered(link_map, notices), [])
        # Each licence named gets its text, under a heading of its own.
        named = set()
        for line in re.findall(r"^  Licence: (.*)$", notices, re.M):
            named.update(line.split(" AND "))
        headings = set(re.findall(r"^(\S.*?)(?: \(the copyright file's [^)]*\))?$", notices, re.M))
        self.assertTrue(named)
        self.assertEqual(sorted(named - headings), [])

    def test_each_member_has_the_licence_of_its_own_source(self):
        # Three licences of one package, and winpthreads' header licence, as the copyright file has them.
        with open(os.path.join(BUILD, "third-party.json"), encoding="utf-8") as f:
            pieces = {p["name"]: p for p in json.load(f)["pieces"]}
        member = lambda lib, name: next(m for m in pieces[lib]["members"] if m["name"] == name)
        self.assertEqual(member("libmingwex.a", "lib64_libmingwex_a-gdtoa.o")["sources"][0], "mingw-w64-crt/gdtoa/gdtoa.c")
        self.assertIn("LicenseRef-Lucent", member("libmingwex.a", "lib64_libmingwex_a-gdtoa.o")["licences"])
        self.assertIn("LicenseRef-public-domain", member("libmingw32.a", "lib64_libmingw32_a-gccmain.o")["licences"])
        cond = member("libpthread.a", "libwinpthread_la-cond.o")
        self.assertEqual(sorted(cond["licences"]), ["LicenseRef-BSD-3-clause-Lockless", "MIT"])
        self.assertEqual(pieces["libstdc++.a"]["licences"], ["GPL-3.0-or-later WITH GCC-exception-3.1"])
        # libmingwex.a holds two members named ...strtof.o; the notices name the one the link took.
        strtof = [m for m in pieces["libmingwex.a"]["members"] if m["name"] == "lib64_libmingwex_a-strtof.o"]
        if strtof:
            self.assertEqual(strtof[0]["sources"][0], "mingw-w64-crt/gdtoa/strtof.c")

    def test_bill_of_materials_has_the_fields_spdx_requires(self):
        doc = self.spdx
        self.assertEqual((doc["spdxVersion"], doc["dataLicense"], doc["SPDXID"]),
                         ("SPDX-2.3", "CC0-1.0", "SPDXRef-DOCUMENT"))
        self.assertTrue(doc["name"])
        self.assertRegex(doc["documentNamespace"], r"^https?://\S+$")
        self.assertRegex(doc["creationInfo"]["created"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertTrue(doc["creationInfo"]["creators"])
        refs = {x["licenseId"] for x in doc.get("hasExtractedLicensingInfos", []) if x.get("extractedText")}
        for package in doc["packages"]:
            with self.subTest(package["SPDXID"]):
                self.assertRegex(package["SPDXID"], r"^SPDXRef-[A-Za-z0-9.-]+$")
                for field in ("name", "versionInfo", "downloadLocation", "licenseConcluded", "licenseDeclared",
                              "copyrightText"):
                    self.assertTrue(package.get(field), field)
                self.assertIs(package["filesAnalyzed"], False)
                used = set(re.findall(r"LicenseRef-[A-Za-z0-9.-]+", package["licenseConcluded"]))
                self.assertEqual(used - refs, set())
        ids = [p["SPDXID"] for p in doc["packages"]]
        self.assertEqual(len(ids), len(set(ids)))

    def test_bill_of_materials_describes_the_shipped_exe_and_contains_each_piece(self):
        exe_package = next(p for p in self.spdx["packages"] if p["name"] == "kovi-native-helper.exe")
        with open(self.exe, "rb") as f:
            data = f.read()
        self.assertEqual({c["algorithm"]: c["checksumValue"] for c in exe_package["checksums"]},
                         {"SHA1": hashlib.sha1(data).hexdigest(), "SHA256": hashlib.sha256(data).hexdigest()})
        self.assertIn(run(["git", "-C", ROOT, "rev-parse", "HEAD"]).stdout.strip(), exe_package["sourceInfo"])
        relations = {(r["spdxElementId"], r["relationshipType"], r["relatedSpdxElement"])
                     for r in self.spdx["relationships"]}
        self.assertIn(("SPDXRef-DOCUMENT", "DESCRIBES", exe_package["SPDXID"]), relations)
        # Every piece the notices list, with the version dpkg gives for its package.
        notices = self.read("THIRD_PARTY_NOTICES.txt")
        pieces = re.findall(r"^(?:Library|Object): (\S+)\n(?:  What: .*\n)?  Installed as: .*\n"
                            r"  Debian package: (\S+) (\S+)$", notices, re.M)
        self.assertTrue(pieces)
        by_name = {p["name"]: p for p in self.spdx["packages"]}
        for name, package, version in pieces:
            with self.subTest(name):
                dpkg = run(["dpkg-query", "-W", "-f", "${Version}", package]).stdout
                self.assertEqual((by_name[name]["versionInfo"], version), (dpkg, dpkg))
                self.assertIn((exe_package["SPDXID"], "CONTAINS", by_name[name]["SPDXID"]), relations)

    def test_versions_agree(self):
        # CMake's project() version, the exe's version resource, the top released changelog
        # entry, the ZIP's name and the bill of materials.
        resource = run([WINDRES, "-i", self.exe, "-O", "rc"]).stdout
        strings = dict(re.findall(r'VALUE "(\w+)", "([^"]*)"', resource))
        exe_package = next(p for p in self.spdx["packages"] if p["name"] == "kovi-native-helper.exe")
        changelog = os.path.join(self.folder, "CHANGELOG.md")
        self.assertEqual({strings["FileVersion"], strings["ProductVersion"], top_released_version(changelog),
                          exe_package["versionInfo"]}, {self.version})
        with open(changelog, encoding="utf-8") as f:
            self.assertRegex(f.read(), r"^# Changelog\n(.|\n)*\n## \[Unreleased\]\n(.|\n)*\n## \[\d+\.\d+\.\d+\] - ")


class UnsignedPackage(Package, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="kovi-unsigned.")
        cls.unpack(cls.out, make_package(cls.out))

    def test_says_it_did_not_sign_and_ships_the_built_exe(self):
        self.assertIn("Not signing: KOVI_SIGN_CERT and KOVI_SIGN_KEY are not set", self.output)
        with open(self.exe, "rb") as shipped, open(os.path.join(BUILD, "kovi-native-helper.exe"), "rb") as built:
            self.assertEqual(shipped.read(), built.read())
        self.assertNotEqual(run(["osslsigncode", "verify", "-in", self.exe], check=False).returncode, 0)


def make_certificate(folder, name):
    cert, key = os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key")
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN={name}",
         "-addext", "extendedKeyUsage=codeSigning", "-addext", "keyUsage=critical,digitalSignature",
         "-keyout", key, "-out", cert])
    return cert, key


class SignedPackage(Package, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="kovi-signed.")
        cls.cert, cls.key = make_certificate(cls.out, "kovi-test-signer")
        cls.unpack(cls.out, make_package(cls.out, KOVI_SIGN_CERT=cls.cert, KOVI_SIGN_KEY=cls.key))

    def test_signature_verifies_against_the_signing_certificate_only(self):
        run(["osslsigncode", "verify", "-CAfile", self.cert, "-in", self.exe])
        other, _ = make_certificate(self.out, "someone-else")
        self.assertNotEqual(run(["osslsigncode", "verify", "-CAfile", other, "-in", self.exe],
                                check=False).returncode, 0)

    def test_without_its_signature_the_exe_is_the_reproducible_build(self):
        stripped = os.path.join(self.out, "stripped.exe")
        run(["osslsigncode", "remove-signature", "-in", self.exe, "-out", stripped])
        with open(stripped, "rb") as a, open(os.path.join(BUILD, "kovi-native-helper.exe"), "rb") as b, \
                open(self.exe, "rb") as signed:
            built = b.read()
            self.assertEqual(a.read(), built)
            self.assertNotEqual(signed.read(), built)

    def test_signed_exe_runs_info_under_wine(self):
        result = subprocess.run([os.path.join(ROOT, "tools", "wine-exec"), self.exe, "info"], capture_output=True)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, b'{"profile":"kovi-windows-native-helper/1","status":"PASS","architecture":"x64"}\r\n', b""))


class SigningRefused(unittest.TestCase):
    """Signing that cannot be done as asked fails, and leaves no package behind."""

    def test_incomplete_or_failing_signing_leaves_nothing(self):
        folder = tempfile.mkdtemp(prefix="kovi-refused.")
        cert, key = make_certificate(folder, "kovi-test-signer")
        cases = [
            ("a certificate without a key", dict(KOVI_SIGN_CERT=cert), "needs both KOVI_SIGN_CERT and KOVI_SIGN_KEY"),
            ("a key file that is missing", dict(KOVI_SIGN_CERT=cert, KOVI_SIGN_KEY=key + ".missing"),
             "cannot read"),
            ("a timestamp without a key", dict(KOVI_SIGN_TIMESTAMP_URL="http://127.0.0.1:9/"), "are not"),
            # Passed through to osslsigncode: a server that does not answer fails the signing.
            ("a timestamp server that does not answer",
             dict(KOVI_SIGN_CERT=cert, KOVI_SIGN_KEY=key, KOVI_SIGN_TIMESTAMP_URL="http://127.0.0.1:9/"),
             "osslsigncode could not sign"),
        ]
        self.addCleanup(shutil.rmtree, folder, True)
        for what, env, message in cases:
            with self.subTest(what):
                out = os.path.join(folder, re.sub(r"\W+", "-", what))
                result = make_package(out, **env)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(out) and os.listdir(out))


if __name__ == "__main__":
    unittest.main(verbosity=2)
