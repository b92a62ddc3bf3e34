"""The checking stage: arguments, the work file, the join pass and every
early end."""

import fcntl
import os
import subprocess
import time
import unittest

from harness import (EXE_NAME, NOTHING_TO_JOIN, WINDOWS, WORK_NAME, QP_FORM, USAGE, Result, Sandbox, TavloCase,
                     already_exists, checking, joined, success, text_file)

QP_MESSAGE = (b"Subject: t\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
              b"one=\r\ntwo=\r\nthree=\r\nfour=41\r\n")
QP_WORK = b"Subject: t\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nonetwothreefour=41\r\n"
PLAIN_MESSAGE = b"Subject: plain\n\nno marker here=\nat all\n"


class EarlyEnds(TavloCase):
    def test_no_arguments(self):
        box = Sandbox(self)
        self.assertRun(box.run(), USAGE, 1)
        self.assertFalse(os.path.lexists(box.work))

    def test_input_that_cannot_be_opened(self):
        box = Sandbox(self)
        os.mkdir(box.path("folder"))
        for name in ["missing.eml", "folder", ""]:
            with self.subTest(name=name):
                self.assertRun(box.run(name, "out.eml"), USAGE, 1)
                self.assertFalse(box.exists("out.eml"))

    def test_existing_output_is_refused_untouched(self):
        box = Sandbox(self)
        box.write("in.eml", QP_MESSAGE)
        os.symlink("nowhere", box.path("dangling.eml"))
        box.write("locked.eml", b"keep me")
        os.chmod(box.path("locked.eml"), 0)
        os.mkdir(box.path("dir.eml"))
        for out in ["in.eml", "dangling.eml", "locked.eml", "dir.eml"]:
            with self.subTest(out=out):
                if WINDOWS and out == "dangling.eml":
                    self.skipTest("Wine shows a dangling POSIX symbolic link as no entry at all")
                self.assertRun(box.run("in.eml", out), already_exists(out), 1)
                self.assertFalse(os.path.lexists(box.work), "refused before the work file is touched")
        self.assertEqual(box.read("in.eml"), QP_MESSAGE)
        os.chmod(box.path("locked.eml"), 0o600)
        self.assertEqual(box.read("locked.eml"), b"keep me")
        self.assertEqual(os.readlink(box.path("dangling.eml")), "nowhere")

    def test_input_that_is_the_work_file(self):
        box = Sandbox(self)
        with open(box.work, "wb") as f:
            f.write(QP_MESSAGE)
        os.symlink(box.work, box.path("link.eml"))
        os.link(box.work, box.path("hard.eml"))
        for name in [box.work, "link.eml", "hard.eml"]:
            with self.subTest(name=name):
                self.assertRun(box.run(name, "out.eml"), USAGE, 1)
                self.assertEqual(box.work_bytes(), QP_MESSAGE)
                self.assertFalse(box.exists("out.eml"))

    def test_arguments_are_taken_literally(self):
        # A C runtime that expands wildcards itself would convert in.eml.
        box = Sandbox(self)
        box.write("in.eml", QP_MESSAGE)
        self.assertRun(box.run("i*.eml", "out.eml"), USAGE, 1)
        self.assertFalse(box.exists("out.eml"))

    def test_work_file_that_cannot_be_created(self):
        box = Sandbox(self)
        box.write("in.eml", QP_MESSAGE)
        os.mkdir(box.work)
        self.assertRun(box.run("in.eml", "out.eml"), USAGE, 1)
        self.assertFalse(box.exists("out.eml"))

    def test_nothing_to_join(self):
        box = Sandbox(self)
        box.write("in.eml", PLAIN_MESSAGE)
        self.assertRun(box.run("in.eml", "out.eml"), checking("in.eml") + NOTHING_TO_JOIN, 1)
        self.assertEqual(box.work_bytes(), text_file(PLAIN_MESSAGE), "the work file keeps the copy")
        self.assertFalse(box.exists("out.eml"))

    def test_empty_input(self):
        box = Sandbox(self)
        box.write("in.eml", b"")
        self.assertRun(box.run("in.eml", "out.eml"), checking("in.eml") + NOTHING_TO_JOIN, 1)
        self.assertEqual(box.work_bytes(), b"")

    def test_no_output_argument(self):
        box = Sandbox(self)
        box.write("in.eml", QP_MESSAGE)
        self.assertRun(box.run("in.eml"), checking("in.eml") + QP_FORM + joined(3) + USAGE, 1)
        self.assertEqual(box.work_bytes(), QP_WORK)
        self.assertEqual(sorted(os.listdir(box.root)), sorted(["in.eml", EXE_NAME, WORK_NAME]))

    def test_output_folder_missing(self):
        box = Sandbox(self)
        box.write("in.eml", QP_MESSAGE)
        self.assertRun(box.run("in.eml", "no/such/out.eml"),
                       checking("in.eml") + QP_FORM + joined(3) + USAGE, 1)
        self.assertEqual(box.work_bytes(), QP_WORK)


