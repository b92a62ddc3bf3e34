"""Faults around a run: a full disk, many runs at once, inputs no one writes
by hand, and memory that must stay flat. Each case checks the exact console
bytes and status, that a failed run leaves no output behind, and that the
input is never changed."""

import os
import random
import re
import shutil
import subprocess
import unittest

from harness import (EMULATOR, EXE_NAME, NOTHING_TO_JOIN, QP_FORM, Result, Sandbox, TavloCase, cannot_write, checking,
                     joined, mount_tmpfs, success, text_file, tool_path)

QP_HEAD = b"Content-Transfer-Encoding: quoted-printable\n\n"
QP_HEAD_OUT = b"Content-Transfer-Encoding: 7bit\r\n\r\n"
PIECE_MAX = 1023


def file_size_limit(limit):
    def apply():
        import resource
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


def page_round(n):
    return (n + 4095) // 4096 * 4096


# A message whose output is larger than its work file (each multipart line
# grows when it is rewritten), so a limit between the two sizes fails only
# the output; it has soft breaks and escapes so every pass has work to do.
GROWING = (b"".join(b"Content-Type: multipart/mixed; boundary=b%d\n" % i for i in range(3000)) + QP_HEAD +
           b"caf=C3=A9 soft=\nbreak\n" * 2000)
GROWING_JOINED = 2000
GROWING_WORK = text_file(GROWING.replace(b"=\n", b""))


class FullDisk(TavloCase):
    """The disk fills up: a tmpfs when we may mount one, else a file size
    limit for the child (which the tool turns into a failed write)."""

    def setUp(self):
        self.box = Sandbox(self)
        self.box.write("in.eml", GROWING)
        self.disk = self.box.path("disk")
        os.mkdir(self.disk)

    def check_input_untouched(self):
        self.assertEqual(self.box.read("in.eml"), GROWING)

    def test_under_the_output(self):
        box = self.box
        if mount_tmpfs(self, self.disk, 16 * 1024):
            limit = None
        else:
            limit = file_size_limit(len(GROWING_WORK) + 1000)
        result = box.run("in.eml", "disk/out.eml", preexec_fn=limit)
        self.assertRun(result, checking("in.eml") + QP_FORM + joined(GROWING_JOINED) + cannot_write("disk/out.eml"),
                       1)
        self.assertEqual(os.listdir(self.disk), [], "no partial output is left")
        self.assertEqual(box.work_bytes(), GROWING_WORK, "the work file was complete")
        self.check_input_untouched()

    def test_under_the_work_file(self):
        # The work file sits beside the executable, so the executable goes on
        # the small disk, with less room left than the work file needs.
        box = self.box
        size = page_round(os.path.getsize(box.exe)) + 16 * 1024
        limit = None if mount_tmpfs(self, self.disk, size) else file_size_limit(16 * 1024)
        exe = os.path.join(self.disk, EXE_NAME)
        shutil.copy2(box.exe, exe)
        work = os.path.join(self.disk, os.path.basename(box.work))
        result = box.run("in.eml", "out.eml", exe=exe, preexec_fn=limit)
        self.assertRun(result, checking("in.eml") + cannot_write(tool_path(work)), 1)
        self.assertFalse(box.exists("out.eml"))
        self.check_input_untouched()


    def test_under_both_on_one_disk(self):
        # Room for the work file but not for the output as well. Written one
        # after the other, the work file is whole and only the output fails;
        # so it must be where a large message has its output written beside
        # the join pass, both files growing at once.
        box = self.box
        lines = 400_000
        message = QP_HEAD + b"caf=C3=A9 soft=\nbreak\n" * lines
        work_bytes = text_file(message.replace(b"=\n", b""))
        box.write("in.eml", message)
        size = page_round(os.path.getsize(box.exe)) + page_round(len(work_bytes)) + 256 * 1024
        if not mount_tmpfs(self, self.disk, size):
            self.skipTest("needs a small tmpfs (root)")
        exe = os.path.join(self.disk, EXE_NAME)
        shutil.copy2(box.exe, exe)
        work = os.path.join(self.disk, os.path.basename(box.work))
        result = box.run("in.eml", "disk/out.eml", exe=exe)
        self.assertRun(result, checking("in.eml") + QP_FORM + joined(lines) + cannot_write("disk/out.eml"), 1)
        with open(work, "rb") as f:
            self.assertEqual(f.read(), work_bytes, "the work file was complete")
        self.assertEqual(sorted(os.listdir(self.disk)), sorted([EXE_NAME, os.path.basename(work)]))


