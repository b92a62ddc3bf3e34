"""The built tavlo has the hardening every Linux build gets: a position-
independent executable, its relocations made read-only before it starts
(RELRO with BIND_NOW) and the stack protector. The package is checked by
lintian as well; this catches a lost flag in every build, the tests' own
included. (-fcf-protection marks tavlo's own objects, but the C library's
start files here lack the marks, so the linked executable cannot show it.)"""

import os
import re
import shutil
import subprocess
import unittest

TAVLO = os.environ["TAVLO"]


def readelf(*options):
    return subprocess.run(["readelf", "-W", *options, TAVLO], capture_output=True, text=True, check=True,
                          timeout=60).stdout


class Hardening(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("readelf") is None:
            raise unittest.SkipTest("readelf is not installed")

    def test_position_independent_executable(self):
        self.assertRegex(readelf("--file-header"), r"Type:\s+DYN\b")
        self.assertRegex(readelf("--program-headers"), re.compile(r"^\s+INTERP\s", re.M), "an executable, not a library")

    def test_relocations_read_only(self):
        self.assertRegex(readelf("--program-headers"), re.compile(r"^\s+GNU_RELRO\s", re.M))
        self.assertRegex(readelf("--dynamic"), re.compile(r"\((FLAGS|FLAGS_1)\).*\bNOW\b", re.M))

    def test_stack_protector(self):
        self.assertRegex(readelf("--syms"), r"\b__stack_chk_fail\b")


if __name__ == "__main__":
    unittest.main()
