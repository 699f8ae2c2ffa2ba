#!/usr/bin/env python3
"""What the statically linked Windows exe carries besides its own code, and under which licences.

  third_party.py notices --map MAP --link-dir DIR --objdump OBJDUMP --ar AR --nm NM
                         --version X.Y.Z --notices NOTICES.txt --pieces PIECES.json
  third_party.py check --map MAP --notices NOTICES.txt

`notices` reads the linker's map file and takes every object file the link loaded and every
archive member it pulled in. Each file outside the build folder was installed by a Debian
package (dpkg-query says which, and its version); that package's copyright file
(/usr/share/doc/<package>/copyright) says under which licence each source file is:

- a copyright file in the machine-readable format (the mingw-w64 runtime) has one stanza per
  group of source files. A member's sources are read from its own debug information (the
  compile unit and every file of the source tree that its line table names); each source
  takes the licence of the last stanza whose Files patterns match it, as that format rules.
  Import stubs (dlltool's members of an import library, which have no source file of their
  own) take the licence of the package's `Files: *` stanza.
- the GCC runtime's copyright file is prose: its libraries (PIECES_OF_GCC below) are under
  the GPL with the GCC Runtime Library Exception, and the file must say so for the source
  folder each library is built from.

A member that fits none of these stops the run with an error: nothing is guessed. The result
is NOTICES.txt (what ships) and PIECES.json (the same data, for the bill of materials).

`check` fails, naming them, when the map names a library, object file or member that the
notices do not list.
"""

import argparse
import collections
import json
import os
import re
import subprocess
import sys
import tempfile
import textwrap

# Licence names of the Debian copyright files, as SPDX identifiers. Names not listed here
# become LicenseRef- identifiers whose text the bill of materials carries.
SPDX_IDS = {
    "ZPL-2.1": "ZPL-2.1",
    "expat": "MIT",
    "BSD-3-clause": "BSD-3-Clause",
    "ISC": "ISC",
    "GPL-2+": "GPL-2.0-or-later",
    "GPL-3+": "GPL-3.0-or-later",
    "LGPL-2+": "LGPL-2.0-or-later",
    "LGPL-2.1+": "LGPL-2.1-or-later",
}

GCC_EXCEPTION = "GPL-3.0-or-later WITH GCC-exception-3.1"

# The GCC runtime's pieces: what each is, and the source folder that the copyright file's
# list of runtime libraries under the exception must name for it.
PIECES_OF_GCC = {
    "libstdc++.a": ("the GNU C++ library", "libstdc++-v3"),
    "libgcc.a": ("the GCC support library", "libgcc"),
    "libgcc_eh.a": ("the GCC support library: unwinding and emulated thread-local storage", "libgcc"),
    "crtbegin.o": ("GCC's start-up code (libgcc/config/i386/cygming-crtbegin.c)", "libgcc"),
    "crtend.o": ("GCC's start-up code (libgcc/config/i386/cygming-crtend.c)", "libgcc"),
}

# Paragraphs of the GCC copyright file that a binary distribution carries: the copyright
# and licence statement, the list of runtime libraries under the exception, and the
# exception itself. Each runs from its first line up to the line that starts the next topic.
GCC_NOTICE_PARTS = [
    ("GCC is Copyright", "The libbacktrace library"),
    ("GCC RUNTIME LIBRARY EXCEPTION", "libquadmath/"),
]

# Sections an import stub made by dlltool has: no code beyond a jump, no source of its own.
IMPORT_STUB_SECTIONS = {".text", ".data", ".bss", ".idata$2", ".idata$4", ".idata$5", ".idata$6", ".idata$7"}

WIDTH = 78

IMPORT_STUB = "import stub"


class NoticeError(Exception):
    pass


# ---------------------------------------------------------------------------------------
# The linker map

Inclusion = collections.namedtuple("Inclusion", "library member symbol")