def qp_encoded(i):
    """A message of its own for run i, encoded by the standard library, and
    what converting it must give."""
    import quopri
    payload = "".join("run %d line %d: 日本語のテキスト, café crème %s\n" % (i, n, "x" * (n % 90))
                      for n in range(2000 + 1500 * i)).encode("utf-8")
    encoded = quopri.encodestring(payload)
    escapes = len(re.findall(rb"=[0-9A-F]{2}", encoded))
    message = b"Subject: run %d\nContent-Transfer-Encoding: quoted-printable\n\n" % i + encoded
    output = b"Subject: run %d\r\nContent-Transfer-Encoding: 7bit\r\n\r\n" % i + text_file(payload)
    return message, output, encoded.count(b"=\n"), escapes


class ParallelRuns(TavloCase):
    def test_twelve_runs_of_one_executable(self):
        box = Sandbox(self, exe_dir="bin")
        cases = []
        for i in range(12):
            message, output, joined_count, decoded = qp_encoded(i)
            self.assertGreater(joined_count, 0)
            box.write("in%d.eml" % i, message)
            cases.append((i, message, output, joined_count, decoded))
        procs = [box.start("in%d.eml" % i, "out%d.eml" % i) for i, *_ in cases]
        for proc, (i, message, output, joined_count, decoded) in zip(procs, cases):
            with self.subTest(run=i):
                out, err = proc.communicate(timeout=120)
                self.assertEqual((out, err, proc.returncode),
                                 (success("in%d.eml" % i, "out%d.eml" % i, joined_count, decoded), b"", 0))
                self.assertEqual(box.read("out%d.eml" % i), output)
                self.assertEqual(box.read("in%d.eml" % i), message)


def text_view(data):
    """What the tool reads: nothing from the first Ctrl-Z on, no CR."""
    return data.split(b"\x1a", 1)[0].replace(b"\r", b"")


def pieces(text):
    while text:
        lf = text.find(b"\n", 0, PIECE_MAX)
        n = lf + 1 if lf >= 0 else min(PIECE_MAX, len(text))
        yield text[:n]
        text = text[n:]


def convert_single_part_section(body):
    """The work text and output text of a single-part message whose header
    is QP_HEAD: its whole body is one section. Only for bodies without a
    marker, as random bytes are."""
    work = b""
    joins = 0
    for piece in pieces(text_view(body)):
        if piece.endswith(b"=\n"):
            piece = piece[:-2]
            joins += 1
        work += piece
    decoded = 0

    def escape(m):
        nonlocal decoded
        value = int(m.group(1), 16)
        if value == 0:
            return m.group(0)
        decoded += 1
        return bytes([value])
    # A decoded CR stays a lone CR on disk, so the caller adds only the CR
    # of each LF.
    output = re.sub(rb"=([0-9A-Fa-f]{2})", escape, work)
    return work, output, joins or -1, decoded


class OddInputs(TavloCase):
    def test_no_crash_and_the_documented_end(self):
        rng = random.Random(4)
        noise = bytes(rng.randrange(256) for _ in range(1 << 20))
        section_noise = noise.replace(b"\x1a", b"")
        for marker in [b"quoted-printable", b"multipart/"]:
            self.assertNotIn(marker, noise, "the seed must give bytes without markers")
        work, output, section_joins, section_decoded = convert_single_part_section(section_noise)
        long_escapes = 3_400_000

        def converted(joined_count, decoded, work_file, output_file):
            return success("in.eml", "out.eml", joined_count, decoded), 0, work_file, output_file

        # Name, input, then stdout, status, work file and output (None: no
        # output may exist).
        rows = [
            ("10 MB line without LF", b"ab=41" * 2_000_000, checking("in.eml") + NOTHING_TO_JOIN, 1,
             b"ab=41" * 2_000_000, None),
            ("10 MB line without LF in a section", QP_HEAD + b"y" + b"=41" * long_escapes,
             *converted(-1, long_escapes, text_file(QP_HEAD) + b"y" + b"=41" * long_escapes,
                        QP_HEAD_OUT + b"y" + b"A" * long_escapes)),
            ("only = bytes", b"=" * 100_000, checking("in.eml") + NOTHING_TO_JOIN, 1, b"=" * 100_000, None),
            ("only = bytes in a section", QP_HEAD + b"=" * 100_000,
             *converted(-1, 0, text_file(QP_HEAD) + b"=" * 100_000, QP_HEAD_OUT + b"=" * 100_000)),
            ("only CR", b"\r" * 100_000, checking("in.eml") + NOTHING_TO_JOIN, 1, b"", None),
            ("only LF", b"\n" * 100_000, checking("in.eml") + NOTHING_TO_JOIN, 1, b"\r\n" * 100_000, None),
            ("random binary", noise, checking("in.eml") + NOTHING_TO_JOIN, 1, text_file(text_view(noise)), None),
            ("random binary in a section", QP_HEAD + section_noise,
             *converted(section_joins, section_decoded, text_file(QP_HEAD + work),
                        QP_HEAD_OUT + output.replace(b"\n", b"\r\n"))),
        ]
        for name, data, stdout, status, work_file, output_file in rows:
            with self.subTest(name=name):
                box = Sandbox(self)
                box.write("in.eml", data)
                self.assertRun(box.run("in.eml", "out.eml", timeout=120), stdout, status)
                self.assertEqual(box.read("in.eml"), data, "the input is never changed")
                self.assertEqual(box.work_bytes(), work_file)
                if output_file is None:
                    self.assertFalse(box.exists("out.eml"))
                else:
                    self.assertEqual(box.read("out.eml"), output_file)


