"""Paths of about 600 characters, as host tools make deep in their output trees: run,
complete and durability-probe reach them on both builds, and on the Windows build both as
written and with the \\\\?\\ prefix. (Wine knows no 260-character limit and ignores the
exe's manifest, so under Wine these are regression checks of the program's own handling.)"""

import os

from harness import HelperTestCase

PASS_LINE = '{"profile":"kovi-windows-native-helper/1","status":"PASS","check":"write-through-publication"}'
NONCE = "n-long"
RECORD = f"KOVI_COMPLETE_V1 {NONCE} SUCCEEDED\n".encode()
RESULT = (b'{"profile":"kovi-windows-managed-process/1","exitCode":0,"outcome":"SUCCEEDED",'
          b'"completionValid":true}\n')
LENGTH = 600


class LongPathTest(HelperTestCase):
    def setUp(self):
        super().setUp()
        # Names of 50 characters (far below any file system's limit of a name) until the
        # folder's path, as the build takes it, is LENGTH characters long.
        self.deep = self.tmp
        while len(self.helper.path(self.deep)) < LENGTH - 51:
            self.deep = self.deep / f"level-{len(self.deep.parts):02d}-".ljust(50, "x")
        self.deep = self.deep / "last".ljust(LENGTH - 1 - len(self.helper.path(self.deep)), "y")
        self.assertEqual(len(self.helper.path(self.deep)), LENGTH)

    def forms(self):
        """(name, a function from a host path to the operand) for each form of path."""
        forms = [("as written", self.helper.path)]
        if self.helper.is_windows:
            forms.append(("with \\\\?\\", lambda p: "\\\\?\\" + self.helper.path(p)))
        return forms

    def fresh(self, name):
        """A deep folder of its own for one form, not made yet."""
        return self.deep.with_name(self.deep.name[:-len(name)] + name)

    def test_the_probe_makes_and_probes_a_deep_folder(self):
        for i, (name, form) in enumerate(self.forms()):
            with self.subTest(form=name):
                folder = self.fresh(f"probe{i}")
                r = self.helper.run(["durability-probe", form(folder)])
                self.assertRun(r, rc=0, stdout=self.helper.lines(PASS_LINE), stderr=b"")
                self.assertTrue(folder.is_dir())
                self.assertEqual(os.listdir(folder), [])

    def test_complete_writes_a_deep_record(self):
        for i, (name, form) in enumerate(self.forms()):
            with self.subTest(form=name):
                folder = self.fresh(f"complete{i}")
                folder.mkdir(parents=True)
                record = folder / "done.txt"
                r = self.helper.run(["complete", form(record), NONCE, "SUCCEEDED"])
                self.assertRun(r, rc=0, stdout=b"", stderr=b"")
                self.assertEqual(record.read_bytes(), RECORD)

    def test_run_writes_a_deep_result_for_a_deep_record(self):
        # The child is the helper itself, proving success with `complete`.
        for i, (name, form) in enumerate(self.forms()):
            with self.subTest(form=name):
                folder = self.fresh(f"run{i}")
                folder.mkdir(parents=True)
                result, completion = folder / "result.json", folder / "done.txt"
                r = self.helper.run(["run", form(result), form(completion), NONCE, "--",
                                     self.helper.exe_path, "complete", form(completion), NONCE, "SUCCEEDED"])
                self.assertRun(r, rc=0, stdout=b"", stderr=b"")
                self.assertEqual(result.read_bytes(), RESULT)
                self.assertEqual(completion.read_bytes(), RECORD)
