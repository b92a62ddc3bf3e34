r"""File names beyond ASCII: for INPUT, OUTPUT and the executable's own
folder, converted and named back on the console. On POSIX a name is its
bytes and is printed as given. The Windows build takes its arguments and
opens its files in UTF-16 whatever the code page, and prints a name in the
ANSI code page here (standard output is a pipe), "?" for what that code
page cannot show; it runs under Wine once with code page 1252 and once
with 932, whose "表" and "ソ" end in the byte 0x5C, a backslash.

Paths on either side of MAX_PATH (260 characters), where the Windows build
turns to the \\?\ form of a path, and device names, which must stay
devices there. Wine does not hold a path to MAX_PATH as Windows does, so
what it shows is that such paths are whole and mean the same file."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import (EMULATOR, EXE_NAME, QP_FORM, RELABELLED, OK, USAGE, WINDOWS, WORK_NAME, Sandbox, TavloCase,
                     already_exists, cannot_write, checking, joined, sjis, success, text_file, tool_path, without_proc)

# The longest path POSIX opens, without its NUL.
PATH_MAX = 4095

NAMES = ["é", "日本", "表", "ソ"]
MESSAGE = b"Subject: t\nContent-Transfer-Encoding: quoted-printable\n\nsoft=\nbreak caf=C3=A9\n"
OUTPUT = "Subject: t\r\nContent-Transfer-Encoding: 7bit\r\n\r\nsoftbreak café\r\n".encode("utf-8")


def deep_folder(box, length):
    """A folder below the sandbox, made here, whose path as the tool names it
    is length characters long."""
    parts = []
    room = length - len(tool_path(box.root))
    while room > 0:
        # Each part has its separator before it, and leaves no room that
        # only an empty part would fill.
        part = min(50, room - 1)
        if room - part - 1 == 1:
            part -= 1
        parts.append("d" * part)
        room -= part + 1
    folder = os.path.join(box.root, *parts)
    os.makedirs(folder, exist_ok=True)
    return folder


def long_file(box, length, stem, slashes=False):
    """A file path length characters long as the tool is given it (absolute;
    on Windows with "/" between folders if asked), and the same path here."""
    name = stem.ljust(16, "x") + ".eml"
    here = os.path.join(deep_folder(box, length - len(name) - 1), name)
    given = tool_path(here)
    return (given.replace("\\", "/") if slashes else given), here


def file_size_limit(limit):
    def apply():
        import resource
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


def make_locale(folder, name):
    """Compiles a glibc locale into folder (for LOCPATH); False when this
    machine has no locale sources (Debian's locales package)."""
    if shutil.which("localedef") is None:
        return False
    source, charset = name.split(".")
    done = subprocess.run(["localedef", "-i", source, "-f", charset, os.path.join(folder, name)],
                          capture_output=True)
    return os.path.isdir(os.path.join(folder, name)) and done.returncode in (0, 1)


class Names(TavloCase):
    @classmethod
    def setUpClass(cls):
        # Wine takes the ANSI code page from the Unix locale: C.UTF-8 gives
        # 1252, ja_JP.UTF-8 gives 932. The Unix side stays UTF-8, so the
        # names reach Wine and its files unchanged.
        cls.locales = tempfile.mkdtemp(prefix="tavlo-locale-")
        cls.code_pages = {"none": None}
        if WINDOWS:
            cls.code_pages = {"1252": dict(LANG="C.UTF-8", LC_ALL="C.UTF-8")}
            if make_locale(cls.locales, "ja_JP.UTF-8"):
                cls.code_pages["932"] = dict(LANG="ja_JP.UTF-8", LC_ALL="ja_JP.UTF-8", LOCPATH=cls.locales)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.locales, ignore_errors=True)

    def shown(self, code_page, text):
        if code_page == "none":
            return text.encode("utf-8")
        return text.encode("cp" + code_page, errors="replace")

    def env(self, code_page):
        settings = self.code_pages[code_page]
        return None if settings is None else dict(os.environ, **settings)

    def test_every_name_for_every_file(self):
        if WINDOWS and "932" not in self.code_pages:
            self.skipTest("needs localedef and Debian's locales package to make Wine use code page 932")
        for code_page in self.code_pages:
            for name in NAMES:
                with self.subTest(code_page=code_page, name=name):
                    box = Sandbox(self, exe_dir=name)
                    inp, out = "in-%s.eml" % name, "out-%s.eml" % name
                    box.write(inp, MESSAGE)
                    result = box.run(inp, out, env=self.env(code_page))
                    shown_in, shown_out = self.shown(code_page, inp), self.shown(code_page, out)
                    self.assertRun(result, shown_in + sjis("をチェックしています.\n") + QP_FORM + joined(1) +
                                   shown_in + b" --> " + shown_out + b"\r\n" + RELABELLED + sjis("2個.\n") + OK, 0)
                    self.assertEqual(box.read(out), OUTPUT)
                    # The work file beside the executable, in the folder of
                    # that name, not cut at a 0x5C inside it.
                    self.assertEqual(box.work_bytes(), text_file(MESSAGE.replace(b"=\n", b"")))
                    self.assertEqual(sorted(os.listdir(box.root)), sorted([inp, out, name]))
                    self.assertEqual(sorted(os.listdir(box.exe_dir)), sorted([EXE_NAME, WORK_NAME]))

                    # The work file's full path, as a failed write names it.
                    box.write(inp, MESSAGE + b"x" * 100_000)
                    result = box.run(inp, "second.eml", env=self.env(code_page),
                                     preexec_fn=file_size_limit(16 * 1024))
                    self.assertRun(result, shown_in + sjis("をチェックしています.\n") +
                                   self.shown(code_page, tool_path(box.work)) + sjis("に書き込めません.\n"), 1)
                    self.assertFalse(box.exists("second.eml"))

    def test_names_the_code_page_cannot_show(self):
        # Printed as "?" but opened whole: the file is converted all the
        # same.
        if not WINDOWS:
            self.skipTest("POSIX prints a name's own bytes")
        for code_page, name, shown in [("1252", "日本", b"??"), ("932", "é", b"?")]:
            with self.subTest(code_page=code_page, name=name):
                if code_page not in self.code_pages:
                    self.skipTest("code page %s is not available under Wine here" % code_page)
                box = Sandbox(self)
                box.write(name + ".eml", MESSAGE)
                result = box.run(name + ".eml", "out.eml", env=self.env(code_page))
                self.assertEqual(result.status, 0)
                self.assertTrue(result.stdout.startswith(shown + b".eml" + sjis("をチェックしています.\n")))
                self.assertEqual(box.read("out.eml"), OUTPUT)