def parse_map(text):
    """The map's loaded files and included archive members.

    Returns (loaded, included): the paths of the LOAD lines in their order, and one
    Inclusion per line of the "Archive member included" section (the symbol that pulled
    the member in, as the map spells it).
    """
    lines = text.splitlines()
    included = []
    in_members = False
    pending = None
    for line in lines:
        if line.startswith("Archive member included"):
            in_members = True
            continue
        if not in_members:
            continue
        if line and not line[0].isspace():
            entry = re.match(r"^([^\s(]+)\(([^)]+)\)(?:\s+(.*))?$", line)
            if not entry:
                break  # the next section of the map
            pending = [entry.group(1), entry.group(2)]
            if entry.group(3):
                included.append(Inclusion(pending[0], pending[1], _symbol(entry.group(3))))
                pending = None
        elif pending and line.strip():
            included.append(Inclusion(pending[0], pending[1], _symbol(line.strip())))
            pending = None
    loaded = [m.group(1) for m in re.finditer(r"^LOAD (.+)$", text, re.M) if m.group(1) != "dll stuff"]
    return loaded, included


def _symbol(reference):
    found = re.match(r"^\S+ \((.*)\)$", reference)
    return found.group(1) if found else ""


# ---------------------------------------------------------------------------------------
# Debian packages and their copyright files

def run(command, **kwargs):
    try:
        return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs).stdout
    except FileNotFoundError as e:
        raise NoticeError(f"cannot run {command[0]}: {e}") from e
    except subprocess.CalledProcessError as e:
        raise NoticeError(f"{' '.join(command[:3])}... failed: {e.stderr.strip()}") from e


def debian_package(path):
    """(package, version) of the Debian package that installed the file at path."""
    found = run(["dpkg-query", "-S", path]).splitlines()[0]
    package = found.split(":", 1)[0].split(",")[0].strip()
    version = run(["dpkg-query", "-W", "-f", "${Version}", package]).strip()
    return package, version


Stanza = collections.namedtuple("Stanza", "patterns copyright licence text")


class Dep5:
    """A copyright file in Debian's machine-readable format: Files stanzas and License texts."""

    def __init__(self, text):
        self.stanzas = []
        self.licence_texts = {}
        for paragraph in re.split(r"\n[ \t]*\n", text):
            fields = self._fields(paragraph)
            if "files" in fields:
                name, _, body = fields.get("license", "").partition("\n")
                self.stanzas.append(Stanza(fields["files"].split(), fields.get("copyright", "").strip(),
                                           name.strip(), self._body(body)))
            elif "license" in fields:
                name, _, body = fields["license"].partition("\n")
                self.licence_texts[name.strip()] = self._body(body)
        for stanza in self.stanzas:
            if stanza.text and stanza.licence not in self.licence_texts:
                self.licence_texts[stanza.licence] = stanza.text

    @staticmethod
    def _fields(paragraph):
        fields, key = {}, None
        for line in paragraph.splitlines():
            if line[:1] in (" ", "\t") and key:
                fields[key] += "\n" + line
            elif ":" in line:
                key, _, value = line.partition(":")
                key = key.strip().lower()
                fields[key] = value.strip()
        return fields

    @staticmethod
    def _body(body):
        lines = [line.strip() for line in body.splitlines()]
        return "\n".join("" if line == "." else line for line in lines).strip()

    @staticmethod
    def _matches(pattern, path):
        regex = "".join(".*" if c == "*" else "." if c == "?" else re.escape(c) for c in pattern)
        return re.fullmatch(regex, path) is not None

    def stanza_for(self, path):
        """The last stanza whose Files patterns match path (None when none does)."""
        chosen = None
        for stanza in self.stanzas:
            if any(self._matches(p, path) for p in stanza.patterns):
                chosen = stanza
        return chosen

    def catch_all(self):
        return next((s for s in self.stanzas if "*" in s.patterns), None)

    def licence_names(self, stanza):
        """The licence names of a stanza's License field ("A and B" gives both)."""
        return [n.strip() for n in re.split(r"\s+(?:and|or)\s+", stanza.licence) if n.strip()]


