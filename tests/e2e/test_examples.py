"""The bundled examples/: each message converts to its .out.eml beside it,
and the demo script of the README shows the bundled message before and after."""

import os
import subprocess
import unittest

from harness import WINDOWS, Sandbox, TavloCase, success

EXAMPLES = os.environ.get("TAVLO_EXAMPLES", os.path.join(os.path.dirname(__file__), "..", "..", "examples"))

# Example name, soft breaks joined, escapes decoded.
CASES = [
    ("iso2022jp", 1, 5),
    ("multipart", 1, 4),
    ("folded_boundary", 1, 3),
    ("crlf", 1, 9),
    ("nested", 1, 18),
]


def example(name):
    with open(os.path.join(EXAMPLES, name), "rb") as f:
        return f.read()


class Examples(TavloCase):
    def test_every_example_has_a_case(self):
        messages = sorted(f[:-len(".eml")] for f in os.listdir(EXAMPLES)
                          if f.endswith(".eml") and not f.endswith(".out.eml"))
        self.assertEqual(messages, sorted(name for name, _, _ in CASES))
        for name in messages:
            self.assertTrue(os.path.exists(os.path.join(EXAMPLES, name + ".out.eml")), name)

    def test_examples_convert_to_their_results(self):
        for name, joined_count, decoded in CASES:
            with self.subTest(name=name):
                box = Sandbox(self)
                source = example(name + ".eml")
                box.write(name + ".eml", source)
                result = box.run(name + ".eml", "out.eml")
                self.assertRun(result, success(name + ".eml", "out.eml", joined_count, decoded), 0)
                self.assertGolden(name + ".out.eml", box.read("out.eml"), example(name + ".out.eml"))

    def test_crlf_example_has_crlf_line_ends(self):
        # Guards the example itself: a checkout that rewrote its line ends
        # would test LF input twice.
        source = example("crlf.eml")
        self.assertEqual(source.count(b"\r\n"), source.count(b"\n"))

    @unittest.skipIf(WINDOWS, "the demo is a shell script that runs the Linux build directly")
    def test_demo_shows_before_and_after(self):
        box = Sandbox(self)
        proc = subprocess.run(["sh", os.path.join(EXAMPLES, "demo.sh"), box.exe], capture_output=True,
                              timeout=60)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        before, after = proc.stdout.split(b"=== after: ", 1)
        self.assertIn(example("multipart.eml"), before)
        self.assertIn("OK\r\n".encode(), before, "the console messages end with OK")
        converted = example("multipart.out.eml").replace(b"\r", b"")
        self.assertTrue(after.endswith(b"\n" + converted), after)
        self.assertTrue(os.path.exists(box.work), "the demo ran the given executable")


if __name__ == "__main__":
    unittest.main()
