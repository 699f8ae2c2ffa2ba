#!/usr/bin/env python3
"""Tests of scripts/check-layers.py on small trees of its own."""

import contextlib
import importlib.util
import io
import pathlib
import tempfile
import unittest

CHECKER = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers.py"
module_spec = importlib.util.spec_from_file_location("check_layers", CHECKER)
check_layers = importlib.util.module_from_spec(module_spec)
module_spec.loader.exec_module(check_layers)

# A tree in the order: every folder includes its own headers and those of the layers
# below it, some of them several layers down.
ORDERED_TREE = {
    "cli/entry.cpp": '#include "cli/reports.h"\n#include "runner/run.h"\n#include "probe/probe.h"\n',
    "cli/reports.h": "#include <string>\n",
    "runner/run.h": '#include "completion/record.h"\n',
    "runner/run.cpp": '#include "runner/run.h"\n#include "win/files.h"\n#include "platform/win32.h"\n',
    "probe/probe.h": "#pragma once\n",
    "probe/probe.cpp": '#include "probe/probe.h"\n  #  include "win/files.h"\n',
    "completion/record.h": '#include "win/files.h"\n',
    "win/files.h": '#include "platform/win32.h"\n',
    "platform/win32.h": "#pragma once\n",
    "platform/posix/posix_api.h": '#include "platform/win32.h"\n',
    # Folders outside the program's are not read.
    "tests/unit/run_test.cpp": '#include "cli/reports.h"\n',
}


def make_tree(root, files):
    for name, text in files.items():
        path = pathlib.Path(root) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


class CheckLayersTest(unittest.TestCase):
    def problems_with(self, planted):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, ORDERED_TREE)
            make_tree(root, planted)
            return check_layers.violations(root)

    def test_an_ordered_tree_passes(self):
        self.assertEqual(self.problems_with({}), [])

    def test_each_include_against_the_order_is_named_with_its_line(self):
        cases = [
            # (file, its text, the line that names it)
            ("runner/managed.cpp", '#include "runner/run.h"\n#include "cli/reports.h"\n',
             'runner/managed.cpp:2: includes "cli/reports.h": runner/ lies below cli/'),
            ("platform/posix/posix_job.cpp", '#include "win/files.h"\n',
             'platform/posix/posix_job.cpp:1: includes "win/files.h": platform/ lies below win/'),
            ("completion/record.cpp", '#include "probe/probe.h"\n',
             'completion/record.cpp:1: includes "probe/probe.h": completion/ lies below probe/'),
            ("probe/probe.h", '#include "runner/run.h"\n',
             'probe/probe.h:1: includes "runner/run.h": probe/ and runner/ are independent of each other'),
            ("win/utf8.cpp", '#include "utf8.h"\n',
             'win/utf8.cpp:1: includes "utf8.h": not a path from one of the program\'s folders '
             "(cli, runner, probe, completion, win, platform)"),
            ("win/env.cpp", '#include "tests/support/fake_api.h"\n',
             'win/env.cpp:1: includes "tests/support/fake_api.h": not a path from one of the '
             "program's folders (cli, runner, probe, completion, win, platform)"),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.problems_with({name: text}), [expected])

    def test_the_command_fails_on_a_planted_upward_include(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, ORDERED_TREE)
            self.assertEqual(check_layers.main(["check-layers.py", root]), 0)
            make_tree(root, {"win/files.cpp": '#include "completion/record.h"\n'})
            errors = io.StringIO()
            with contextlib.redirect_stderr(errors):
                self.assertEqual(check_layers.main(["check-layers.py", root]), 1)
            self.assertIn('win/files.cpp:1: includes "completion/record.h"', errors.getvalue())


if __name__ == "__main__":
    unittest.main()