def gcc_notice(text, source_folder):
    """The paragraphs of the GCC copyright file that a binary carries, after checking that
    the file puts source_folder among the runtime libraries under the exception."""
    exception_list = re.search(r"Runtime Library Exception \(included in this file\):\n(.*?)\n\n", text, re.S)
    if not exception_list or not re.search(rf"^ - {re.escape(source_folder)}\b", exception_list.group(1), re.M):
        raise NoticeError(f"the GCC copyright file does not list {source_folder} under the runtime library exception")
    parts = []
    for first, after in GCC_NOTICE_PARTS:
        start = text.find("\n" + first)
        end = text.find("\n" + after, start + 1)
        if start < 0 or end < 0:
            raise NoticeError(f"the GCC copyright file has no paragraph starting {first!r} before {after!r}")
        parts.append(text[start + 1:end].strip())
    copyright_line = re.search(r"^GCC is Copyright (.*?Inc\.)$", text, re.M | re.S)
    return "\n\n".join(parts), " ".join(copyright_line.group(1).split()) if copyright_line else "NOASSERTION"


# ---------------------------------------------------------------------------------------
# Sources of archive members and objects

class Toolchain:
    def __init__(self, objdump, ar, nm):
        self.objdump, self.ar, self.nm = objdump, ar, nm

    def extract(self, archive, members_and_symbols, into):
        """Extracts the named members into the folder into; returns {member: path}.

        An archive can hold two members of one name (mingw-w64's libmingwex.a has two
        strtof objects); then the one that defines the symbol the map names is taken."""
        counts = collections.Counter(run([self.ar, "t", archive]).splitlines())
        missing = [m for m in members_and_symbols if counts[m] == 0]
        if missing:
            raise NoticeError(f"{archive} has no member {', '.join(missing)}")
        single = [m for m in members_and_symbols if counts[m] == 1]
        if single:
            run([self.ar, "x", archive] + single, cwd=into)
        paths = {m: os.path.join(into, m) for m in single}
        for member, symbols in members_and_symbols.items():
            count = counts[member]
            if count == 1:
                continue
            chosen = []
            for n in range(1, count + 1):
                folder = os.path.join(into, f"{member}-{n}")
                os.makedirs(folder)
                run([self.ar, "xN", str(n), archive, member], cwd=folder)
                path = os.path.join(folder, member)
                if self._defines(path, symbols):
                    chosen.append(path)
            if len(chosen) != 1:
                raise NoticeError(f"{archive} holds {count} members {member}; {len(chosen)} of them define "
                                  f"{', '.join(sorted(symbols))}")
            paths[member] = chosen[0]
        return {m: paths[m] for m in members_and_symbols}

    def _defines(self, path, symbols):
        plain = run([self.nm, "--defined-only", "-j", path]).split()
        readable = run([self.nm, "--defined-only", "-j", "-C", path]).splitlines()
        return any(s in plain or s in readable for s in symbols)

    def sources(self, paths):
        """{path: (compile-unit source, [other source-tree files of its line table])} for
        objects with debug information, {path: None} for those without, and
        {path: set of section names} as the second result."""
        per_file = self._per_file(run([self.objdump, "--dwarf=info", "--dwarf=rawline"] + paths))
        sections = {p: set(re.findall(r"^\s+\d+ (\S+)", out, re.M))
                    for p, out in self._per_file(run([self.objdump, "-h"] + paths)).items()}
        result = {}
        for path in paths:
            dump = per_file.get(path, "")
            unit = re.search(r"DW_TAG_compile_unit.*?DW_AT_name\s*:(?: \(.*?\))?:? (\S+)", dump, re.S)
            if not unit:
                result[path] = None
                continue
            comp_dir = re.search(r"DW_AT_comp_dir\s*:(?: \(.*?\))?:? (\S+)", dump)
            base = comp_dir.group(1) if comp_dir else ""
            primary = self._tree_path(unit.group(1), base)
            others = []
            for directory, name in self._line_table_files(dump):
                path_in_tree = self._tree_path(os.path.join(directory, name), base)
                if name.startswith("<"):
                    continue  # the compiler's own <built-in> entry, not a file
                if path_in_tree and path_in_tree != primary and path_in_tree not in others:
                    others.append(path_in_tree)
            if not primary:
                raise NoticeError(f"{path}: its compile unit {unit.group(1)} is not in the source tree")
            result[path] = (primary, others)
        return result, sections

    @staticmethod
    def _per_file(output):
        chunks = re.split(r"^(\S.*?):\s+file format \S+$", output, flags=re.M)
        return {chunks[i]: chunks[i + 1] for i in range(1, len(chunks) - 1, 2)}

    @staticmethod
    def _line_table_files(dump):
        files = []
        for table in re.finditer(r"The Directory Table.*?\n(.*?)\n\n.*?The File Name Table.*?\n(.*?)\n\n", dump, re.S):
            directories = {}
            for row in table.group(1).splitlines()[1:]:
                cells = row.strip().split("\t")
                directories[cells[0]] = cells[-1].rsplit(": ", 1)[-1]
            for row in table.group(2).splitlines()[1:]:
                cells = row.strip().split("\t")
                if len(cells) >= 3:
                    files.append((directories.get(cells[1], ""), cells[-1].rsplit(": ", 1)[-1]))
        return files

    @staticmethod
    def _tree_path(path, comp_dir):
        """path as a path of the upstream source tree, or None for a file outside it (the
        installed headers of the build machine)."""
        if os.path.isabs(path):
            if not comp_dir or not path.startswith(comp_dir.rstrip("/") + "/"):
                return None
            path = path[len(comp_dir.rstrip("/")) + 1:]
        return os.path.normpath(path)


