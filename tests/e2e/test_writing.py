"""The writing stage: whole messages converted, golden bytes, and failures
that must never look like success."""

import os
import resource
import time
import unittest

from harness import (WINDOWS, Sandbox, TavloCase, already_exists, append_only, cannot_write, checking,
                     fixture, joined, QP_FORM, success, text_file, without_proc)

# Fixture name, soft breaks joined, escapes decoded.
GOLDEN = [
    ("single_iso2022jp", 1, 3),
    ("multipart_mixed", 1, 4),
    ("folded_boundary", 1, 7),
    ("unquoted_boundary", 1, 1),
    ("crlf", 1, 3),
    ("long_paragraphs", 131, 2570),
]


def file_size_limit(limit):
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


class Golden(TavloCase):
    def test_fixtures(self):
        for name, joined_count, decoded in GOLDEN:
            with self.subTest(name=name):
                box = Sandbox(self)
                source = fixture(name + ".eml")
                box.write("in.eml", source)
                result = box.run("in.eml", "out.eml")
                self.assertRun(result, success("in.eml", "out.eml", joined_count, decoded), 0)
                self.assertGolden(name + ".out", box.read("out.eml"), fixture(name + ".out"))
                self.assertEqual(box.read("in.eml"), source, "the input is never changed")
                self.assertTrue(os.path.exists(box.work), "the work file stays")

    def test_paths_are_printed_as_given(self):
        box = Sandbox(self)
        os.mkdir(box.path("sub"))
        box.write("sub/in.eml", fixture("crlf.eml"))
        result = box.run("./sub/in.eml", box.path("sub/out.eml"))
        self.assertRun(result, success("./sub/in.eml", box.path("sub/out.eml"), 1, 3), 0)
        self.assertEqual(box.read("sub/out.eml"), fixture("crlf.out"))

    def test_no_escapes_still_completes(self):
        box = Sandbox(self)
        box.write("in.eml", b"Content-Transfer-Encoding: quoted-printable\n\nsoft=\nbreak\n")
        self.assertRun(box.run("in.eml", "out.eml"), success("in.eml", "out.eml", 1, 0), 0)
        self.assertEqual(box.read("out.eml"), b"Content-Transfer-Encoding: 7bit\r\n\r\nsoftbreak\r\n")


class Failures(TavloCase):
    def test_full_work_file(self):
        box = Sandbox(self)
        source = fixture("long_paragraphs.eml")
        box.write("in.eml", source)
        result = box.run("in.eml", "out.eml", preexec_fn=file_size_limit(4096))
        self.assertRun(result, checking("in.eml") + cannot_write(box.work_shown), 1)
        self.assertFalse(box.exists("out.eml"))
        self.assertEqual(box.read("in.eml"), source)

    def test_full_output(self):
        # The multipart line grows by 14 bytes when it is rewritten and the
        # relabel takes 12, so the output is 2 bytes larger than the work
        # file and only the output hits the limit.
        source = (b"Content-Type: multipart/boundary=X\n\n--X\n"
                  b"Content-Transfer-Encoding: quoted-printable\n\nx=\ny\n")
        work_size = len(text_file(source)) - 3
        box = Sandbox(self)
        box.write("in.eml", source)
        result = box.run("in.eml", "out.eml", preexec_fn=file_size_limit(work_size + 1))
        self.assertRun(result, checking("in.eml") + QP_FORM + joined(1) + cannot_write("out.eml"), 1)
        self.assertFalse(box.exists("out.eml"), "no partial output is left")
        self.assertEqual(box.work_bytes(), text_file(source.replace(b"x=\ny", b"xy")))

    def test_output_that_appeared_during_the_run(self):
        # The input is a FIFO, so the output can be made while the run is
        # still reading it, after the existence check.
        box = Sandbox(self)
        os.mkfifo(box.path("in.eml"))
        proc = box.start("in.eml", "out.eml")
        with open(box.path("in.eml"), "wb") as fifo:
            fifo.write(b"Content-Transfer-Encoding: quoted-printable\n\n")
            fifo.flush()
            # The work file is made right after the existence check.
            deadline = time.monotonic() + 30
            while not os.path.exists(box.work) and time.monotonic() < deadline:
                time.sleep(0.01)
            box.write("out.eml", b"someone else's file")
            fifo.write(b"a=\nb=41\n")
        out, err = proc.communicate(timeout=30)
        self.assertEqual((out, err, proc.returncode),
                         (checking("in.eml") + QP_FORM + joined(1) + already_exists("out.eml"), b"", 1))
        self.assertEqual(box.read("out.eml"), b"someone else's file")


@unittest.skipIf(WINDOWS, "Windows has no append-only folders")
class AppendOnlyFolder(TavloCase):
    """A folder where files can be made but never removed. The unnamed
    temporary needs no removal; the hidden one (made where no unnamed file
    can be, here with /proc hidden) is linked to OUTPUT and then cannot be
    removed: the output is published all the same, but the run says which
    file it could not take back, and does not end in OK."""

    def test_output_into_an_append_only_folder(self):
        message = b"Content-Transfer-Encoding: quoted-printable\n\nsoft=\nbreak=41\n"
        output = b"Content-Transfer-Encoding: 7bit\r\n\r\nsoftbreakA\r\n"
        for way in ["unnamed", "hidden"]:
            with self.subTest(way=way):
                box = Sandbox(self)
                box.write("in.eml", message)
                os.mkdir(box.path("out"))
                append_only(self, box.path("out"))
                hide = without_proc(self) if way == "hidden" else None
                result = box.run("in.eml", "out/out.eml", preexec_fn=hide)
                self.assertEqual(box.read("out/out.eml"), output, "OUTPUT is published whole")
                left = sorted(os.listdir(box.path("out")))
                if way == "unnamed":
                    self.assertRun(result, success("in.eml", "out/out.eml", 1, 1), 0)
                    self.assertEqual(left, ["out.eml"])
                    continue
                self.assertEqual(len(left), 2, left)
                self.assertRegex(left[0], r"^\.out\.eml\.[A-Za-z0-9]{6}$")
                hidden = "out/" + left[0]
                self.assertTrue(os.path.samefile(box.path(hidden), box.path("out/out.eml")), "a second name of OUTPUT")
                ok_line = b"OK\r\n"
                self.assertRun(result, success("in.eml", "out/out.eml", 1, 1)[:-len(ok_line)] + cannot_write(hidden), 1)


if __name__ == "__main__":
    unittest.main()