class LongPaths(TavloCase):
    def test_input_and_output_of_every_length(self):
        for length in (240, 259, 260, 300):
            for slashes in (False, True) if WINDOWS else (False,):
                with self.subTest(length=length, slashes=slashes):
                    box = Sandbox(self)
                    inp, inp_here = long_file(box, length, "in", slashes)
                    out, out_here = long_file(box, length, "out", slashes)
                    self.assertEqual((len(inp), len(out)), (length, length))
                    with open(inp_here, "wb") as f:
                        f.write(MESSAGE)
                    self.assertRun(box.run(inp, out), success(inp, out, 1, 2), 0)
                    with open(out_here, "rb") as f:
                        self.assertEqual(f.read(), OUTPUT)
                    # The hidden temporary, 8 characters longer, is gone.
                    self.assertEqual(sorted(os.listdir(os.path.dirname(out_here))),
                                     sorted([os.path.basename(inp_here), os.path.basename(out_here)]))

    @unittest.skipIf(WINDOWS, "Windows makes no unnamed files, and its paths have other limits")
    def test_output_near_the_longest_path(self):
        # The hidden temporary's path is 8 bytes longer than OUTPUT's. The
        # unnamed one needs no name: OUTPUT converts up to the longest path.
        # Where the hidden one is needed (here with /proc hidden), an OUTPUT
        # whose hidden path would not fit cannot be written, and nothing is
        # left. The way, OUTPUT's length, and whether it converts:
        rows = [("unnamed", PATH_MAX - 8, True), ("unnamed", PATH_MAX - 7, True), ("unnamed", PATH_MAX, True),
                ("hidden", PATH_MAX - 8, True), ("hidden", PATH_MAX - 7, False), ("hidden", PATH_MAX, False)]
        for way, length, converts in rows:
            with self.subTest(way=way, length=length):
                box = Sandbox(self)
                out, out_here = long_file(box, length, "out")
                self.assertEqual(len(out), length)
                box.write("in.eml", MESSAGE)
                hide = without_proc(self) if way == "hidden" else None
                result = box.run("in.eml", out, preexec_fn=hide)
                if converts:
                    self.assertRun(result, success("in.eml", out, 1, 2), 0)
                    with open(out_here, "rb") as f:
                        self.assertEqual(f.read(), OUTPUT)
                else:
                    self.assertRun(result, checking("in.eml") + QP_FORM + joined(1) + cannot_write(out), 1)
                self.assertEqual(os.listdir(os.path.dirname(out_here)), [os.path.basename(out_here)] if converts else [])

    def test_relative_output_inside_a_long_current_folder(self):
        # Windows keeps the current folder below MAX_PATH, and Wine does too
        # (258 characters at most); the output's full path goes past it.
        box = Sandbox(self)
        folder = deep_folder(box, 250)
        os.mkdir(os.path.join(folder, "sub"))
        out = "sub/" + "out".ljust(40, "x") + ".eml"
        with open(os.path.join(folder, "in.eml"), "wb") as f:
            f.write(MESSAGE)
        self.assertRun(box.run("in.eml", out, cwd=folder), success("in.eml", out, 1, 2), 0)
        with open(os.path.join(folder, out), "rb") as f:
            self.assertEqual(f.read(), OUTPUT)
        self.assertEqual(os.listdir(os.path.join(folder, "sub")), [os.path.basename(out)])

    def test_executable_in_a_long_folder(self):
        # Its work file beside it is as long. Windows starts such a program
        # only where long paths are enabled; Wine always does.
        box = Sandbox(self)
        folder = deep_folder(box, 300)
        exe = os.path.join(folder, EXE_NAME)
        shutil.copy2(box.exe, exe)
        box.write("in.eml", MESSAGE)
        self.assertRun(box.run("in.eml", "out.eml", exe=exe), success("in.eml", "out.eml", 1, 2), 0)
        with open(os.path.join(folder, WORK_NAME), "rb") as f:
            self.assertEqual(f.read(), text_file(MESSAGE.replace(b"=\n", b"")))
        self.assertEqual(box.read("out.eml"), OUTPUT)