# ---------------------------------------------------------------------------------------
# Putting it together

def spdx_id(licence_name):
    if licence_name in SPDX_IDS:
        return SPDX_IDS[licence_name]
    return "LicenseRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", licence_name)


def collect(map_text, link_dir, toolchain):
    """The pieces of the exe: a list of dicts, one per loaded library or object file."""
    loaded, included = parse_map(map_text)
    resolve = lambda p: os.path.realpath(os.path.join(link_dir, p))
    members = collections.OrderedDict()  # library path -> {member: set of symbols}
    for path in loaded:
        members.setdefault(resolve(path), collections.OrderedDict())
    for inc in included:
        members.setdefault(resolve(inc.library), collections.OrderedDict()).setdefault(inc.member, set()).add(inc.symbol)

    own_root = os.path.realpath(link_dir) + os.sep
    pieces, packages, searched = [], {}, []
    with tempfile.TemporaryDirectory(prefix="kovi-notices.") as scratch:
        for path, wanted in members.items():
            name = os.path.basename(path)
            is_archive = name.endswith(".a")
            if is_archive and not wanted:
                searched.append(name)
                continue
            piece = {"name": name, "path": path, "kind": "archive" if is_archive else "object",
                     "members": []}
            if path.startswith(own_root):
                piece.update(own=True, licences=["MIT"])
                piece["members"] = [{"name": m, "sources": [], "licences": ["MIT"]} for m in wanted]
                pieces.append(piece)
                continue
            package, version = debian_package(path)
            piece.update(own=False, package=package, version=version)
            copyright_path = f"/usr/share/doc/{package}/copyright"
            try:
                with open(copyright_path, encoding="utf-8") as f:
                    copyright_text = f.read()
            except OSError as e:
                raise NoticeError(f"{name}: cannot read {copyright_path}: {e}") from e
            info = packages.setdefault(package, {"version": version, "copyright_file": copyright_path,
                                                 "licences": collections.OrderedDict()})
            if copyright_text.startswith("Format:"):
                _members_by_dep5(piece, path, is_archive, wanted, Dep5(copyright_text), info, toolchain, scratch)
            elif name in PIECES_OF_GCC:
                what, folder = PIECES_OF_GCC[name]
                text, holder = gcc_notice(copyright_text, folder)
                piece["description"] = what
                info["licences"].setdefault(GCC_EXCEPTION, {"copyright": [holder], "text": text})
                names = list(wanted) if is_archive else [name]
                piece["members"] = [{"name": m, "sources": [folder], "licences": [GCC_EXCEPTION]} for m in names]
            else:
                raise NoticeError(f"{name} (package {package}): its copyright file is not machine-readable and "
                                  f"no rule says what it is")
            piece["licences"] = sorted({l for m in piece["members"] for l in m["licences"]})
            piece["copyright"] = sorted({c for l in piece["licences"] for c in info["licences"][l]["copyright"]})
            pieces.append(piece)
    return pieces, packages, searched