class Joining(TavloCase):
    def test_counts_and_work_file(self):
        box = Sandbox(self)
        box.write("in.eml", QP_MESSAGE)
        result = box.run("in.eml", "out.eml")
        self.assertRun(result, success("in.eml", "out.eml", 3, 1), 0)
        self.assertEqual(box.work_bytes(), QP_WORK, "the work file stays, joined, with CR LF")

    def test_marker_without_soft_breaks_prints_minus_one(self):
        box = Sandbox(self)
        box.write("in.eml", b"Content-Transfer-Encoding: quoted-printable\n\nab=41\n")
        self.assertRun(box.run("in.eml", "out.eml"), success("in.eml", "out.eml", -1, 1), 0)
        self.assertEqual(box.read("out.eml"), b"Content-Transfer-Encoding: 7bit\r\n\r\nabA\r\n")

    def test_ctrl_z_ends_the_input(self):
        box = Sandbox(self)
        box.write("in.eml", b"Content-Transfer-Encoding: quoted-printable\n\na=\nb\n\x1ac=\nd\n")
        self.assertRun(box.run("in.eml", "out.eml"), success("in.eml", "out.eml", 1, 0), 0)
        self.assertEqual(box.work_bytes(), b"Content-Transfer-Encoding: quoted-printable\r\n\r\nab\r\n")


class WorkFilePlace(TavloCase):
    """The work file sits beside the executable itself, named after it."""

    @unittest.skipIf(WINDOWS, "Windows names a program by the path it was started through; "
                     "a POSIX symbolic link to it has no meaning there")
    def test_beside_the_executable_through_a_link(self):
        box = Sandbox(self, exe_dir="bin")
        box.write("in.eml", QP_MESSAGE)
        os.mkdir(box.path("links"))
        link = box.path("links/tavlo")
        os.symlink(box.exe, link)
        self.assertEqual(box.run("in.eml", "out.eml", exe=link).status, 0)
        self.assertEqual(box.work_bytes(), QP_WORK)
        self.assertFalse(os.path.lexists(box.path("links/tavlo.tmp")))

    def test_dot_in_a_folder_name_is_no_extension(self):
        box = Sandbox(self, exe_dir="my.tools")
        # Named with no extension of its own (as on POSIX), only the folder
        # has a ".".
        bare = os.path.join(box.exe_dir, os.path.splitext(EXE_NAME)[0])
        os.replace(box.exe, bare)
        box.write("in.eml", QP_MESSAGE)
        box.write("my.tmp", b"unrelated")
        self.assertEqual(box.run("in.eml", "out.eml", exe=bare).status, 0)
        self.assertEqual(box.work_bytes(), QP_WORK)
        self.assertEqual(box.read("my.tmp"), b"unrelated")

    def test_extension_of_the_name_is_replaced(self):
        box = Sandbox(self)
        renamed = os.path.join(box.exe_dir, "tool.bin")
        os.rename(box.exe, renamed)
        box.write("in.eml", QP_MESSAGE)
        self.assertEqual(box.run("in.eml", "out.eml", exe=renamed).status, 0)
        with open(os.path.join(box.exe_dir, "tool.tmp"), "rb") as f:
            self.assertEqual(f.read(), QP_WORK)

    @unittest.skipIf(WINDOWS, "Python's flock is a POSIX lock that LockFileEx under Wine does not see; "
                     "the unit test Platform.WorkLockMakesASecondRunWait covers the wait there")
    def test_a_run_waits_for_the_lock_of_another(self):
        box = Sandbox(self)
        box.write("in.eml", QP_MESSAGE)
        with open(box.work, "wb") as held:
            held.write(b"another run's work")
            held.flush()
            fcntl.flock(held, fcntl.LOCK_EX)
            proc = box.start("in.eml", "out.eml")
            time.sleep(0.5)
            self.assertIsNone(proc.poll(), "the run must wait for the lock")
            with open(box.work, "rb") as f:
                self.assertEqual(f.read(), b"another run's work", "not touched while locked")
            # What the other run writes while this one waits is cut away too.
            held.write(b"more of it" * 1000)
            held.flush()
            fcntl.flock(held, fcntl.LOCK_UN)
        out, _ = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(out, success("in.eml", "out.eml", 3, 1))
        self.assertEqual(box.work_bytes(), QP_WORK)