def memory_message():
    """A head of 128 bytes and blocks of 128, each a soft-broken line and a
    hard one with escapes; returns the head, one block, what they become and
    the counts per block."""
    head = b"Subject: memory\nX-Pad: "
    tail = b"\nContent-Transfer-Encoding: quoted-printable\n\n"
    head += b"p" * (128 - len(head) - len(tail)) + tail
    soft = b"=E3=81=82=E3=81=82 a paragraph that goes on, "
    hard = b"and ends with caf=C3=A9 "
    soft += b"s" * (62 - len(soft)) + b"=\n"
    hard += b"h" * (63 - len(hard)) + b"\n"
    block = soft + hard
    head_out = head.replace(b"quoted-printable", b"7bit").replace(b"\n", b"\r\n")
    block_out = (soft[:-2] + hard).replace(b"=E3=81=82", "あ".encode("utf-8")).replace(b"=C3=A9", "é".encode("utf-8"))
    assert len(head) == len(block) == 128
    return head, block, head_out, block_out.replace(b"\n", b"\r\n"), 8


class FlatMemory(TavloCase):
    """Converting a message of any size takes the same memory: the run keeps
    one piece and fixed buffers, never the message."""

    TIME = "/usr/bin/time"

    def peak_rss_kib(self, box, size):
        """Writes a message of size bytes into the sandbox, converts it in a
        run of its own and returns the run's peak resident size in KiB, after
        checking the run converted it exactly."""
        head, block, head_out, block_out, escapes = memory_message()
        blocks = (size - len(head)) // len(block)
        name = "in%d.eml" % size
        with open(box.path(name), "wb") as f:
            f.write(head)
            chunk = block * 8192
            left = blocks
            while left > 0:
                n = min(left, 8192)
                f.write(chunk if n == 8192 else block * n)
                left -= n
        self.assertEqual(os.path.getsize(box.path(name)), size)
        out = "out%d.eml" % size
        report = box.path("rss%d.txt" % size)
        # The measuring parent must be small: an exec keeps the parent's
        # peak size in ru_maxrss, so measured from this Python process every
        # run would look as large as Python. GNU time is a small process of
        # its own that reports its child's ru_maxrss.
        proc = subprocess.run([self.TIME, "-f", "%M", "-o", report, *box.command(name, out)], cwd=box.root,
                              capture_output=True, timeout=600)
        self.assertRun(Result(proc), success(name, out, blocks, blocks * escapes), 0)
        with open(box.path(out), "rb") as f:
            self.assertEqual(f.read(len(head_out)), head_out)
            whole = block_out * 8192
            left = blocks
            while left > 0:
                n = min(left, 8192)
                self.assertEqual(f.read(n * len(block_out)), whole if n == 8192 else block_out * n)
                left -= n
            self.assertEqual(f.read(1), b"")
        for leftover in [name, out, box.work]:
            os.remove(box.path(leftover))
        with open(report) as f:
            return int(f.read().split()[-1])

    def test_256_mib_message_takes_no_more_memory_than_64_mib(self):
        """Both messages fill every block the streams have, so what a larger
        message could add shows as a difference; the total stays small."""
        if os.environ.get("TAVLO_SANITIZED") == "1":
            self.skipTest("sanitizer build: the sanitizers' own memory use swamps the tool's")
        if EMULATOR:
            self.skipTest("run under an emulator, whose memory is not the tool's")
        if not os.path.exists(self.TIME):
            self.skipTest("needs GNU time (/usr/bin/time) to measure a run on its own")
        box = Sandbox(self)
        medium = self.peak_rss_kib(box, 64 * 1024 * 1024)
        big = self.peak_rss_kib(box, 256 * 1024 * 1024)
        self.assertLessEqual(abs(big - medium), 1024, "peak RSS %d KiB for 256 MiB, %d KiB for 64 MiB" % (big, medium))
        self.assertLessEqual(big, 16 * 1024, "peak RSS %d KiB for 256 MiB" % big)

if __name__ == "__main__":
    unittest.main()