def _members_by_dep5(piece, path, is_archive, wanted, dep5, info, toolchain, scratch):
    if is_archive:
        folder = tempfile.mkdtemp(dir=scratch)
        files = toolchain.extract(path, wanted, folder)
    else:
        files = {piece["name"]: path}
    sources, sections = toolchain.sources(list(files.values()))
    for member, file in files.items():
        found = sources[file]
        if found is None:
            if not sections[file] <= IMPORT_STUB_SECTIONS:
                raise NoticeError(f"{piece['name']}({member}): no debug information names its source, and it is "
                                  f"not an import stub (sections {', '.join(sorted(sections[file]))})")
            stanzas = [(IMPORT_STUB, dep5.catch_all())]
        else:
            primary, others = found
            stanzas = [(src, dep5.stanza_for(src)) for src in [primary] + others]
        licences = []
        for source, stanza in stanzas:
            if stanza is None:
                raise NoticeError(f"{piece['name']}({member}): no stanza of {info['copyright_file']} covers {source}")
            for licence in dep5.licence_names(stanza):
                ident = spdx_id(licence)
                if licence not in dep5.licence_texts:
                    raise NoticeError(f"{info['copyright_file']}: no text for the licence {licence}")
                entry = info["licences"].setdefault(ident, {"debian_name": licence, "copyright": [],
                                                            "text": dep5.licence_texts[licence]})
                if stanza.copyright and stanza.copyright not in entry["copyright"]:
                    entry["copyright"].append(stanza.copyright)
                if ident not in licences:
                    licences.append(ident)
        shown = [s for s, _ in stanzas]
        piece["members"].append({"name": member, "sources": shown, "licences": licences})


def _wrap(text, indent):
    return textwrap.fill(text, WIDTH, initial_indent=indent, subsequent_indent=indent,
                         break_on_hyphens=False, break_long_words=False)


def render(pieces, packages, searched, version):
    rule = "=" * WIDTH
    out = [f"kovi-native-helper {version}: third-party notices", rule, ""]
    out.append(_wrap("kovi-native-helper.exe is linked statically. Besides the program's own code (MIT "
                     "licence, see LICENSE) it carries the pieces of the toolchain's runtime listed below, as "
                     "the linker's map names them, down to each archive member. Each member has the licence "
                     "of its own sources, taken from the copyright file of the Debian package that "
                     "installed it; the licence texts and copyright notices follow, package by package. "
                     "An \"import stub\" is a member that dlltool generated for an import library: a jump "
                     "to a Windows DLL's function and its import table entries, with no source file of its "
                     "own; it takes the package's general licence.", ""))
    out.append("")
    for piece in pieces:
        out.append("-" * WIDTH)
        kind = "Library" if piece["kind"] == "archive" else "Object"
        out.append(f"{kind}: {piece['name']}")
        if piece["own"]:
            out.append("  kovi-native-helper's own code, MIT licence (LICENSE)")
        else:
            if piece.get("description"):
                out.append(f"  What: {piece['description']}")
            out.append(f"  Installed as: {piece['path']}")
            out.append(f"  Debian package: {piece['package']} {piece['version']}")
            out.append(f"  Licence: {' AND '.join(piece['licences'])}")
        if piece["kind"] == "archive":
            out.append("  Members:")
            for member in piece["members"]:
                detail = "; ".join(member["sources"][:1])
                if member["sources"][1:]:
                    detail += f", including {', '.join(member['sources'][1:])}"
                line = f"  - {member['name']}" + (f": {detail}" if detail else "")
                if not piece["own"]:
                    line += f" [{' AND '.join(member['licences'])}]"
                out.append(textwrap.fill(line, WIDTH, subsequent_indent="      ", break_on_hyphens=False,
                                         break_long_words=False))
        elif piece["members"] and piece["members"][0]["sources"]:
            out.append(f"  Source: {', '.join(piece['members'][0]['sources'])}")
        out.append("")
    if searched:
        out.append("-" * WIDTH)
        out.append(_wrap("Searched by the linker, nothing taken from them (so nothing of theirs is in the "
                         "exe): " + ", ".join(searched), ""))
        out.append("")
    # Packages that share one copyright file (the C and C++ compilers of one GCC) get its
    # texts once.
    by_file = collections.OrderedDict()
    for package, info in packages.items():
        by_file.setdefault(os.path.realpath(info["copyright_file"]), []).append((package, info))
    for group in by_file.values():
        names = ", ".join(f"{package} {info['version']}" for package, info in group)
        out.append(rule)
        out.append(_wrap(f"Licences of {names} (from {group[0][1]['copyright_file']})", ""))
        out.append(rule)
        licences = collections.OrderedDict()
        for _, info in group:
            for ident, licence in info["licences"].items():
                licences.setdefault(ident, licence)
        for ident, licence in licences.items():
            out.append("")
            debian = licence.get("debian_name")
            out.append(f"{ident}" + (f" (the copyright file's {debian})" if debian and debian != ident else ""))
            for holder in licence["copyright"]:
                out.append(_wrap("Copyright: " + " ".join(holder.split()), "  "))
            out.append("")
            out.extend(("  " + line).rstrip() for line in licence["text"].splitlines())
        out.append("")
    return "\n".join(out) + "\n"


