"""cmake --install into a fresh prefix: the executables, the manual pages
and tavlo-folder's completion files land there, the installed tool converts
a message, man renders the page with its synopsis, its sections and every
console message the tool prints, and groff without a warning; bash and zsh
load the completion files as installed."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import (NOTHING_TO_JOIN, QP_FORM, USAGE, TavloCase, already_exists, cannot_read, cannot_write, checking,
                     converted, joined, success)

CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
BUILD_DIR = os.environ["TAVLO_BUILD_DIR"]
BINDIR = os.environ.get("TAVLO_INSTALL_BINDIR", "bin")
MANDIR = os.environ.get("TAVLO_INSTALL_MANDIR", "share/man")
DATADIR = os.environ.get("TAVLO_INSTALL_DATADIR", "share")
BASH_COMPLETION = os.path.join(DATADIR, "bash-completion", "completions", "tavlo-folder")
ZSH_COMPLETION = os.path.join(DATADIR, "zsh", "vendor-completions", "_tavlo-folder")
SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
EXAMPLES = os.path.join(SOURCE_DIR, "examples")
MANUAL = os.path.join(SOURCE_DIR, "doc", "tavlo.1")
FOLDER_MANUAL = os.path.join(SOURCE_DIR, "doc", "tavlo-folder.1")
# Plain text, in a UTF-8 locale so the Japanese survives.
UTF8 = {k: v for k, v in os.environ.items() if k != "MAN_KEEP_FORMATTING"}
UTF8.update(LANG="C.UTF-8", LC_ALL="C.UTF-8", MANWIDTH="100")

# Every console message, as the page shows it: the tool's own bytes with
# the paths and the number (9, in no message's text) written as the page's
# placeholders.
MESSAGES = [
    ("usage", USAGE),
    ("already exists", already_exists("OUTPUT")),
    ("checking", checking("INPUT")),
    ("quoted-printable form", QP_FORM),
    ("joined", joined(9)),
    ("nothing to join", NOTHING_TO_JOIN),
    ("summary", converted("INPUT", "OUTPUT", 9)),
    ("cannot write", cannot_write("FILE")),
    ("cannot read", cannot_read("FILE")),
]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def page_lines(message):
    return message.decode("shift_jis").replace("9", "N").splitlines()


class Install(TavloCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = os.path.realpath(tempfile.mkdtemp(prefix="tavlo-install-"))
        # A DESTDIR in the environment would move the install away from the prefix.
        env = {k: v for k, v in os.environ.items() if k != "DESTDIR"}
        proc = subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", cls.prefix], capture_output=True, env=env,
                              timeout=300)
        if proc.returncode != 0:
            shutil.rmtree(cls.prefix, ignore_errors=True)
            raise AssertionError("cmake --install failed:\n" + proc.stdout.decode() + proc.stderr.decode())
        cls.installed = sorted(os.path.relpath(os.path.join(folder, f), cls.prefix)
                               for folder, _, files in os.walk(cls.prefix) for f in files)
        cls.exe = os.path.join(cls.prefix, BINDIR, "tavlo")
        cls.page = os.path.join(cls.prefix, MANDIR, "man1", "tavlo.1")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def test_installed_files(self):
        self.assertEqual(self.installed, sorted([os.path.join(BINDIR, "tavlo"), os.path.join(BINDIR, "tavlo-folder"),
                                                 os.path.join(MANDIR, "man1", "tavlo.1"),
                                                 os.path.join(MANDIR, "man1", "tavlo-folder.1"),
                                                 BASH_COMPLETION, ZSH_COMPLETION]))
        self.assertTrue(os.access(self.exe, os.X_OK))
        self.assertTrue(os.access(os.path.join(self.prefix, BINDIR, "tavlo-folder"), os.X_OK))
        self.assertEqual(read(self.page), read(MANUAL))
        self.assertEqual(read(os.path.join(self.prefix, BINDIR, "tavlo-folder"))[:4], b"\x7fELF",
                         "tavlo-folder is the built program")
        self.assertEqual(read(os.path.join(self.prefix, MANDIR, "man1", "tavlo-folder.1")), read(FOLDER_MANUAL))

    def test_installed_tool_converts_an_example(self):
        folder = tempfile.mkdtemp(prefix="tavlo-installed-")
        self.addCleanup(shutil.rmtree, folder, True)
        shutil.copy(os.path.join(EXAMPLES, "multipart.eml"), os.path.join(folder, "in.eml"))
        proc = subprocess.run([self.exe, "in.eml", "out.eml"], cwd=folder, capture_output=True, timeout=60)
        self.assertEqual((proc.stdout, proc.stderr, proc.returncode), (success("in.eml", "out.eml", 1, 4), b"", 0))
        self.assertEqual(read(os.path.join(folder, "out.eml")), read(os.path.join(EXAMPLES, "multipart.out.eml")))
        self.assertTrue(os.path.exists(os.path.join(self.prefix, BINDIR, "tavlo.tmp")),
                        "the work file sits beside the installed executable")

    def test_man_renders_the_page(self):
        if shutil.which("man") is None:
            self.skipTest("man is not installed")
        proc = subprocess.run(["man", "-l", self.page], capture_output=True, env=UTF8, timeout=60)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        page = proc.stdout.decode("utf-8")
        self.assertRegex(page, re.compile(r"^SYNOPSIS\n\s+tavlo INPUT \[OUTPUT\]$", re.M))
        for heading in ("EXIT STATUS", "DIAGNOSTICS", "ENVIRONMENT", "STANDARDS"):
            with self.subTest(heading=heading):
                self.assertRegex(page, re.compile("^" + heading + "$", re.M))
        for name, message in MESSAGES:
            for line in page_lines(message):
                with self.subTest(message=name, line=line):
                    # A tag stands alone on its line or is followed by the
                    # column gap of its paragraph.
                    found = re.search(r"^\s+" + re.escape(line) + r"(\s{2,}|$)", page, re.M)
                    self.assertIsNotNone(found, "the page lacks the message " + line)

    def test_bash_completion(self):
        """Sourced as bash-completion loads it: the function is bound to the
        name, and offers the options up to the first operand or "--", no
        word for -j's value, and folders for the operands."""
        if shutil.which("bash") is None:
            self.skipTest("bash is not installed")
        script = os.path.join(self.prefix, BASH_COMPLETION)
        proc = subprocess.run(["bash", "--norc", "-c", 'source "$1" && complete -p tavlo-folder', "_", script],
                              capture_output=True, timeout=60)
        self.assertEqual((proc.stdout, proc.stderr, proc.returncode),
                         (b"complete -o filenames -F _tavlo_folder tavlo-folder\n", b"", 0))
        folder = tempfile.mkdtemp(prefix="tavlo-completion-")
        self.addCleanup(shutil.rmtree, folder, True)
        for sub in ("-x", "mail", "more"):
            os.mkdir(os.path.join(folder, sub))
        with open(os.path.join(folder, "message.eml"), "wb"):
            pass
        cases = [
            ("a long option", ["--rec"], ["--recursive"]),
            ("an abbreviation two options share", ["--ver"], ["--verbose", "--version"]),
            ("--jobs= with its value to follow", ["--jo"], ["--jobs="]),
            ("--shard= with its value to follow", ["--sh"], ["--shard="]),
            ("--shard's value", ["--shard", ""], []),
            ("an option after --shard K/N", ["--shard", "1/4", "--sk"], ["--skip-existing"]),
            ("--finish", ["--fi"], ["--finish"]),
            ("-j's value", ["-j", ""], []),
            ("-j's value after a bundle", ["-rj", ""], []),
            ("an option after -j N", ["-j", "4", "-n", "--dry"], ["--dry-run"]),
            ("folders, not files", ["-r", "m"], ["mail", "more"]),
            ("no option after an operand", ["mail", "-"], ["-x"]),
            ("no option after --", ["--", "-"], ["-x"]),
        ]
        for name, words, expected in cases:
            with self.subTest(name):
                proc = subprocess.run(
                    ["bash", "--norc", "-c", 'source "$1"; shift; COMP_WORDS=(tavlo-folder "$@"); COMP_CWORD=$#; '
                     '_tavlo_folder; printf "%s\\n" "${COMPREPLY[@]}"', "_", script, *words],
                    cwd=folder, capture_output=True, timeout=60)
                self.assertEqual((proc.stderr, proc.returncode), (b"", 0))
                self.assertEqual(sorted(proc.stdout.decode().split()), expected)

    def test_zsh_completion(self):
        """compinit finds the file in fpath by its #compdef line and binds
        it to the name; the function loads."""
        if shutil.which("zsh") is None:
            self.skipTest("zsh is not installed (apt-get install zsh)")
        folder = os.path.dirname(os.path.join(self.prefix, ZSH_COMPLETION))
        proc = subprocess.run(["zsh", "-f", "-c", 'fpath=("$1" $fpath); autoload -Uz compinit && compinit -u -D && '
                               'print -r -- $_comps[tavlo-folder] && autoload -Uz +X _tavlo-folder && '
                               'whence -w _tavlo-folder', "_", folder], capture_output=True, timeout=60)
        self.assertEqual((proc.stdout, proc.stderr, proc.returncode),
                         (b"_tavlo-folder\n_tavlo-folder: function\n", b"", 0))

    def test_pages_have_no_formatter_warnings(self):
        if shutil.which("groff") is None:
            self.skipTest("groff is not installed")
        for page in (MANUAL, FOLDER_MANUAL):
            with self.subTest(page=os.path.basename(page)):
                proc = subprocess.run(["groff", "-k", "-man", "-Tutf8", "-ww", "-z", page], capture_output=True,
                                      env=UTF8, timeout=60)
                self.assertEqual((proc.returncode, proc.stderr.decode()), (0, ""))


if __name__ == "__main__":
    unittest.main()