QP_OUT = b"Subject: t\r\nContent-Transfer-Encoding: 7bit\r\n\r\nonetwothreefourA\r\n"
# Larger than a block, so its output is written beside the join pass
# (except from a FIFO, and on Windows).
LARGE_LINES = 20_000
LARGE = b"Content-Transfer-Encoding: quoted-printable\n\n" + b"caf=C3=A9 soft=\nbreak\n" * LARGE_LINES
LARGE_WORK = text_file(LARGE.replace(b"=\n", b""))
LARGE_OUT = b"Content-Transfer-Encoding: 7bit\r\n\r\n" + "café softbreak\r\n".encode("utf-8") * LARGE_LINES


def earlier_work(size):
    """A work file an earlier run left: another message's copy, at least size
    bytes, that would convert if read as this run's."""
    line = b"an earlier run's line=41\r\n"
    return b"Content-Transfer-Encoding: quoted-printable\r\n\r\n" + line * (size // len(line) + 1)


class EarlierWorkFile(TavloCase):
    """A run writes the work file over from its start and cuts it to what it
    wrote, so whatever an earlier run left there, longer or shorter, the
    file ends as a run into an empty one leaves it, and the writing stage
    (after the join or beside it) reads none of the earlier bytes."""

    def test_left_as_by_a_run_into_an_empty_file(self):
        converted = success("in.eml", "out.eml", 3, 1)
        large = success("in.eml", "out.eml", LARGE_LINES, 2 * LARGE_LINES)
        longer = earlier_work(300_000)
        # Name, input, whether it comes through a FIFO, OUTPUT (None: not
        # given), the earlier work file; then stdout, status, the work file
        # and OUTPUT's bytes (None: no OUTPUT).
        rows = [
            ("converted, longer earlier file", QP_MESSAGE, False, "out.eml", longer,
             converted, 0, QP_WORK, QP_OUT),
            ("converted, shorter earlier file", QP_MESSAGE, False, "out.eml", b"old\r\n",
             converted, 0, QP_WORK, QP_OUT),
            ("nothing to join", PLAIN_MESSAGE, False, "out.eml", longer,
             checking("in.eml") + NOTHING_TO_JOIN, 1, text_file(PLAIN_MESSAGE), None),
            ("empty input", b"", False, "out.eml", longer,
             checking("in.eml") + NOTHING_TO_JOIN, 1, b"", None),
            ("no OUTPUT", QP_MESSAGE, False, None, longer,
             checking("in.eml") + QP_FORM + joined(3) + USAGE, 1, QP_WORK, None),
            ("OUTPUT exists: not touched", QP_MESSAGE, False, "in.eml", longer,
             already_exists("in.eml"), 1, longer, None),
            ("written beside the join", LARGE, False, "out.eml", earlier_work(2 * len(LARGE_WORK)),
             large, 0, LARGE_WORK, LARGE_OUT),
            ("from a FIFO, written after the join", LARGE, True, "out.eml", earlier_work(2 * len(LARGE_WORK)),
             large, 0, LARGE_WORK, LARGE_OUT),
        ]
        for name, data, fifo, output, earlier, stdout, status, work, out in rows:
            with self.subTest(name):
                box = Sandbox(self)
                with open(box.work, "wb") as f:
                    f.write(earlier)
                os.chmod(box.work, 0o600)
                args = ["in.eml"] + ([output] if output else [])
                if fifo:
                    os.mkfifo(box.path("in.eml"))
                    proc = box.start(*args)
                    with open(box.path("in.eml"), "wb") as f:
                        f.write(data)
                    got, err = proc.communicate(timeout=60)
                    result = Result(subprocess.CompletedProcess(proc.args, proc.returncode, got, err))
                else:
                    box.write("in.eml", data)
                    result = box.run(*args)
                self.assertRun(result, stdout, status)
                self.assertEqual(box.work_bytes(), work)
                if out is None:
                    self.assertFalse(box.exists("out.eml"))
                else:
                    self.assertEqual(box.read("out.eml"), out)


if __name__ == "__main__":
    unittest.main()