@unittest.skipIf(not WINDOWS, "device names belong to Windows; on POSIX NUL and CON.tmp are file names")
class DeviceNames(TavloCase):
    r"""A device name in a folder past MAX_PATH is the device still, as in
    a short one: the \\?\ form would have made a file of that name."""

    def test_nul_as_output(self):
        box = Sandbox(self)
        box.write("in.eml", MESSAGE)
        folder = deep_folder(box, 300)
        for out in ("NUL", tool_path(os.path.join(folder, "NUL"))):
            with self.subTest(out=out):
                self.assertRun(box.run("in.eml", out), already_exists(out), 1)
        self.assertEqual(os.listdir(folder), [])
        self.assertFalse(box.exists("NUL"))

    def test_con_tmp_as_the_work_file(self):
        # An executable named CON works through CON.tmp, a device: refused.
        box = Sandbox(self)
        box.write("in.eml", MESSAGE)
        for folder in (box.root, deep_folder(box, 300)):
            with self.subTest(length=len(tool_path(folder))):
                exe = os.path.join(folder, "CON.exe")
                shutil.copy2(box.exe, exe)
                self.assertRun(box.run("in.eml", "out.eml", exe=exe), USAGE, 1)
                self.assertFalse(os.path.lexists(os.path.join(folder, "CON.tmp")))
        self.assertFalse(box.exists("out.eml"))


@unittest.skipIf(not (WINDOWS and EMULATOR), "a batch file needs the Windows build and Wine's cmd")
class BatchLoop(TavloCase):
    def test_two_hundred_conversions_from_a_batch_file(self):
        box = Sandbox(self)
        box.write("in.eml", MESSAGE)
        os.mkdir(box.path("out"))
        box.write("loop.bat", (
            "@echo off\r\n"
            "for /L %%%%i in (1,1,200) do (\r\n"
            "  %s in.eml out\\%%%%i.eml >nul\r\n"
            "  if errorlevel 1 exit /b 1\r\n"
            ")\r\n"
            "exit /b 0\r\n" % EXE_NAME).encode("ascii"))
        proc = subprocess.run(EMULATOR + ["cmd", "/c", "loop.bat"], cwd=box.root, capture_output=True, timeout=600)
        self.assertEqual((proc.returncode, proc.stdout), (0, b""))
        self.assertEqual(sorted(os.listdir(box.path("out"))), sorted("%d.eml" % i for i in range(1, 201)))
        for i in range(1, 201):
            self.assertEqual(box.read("out/%d.eml" % i), OUTPUT)


if __name__ == "__main__":
    unittest.main()
