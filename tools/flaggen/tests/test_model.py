"""The declaration reader: bad declarations are refused with their line, and
one alphabetical order serves slots, exports and cache slots."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from flaggen import model  # noqa: E402

TOOL = os.path.join(os.path.dirname(__file__), "..", "flaggen.py")


def parse(text):
    with tempfile.NamedTemporaryFile("w", suffix=".flags", delete=False) as f:
        f.write(text)
    try:
        return model.parse(f.name)
    finally:
        os.unlink(f.name)


NATIVE = "package a.b\nvariant native\ncontainer system\n"


class ModelTest(unittest.TestCase):
    def test_alphabetical_order_and_cache_slots(self):
        pkg = parse(NATIVE + "flag zeta read_write offset 9 default false\n"
                    "flag alpha read_only true\n"
                    "flag mid read_write offset 1 default true\n"
                    "flag mid_later read_only false\n")
        self.assertEqual([f.name for f in pkg.flags], ["alpha", "mid", "mid_later", "zeta"])
        self.assertEqual([(f.name, f.slot) for f in pkg.read_write], [("mid", 0), ("zeta", 1)])
        self.assertEqual(pkg.namespace, "a::b")
        self.assertEqual(pkg.c_prefix, "a_b")

    def test_fingerprint_follows_the_read_write_flags(self):
        base = parse(NATIVE + "flag x read_write offset 1 default false\n")
        same = parse(NATIVE + "flag x read_write offset 1 default false\nflag y read_only true\n")
        moved = parse(NATIVE + "flag x read_write offset 2 default false\n")
        self.assertEqual(base.fingerprint, same.fingerprint)
        self.assertNotEqual(base.fingerprint, moved.fingerprint)
        self.assertEqual(parse(NATIVE + "flag y read_only true\n").fingerprint, 0)

    def test_bad_declarations_name_their_line(self):
        cases = [
            ("variant other\n", 1, "variant must be"),
            ("variant native\n", 1, "needs a package"),
            ("package A.b\nvariant native\n", 1, "bad package name"),
            ("package a.class\nvariant native\n", 1, "reserved part"),
            ("package a\nvariant lazy\n", 1, "needs a module name"),
            ("variant lazy\nmodule new\n", 2, "needs a module name"),
            ("package a\nvariant native\nmodule m\n", 3, "not a module"),
            (NATIVE + "flag x read_only maybe\n", 4, "true or false"),
            (NATIVE + "flag x read_only true\nflag x read_only false\n", 5, "declared twice"),
            (NATIVE + "flag Bad read_only true\n", 4, "bad flag name"),
            (NATIVE + "flag delete read_only true\n", 4, "bad flag name"),
            (NATIVE + "flag x read_write offset 1 default false\n"
             "flag y read_write offset 1 default false\n", 5, "already belongs to 'x'"),
            (NATIVE + "flag x read_write offset 4294967296 default false\n", 4, "32 bits"),
            (NATIVE + "flag x read_write offset -1 default false\n", 4, "offset N default"),
            (NATIVE + "flag x read_write 1\n", 4, "offset N default"),
            (NATIVE + "flag x writable\n", 4, "permission must be"),
            ("package a\nvariant lazy\nmodule m\ncontainer system\nflag x read_only true\n", 5,
             "read-write flags only"),
            ("package a\nvariant native\nflag x read_write offset 0 default false\n", 1,
             "need a container"),
            ("package a\nvariant native\ncontainer ../up\n", 3, "bad container"),
            ("package a\npackage b\n", 2, "given twice"),
            ("include other\n", 1, "unknown statement"),
        ]
        for text, line, message in cases:
            with self.subTest(text=text):
                with self.assertRaises(model.DeclarationError) as caught:
                    parse(text)
                self.assertIn(":%d: " % line, str(caught.exception))
                self.assertIn(message, str(caught.exception))

    def test_tool_reports_errors_without_output(self):
        with tempfile.TemporaryDirectory() as out:
            decl = os.path.join(out, "bad.flags")
            with open(decl, "w") as f:
                f.write("variant native\n")
            run = subprocess.run([sys.executable, TOOL, "--decl", decl, "--name", "x",
                                  "--out", os.path.join(out, "gen")],
                                 capture_output=True, text=True)
            self.assertEqual(run.returncode, 1)
            self.assertIn("needs a package", run.stderr)
            self.assertFalse(os.path.exists(os.path.join(out, "gen")))


if __name__ == "__main__":
    unittest.main()