def listed_in_notices(text):
    """{library or object name: set of member names} as the notices list them."""
    listed, current = {}, None
    for line in text.splitlines():
        head = re.match(r"^(Library|Object): (\S+)$", line)
        if head:
            current = head.group(2)
            listed[current] = set()
            continue
        member = re.match(r"^  - ([^:\s]+)", line)
        if member and current:
            listed[current].add(member.group(1))
        elif not line.startswith(" "):
            current = None
    searched = re.search(r"^Searched by the linker.*?:\s+(.*?)\n\n", text, re.M | re.S)
    if searched:
        for name in " ".join(searched.group(1).split()).split(", "):
            listed.setdefault(name.strip(), set())
    return listed


def uncovered(map_text, notices_text):
    """What the map names and the notices do not list, as readable lines."""
    loaded, included = parse_map(map_text)
    listed = listed_in_notices(notices_text)
    missing = []
    for path in loaded:
        if os.path.basename(path) not in listed:
            missing.append(f"{os.path.basename(path)} (loaded from {path})")
    for inc in included:
        library = os.path.basename(inc.library)
        if inc.member not in listed.get(library, set()):
            missing.append(f"{library}({inc.member})")
    return list(dict.fromkeys(missing))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    notices = commands.add_parser("notices")
    for option in ("--map", "--link-dir", "--objdump", "--ar", "--nm", "--version", "--notices", "--pieces"):
        notices.add_argument(option, required=True)
    check = commands.add_parser("check")
    check.add_argument("--map", required=True)
    check.add_argument("--notices", required=True)
    args = parser.parse_args()

    with open(args.map, encoding="utf-8", errors="replace") as f:
        map_text = f.read()
    if args.command == "check":
        with open(args.notices, encoding="utf-8") as f:
            missing = uncovered(map_text, f.read())
        if missing:
            print(f"{args.notices} does not cover what {args.map} names:\n  " + "\n  ".join(missing),
                  file=sys.stderr)
            return 1
        print(f"{args.notices} covers every library, object and member that {args.map} names")
        return 0

    try:
        pieces, packages, searched = collect(map_text, args.link_dir, Toolchain(args.objdump, args.ar, args.nm))
    except NoticeError as e:
        print(f"third_party.py: {e}", file=sys.stderr)
        return 1
    text = render(pieces, packages, searched, args.version)
    missing = uncovered(map_text, text)
    if missing:
        print("third_party.py: the notices would miss:\n  " + "\n  ".join(missing), file=sys.stderr)
        return 1
    with open(args.notices, "w", encoding="utf-8") as f:
        f.write(text)
    with open(args.pieces, "w", encoding="utf-8") as f:
        json.dump({"version": args.version, "pieces": pieces, "packages": packages}, f, indent=1)
        f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
