"""Runs ended or held from outside. The output is written to a temporary
file beside it and takes its own name only when complete, so a run stopped
at any moment leaves either no OUTPUT or the whole of it. On Linux that
file has no name where the file system makes one, so nothing of it can be
left; elsewhere (here: FAT, and the Windows build) it has a hidden name,
and a stopping signal takes it with it. Each test of a held run runs on
both ways where this machine has them."""

import os
import re
import shutil
import signal
import subprocess
import time
import unittest

from harness import (QP_FORM, WINDOWS, Sandbox, TavloCase, already_exists, checking, joined, preloaded, success,
                     unnamed_in, without_proc)

QP_HEAD = b"Content-Transfer-Encoding: quoted-printable\n\n"
QP_HEAD_OUT = b"Content-Transfer-Encoding: 7bit\r\n\r\n"
LINE = b"caf=C3=A9 soft=\nbreak\n"
LINE_OUT = "café softbreak\r\n".encode("utf-8")
TEMPORARY = re.compile(r"^\.out\.eml\.[A-Za-z0-9]{6}$")
STOPS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]


def message(lines):
    return QP_HEAD + LINE * lines, QP_HEAD_OUT + LINE_OUT * lines


# Large enough that the writing stage takes a good tenth of a second, so a
# test sees its temporary file and holds the run there.
BIG_LINES = 3_000_000
BIG, BIG_OUT = message(BIG_LINES)


# Every signal whose default action ends the process that the run catches:
# all but SIGKILL and SIGSTOP, SIGPIPE and SIGXFSZ (ignored, so that a
# write fails instead) and the faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
# SIGABRT, SIGSYS, SIGTRAP), where the system has them.
ENDING = [getattr(signal, name) for name in
          ["SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGXCPU", "SIGALRM", "SIGUSR1", "SIGUSR2", "SIGVTALRM", "SIGPROF",
           "SIGPOLL", "SIGSTKFLT", "SIGPWR"] if hasattr(signal, name)]
if hasattr(signal, "SIGRTMIN"):
    ENDING += [signal.Signals(n) if n in (signal.SIGRTMIN, signal.SIGRTMAX) else n
               for n in range(signal.SIGRTMIN, signal.SIGRTMAX + 1)]


def signal_name(sig):
    return sig.name if isinstance(sig, signal.Signals) else "SIGRTMIN+%d" % (sig - signal.SIGRTMIN)


def default_stops():
    """The child starts with the stopping signals at their defaults, even if
    the test runner was started ignoring one of them (nohup)."""
    for sig in STOPS:
        signal.signal(sig, signal.SIG_DFL)


def wait_for(test, condition, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            test.fail("timed out waiting for " + what)
        time.sleep(0.001)


def listing(folder):
    return sorted(os.listdir(folder))


def temporaries(folder):
    return [n for n in os.listdir(folder) if TEMPORARY.match(n)]


def temporary_way(box, folder, proc):
    """How the run writes its output into folder now: "hidden" for a
    .NAME.XXXXXX file there, "unnamed" for a file without a name there that
    it holds open, None before either is made."""
    if temporaries(box.path(folder)):
        return "hidden"
    return "unnamed" if unnamed_in(proc.pid, box.path(folder)) else None


# The ways a run writes its output (see Interrupted.way). Windows makes no
# unnamed files.
WAYS = ["hidden"] if WINDOWS else ["unnamed", "hidden"]


def hold_in_writing_stage(test, box, folder, exe=None, fed=None, preexec_fn=default_stops, way=None):
    """Starts a run converting in.eml into FOLDER/out.eml and stops it
    (SIGSTOP) once its temporary file is there, made the given way if one
    is given; returns the stopped process. A message this large has its
    output written beside the join pass, so the run may be held in either
    stage. With fed, in.eml is a FIFO fed those bytes: the run cannot read
    that back while writing it, so it writes the output only after the
    checking stage, and is held there."""
    # A run an earlier row left held, when that row failed, would hold the
    # work file's lock, and this one would wait for it.
    for earlier in getattr(test, "held_runs", []):
        earlier.kill()
        earlier.wait()
    if fed is not None:
        os.remove(box.path("in.eml"))
        os.mkfifo(box.path("in.eml"))
    proc = box.start("in.eml", os.path.join(folder, "out.eml"), exe=exe, preexec_fn=preexec_fn)
    test.addCleanup(proc.kill)
    test.held_runs = [proc]
    if fed is not None:
        with open(box.path("in.eml"), "wb") as fifo:
            fifo.write(fed)
    # With /proc hidden the run still makes an unnamed file, for the moment
    # it takes to find that it cannot link it: held only once the way asked
    # for is there.
    made = (lambda: temporary_way(box, folder, proc) == way) if way else lambda: temporary_way(box, folder, proc)
    wait_for(test, lambda: made() or proc.poll() is not None, "the temporary file")
    os.kill(proc.pid, signal.SIGSTOP)
    test.assertIsNone(proc.poll(), "the run must still be writing")
    if way is not None:
        test.assertEqual(temporary_way(box, folder, proc), way)
    # The plain file for later runs only now: written while the run went
    # on, its bytes gave a busy machine time to finish the writing stage.
    if fed is not None:
        os.remove(box.path("in.eml"))
        box.write("in.eml", fed)
    return proc


# Under Wine a Windows program meets SIGINT, SIGTERM and SIGHUP as Wine
# handles them (an exit, or status 0), not as console control events; held
# with SIGSTOP or killed, it is still a process like any other.
NO_CONTROL_EVENTS = "Wine does not turn POSIX signals into the console control events a Windows program handles"


class Interrupted(TavloCase):
    def setUp(self):
        self.box = Sandbox(self)
        os.mkdir(self.box.path("out"))
        self.fat = None

    def way(self, way, name, preexec_fn=default_stops):
        """A new folder NAME where the run writes its output the given way,
        and the preexec_fn that makes it do so around preexec_fn. A hidden
        one (but on Windows, which makes nothing else) is had with /proc
        hidden from the run, so that it cannot link an unnamed file; where
        that cannot be done (the sanitizers read /proc), in a folder on a
        FAT file system, which makes no unnamed files. Skips where neither
        can be had here."""
        if way == "hidden" and not WINDOWS:
            if os.environ.get("TAVLO_SANITIZED") != "1":
                os.mkdir(self.box.path(name))
                return name, without_proc(self, preexec_fn)
            if self.fat is None:
                os.mkdir(self.box.path("fat"))
                # Room for the output twice: the held run's and a later one's.
                for kind in ["kernel", "fuse"]:
                    self.fat = mount_vfat(self, kind, self.box.path("fat.img"), self.box.path("fat"),
                                          size=3 * len(BIG_OUT)) or ""
                    if not self.fat:
                        break
            if self.fat:
                self.skipTest(self.fat)
            name = os.path.join("fat", name)
        os.mkdir(self.box.path(name))
        return name, preexec_fn

    def later_run_converts(self, output, folder="out"):
        result = self.box.run("in.eml", folder + "/out.eml")
        self.assertEqual(result.status, 0)
        self.assertEqual(self.box.read(folder + "/out.eml"), output)

    @unittest.skipIf(WINDOWS, NO_CONTROL_EVENTS)
    def test_stopping_signal_in_the_checking_stage(self):
        # The input is a FIFO that the test feeds, so the run is caught
        # reading it, with the work file half written over what an earlier
        # run left: the stopped run cuts nothing, the next one cuts it all.
        box = self.box
        earlier = QP_HEAD.replace(b"\n", b"\r\n") + b"an earlier run's line\r\n" * 20_000
        for sig in STOPS:
            with self.subTest(signal=sig.name):
                with open(box.work, "wb") as f:
                    f.write(earlier)
                os.mkfifo(box.path("in.eml"))
                proc = box.start("in.eml", "out/out.eml", preexec_fn=default_stops)
                with open(box.path("in.eml"), "wb") as fifo:
                    fifo.write(QP_HEAD + b"a=\nb\n")
                    fifo.flush()
                    # Printed once the work file is made, right before the
                    # join pass waits for more input.
                    self.assertEqual(proc.stdout.read(len(checking("in.eml"))), checking("in.eml"))
                    os.kill(proc.pid, sig)
                    out, err = proc.communicate(timeout=30)
                self.assertEqual((out, err, proc.returncode), (b"", b"", -sig))
                self.assertEqual(listing(box.path("out")), [])
                self.assertEqual(len(box.work_bytes()), len(earlier), "the earlier run's tail stays")
                os.remove(box.path("in.eml"))
                box.write("in.eml", QP_HEAD + b"a=\nb\n")
                self.later_run_converts(QP_HEAD_OUT + b"ab\r\n")
                self.assertEqual(box.work_bytes(), QP_HEAD.replace(b"\n", b"\r\n") + b"ab\r\n")
                self.assertEqual(listing(box.path("out")), ["out.eml"])
                os.remove(box.path("out/out.eml"))
                os.remove(box.path("in.eml"))

    @unittest.skipIf(WINDOWS, NO_CONTROL_EVENTS)
    def test_stopping_signal_while_the_output_is_written(self):
        box = self.box
        box.write("in.eml", BIG)
        after_checking = checking("in.eml") + QP_FORM + joined(BIG_LINES)
        for way in WAYS:
            for sig in STOPS:
                for fed in [None, BIG]:
                    with self.subTest(way=way, signal=sig.name, through_fifo=fed is not None):
                        folder, start = self.way(way, "out-%s-%d-%s" % (way, sig, fed is not None))
                        proc = hold_in_writing_stage(self, box, folder, fed=fed, preexec_fn=start, way=way)
                        self.assertEqual(len(temporaries(box.path(folder))), 1 if way == "hidden" else 0)
                        self.assertFalse(box.exists(folder + "/out.eml"), "nothing under OUTPUT while it is written")
                        os.kill(proc.pid, sig)
                        os.kill(proc.pid, signal.SIGCONT)
                        out, err = proc.communicate(timeout=60)
                        # Ended by the signal itself, as a shell loop must see
                        # it, in the checking stage or after it, never with
                        # success.
                        held_in = [after_checking] if fed else [checking("in.eml"), after_checking]
                        self.assertIn(out, held_in)
                        self.assertEqual((err, proc.returncode), (b"", -sig))
                        self.assertEqual(listing(box.path(folder)), [], "the temporary file is removed")
                        self.later_run_converts(BIG_OUT, folder)
                        self.assertEqual(listing(box.path(folder)), ["out.eml"])
                        os.remove(box.path(folder + "/out.eml"))

    @unittest.skipIf(WINDOWS, NO_CONTROL_EVENTS)
    def test_every_ending_signal_removes_the_temporary(self):
        # Each signal, sent while the output is written, with the signals
        # open or blocked in the mask the run inherits; no core file is
        # written.
        box = self.box
        box.write("in.eml", BIG)
        after_checking = checking("in.eml") + QP_FORM + joined(BIG_LINES)

        def start_with(mask):
            def setup():
                import resource
                resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
                for sig in ENDING:
                    signal.signal(sig, signal.SIG_DFL)
                signal.pthread_sigmask(mask, ENDING)
            return setup
        for way in WAYS:
            for sig in ENDING:
                for mask in [signal.SIG_UNBLOCK, signal.SIG_BLOCK]:
                    blocked = mask == signal.SIG_BLOCK
                    with self.subTest(way=way, signal=signal_name(sig), inherited_blocked=blocked):
                        # A folder of its own, so what one row leaves cannot
                        # pass for another's temporary.
                        folder, start = self.way(way, "out-%s-%d-%s" % (way, sig, "blocked" if blocked else "open"),
                                                 start_with(mask))
                        proc = hold_in_writing_stage(self, box, folder, preexec_fn=start, way=way)
                        os.kill(proc.pid, sig)
                        os.kill(proc.pid, signal.SIGCONT)
                        out, err = proc.communicate(timeout=60)
                        self.assertIn(out, [checking("in.eml"), after_checking])
                        self.assertEqual((err, proc.returncode), (b"", -sig))
                        self.assertEqual(listing(box.path(folder)), [], "the temporary file is removed")

    def test_killed_run_leaves_no_output(self):
        # SIGKILL cannot be caught: a hidden temporary stays, but no OUTPUT,
        # so a later run converts; an unnamed one goes with the process.
        box = self.box
        box.write("in.eml", BIG)
        for way in WAYS:
            with self.subTest(way=way):
                folder, start = self.way(way, "killed-" + way)
                proc = hold_in_writing_stage(self, box, folder, preexec_fn=start, way=way)
                proc.kill()
                proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, -signal.SIGKILL)
                left = listing(box.path(folder))
                if way == "hidden":
                    self.assertEqual(len(left), 1)
                    self.assertRegex(left[0], TEMPORARY)
                else:
                    self.assertEqual(left, [], "nothing is left of an unnamed temporary")
                self.later_run_converts(BIG_OUT, folder)
                self.assertEqual(listing(box.path(folder)), sorted(left + ["out.eml"]))

    def test_output_taken_while_the_run_is_held(self):
        box = self.box
        box.write("in.eml", BIG)
        for way in WAYS:
            with self.subTest(way=way):
                folder, start = self.way(way, "taken-" + way)
                proc = hold_in_writing_stage(self, box, folder, preexec_fn=start, way=way)
                box.write(folder + "/out.eml", b"someone else's file")
                os.kill(proc.pid, signal.SIGCONT)
                out, err = proc.communicate(timeout=60)
                self.assertEqual((out, err, proc.returncode),
                                 (checking("in.eml") + QP_FORM + joined(BIG_LINES) +
                                  already_exists(folder + "/out.eml"), b"", 1))
                self.assertEqual(box.read(folder + "/out.eml"), b"someone else's file")
                self.assertEqual(listing(box.path(folder)), ["out.eml"])
                self.assertEqual(box.read("in.eml"), BIG)

    def test_ignored_signal_stays_ignored(self):
        # Started under nohup, a closed terminal must not stop the run.
        box = self.box
        box.write("in.eml", BIG)

        def ignore_hangup():
            default_stops()
            signal.signal(signal.SIGHUP, signal.SIG_IGN)
        proc = box.start("in.eml", "out/out.eml", preexec_fn=ignore_hangup)
        wait_for(self, lambda: temporary_way(box, "out", proc) or proc.poll() is not None, "the temporary file")
        proc.send_signal(signal.SIGHUP)
        out, err = proc.communicate(timeout=60)
        self.assertEqual((out, err, proc.returncode), (success("in.eml", "out/out.eml", BIG_LINES, 2 * BIG_LINES),
                                                       b"", 0))
        self.assertEqual(box.read("out/out.eml"), BIG_OUT)


def mount_vfat(test, kind, image, folder, options=(), size=32 * 1024 * 1024):
    """Mounts a fresh FAT image of size bytes on folder, through the kernel
    ("kernel") or through FUSE ("fuse"), with the mount's options, unmounted
    when the test ends; the reason when it cannot be done here."""
    if os.geteuid() != 0:
        return "needs root to mount a FAT image"
    for tool in ["mkfs.vfat", "fusefat" if kind == "fuse" else "mount"]:
        if shutil.which(tool) is None:
            return "needs %s (dosfstools, fusefat)" % tool
    with open(image, "wb") as f:
        f.truncate(size)
    subprocess.run(["mkfs.vfat", image], check=True, capture_output=True)
    if kind == "kernel":
        command = ["mount", "-t", "vfat", "-o", ",".join(["loop", *options]), image, folder]
    else:
        command = ["fusefat", "-o", ",".join(["rw+", *options]), image, folder]
    done = subprocess.run(command, capture_output=True)
    if done.returncode != 0:
        return "cannot mount vfat through the %s here: %s" % (kind, done.stderr.decode(errors="replace").strip())
    test.addCleanup(subprocess.run, ["umount", "-l", folder], capture_output=True)
    return None


@unittest.skipIf(WINDOWS, "Windows publishes with MoveFileEx, which needs no hard link")
class NoHardLinks(TavloCase):
    """FAT has no hard links: the kernel's vfat refuses link() and renames
    without replacing; FUSE's fusefat refuses link() and knows no
    RENAME_NOREPLACE, so the run reserves the name with an empty file and
    renames over it."""

    def test_publish_on_fat(self):
        small, small_out = message(2000)
        for kind in ["kernel", "fuse"]:
            with self.subTest(kind=kind):
                box = Sandbox(self)
                os.mkdir(box.path("fat"))
                reason = mount_vfat(self, kind, box.path("fat.img"), box.path("fat"))
                if reason:
                    self.skipTest(reason)
                box.write("in.eml", small)
                result = box.run("in.eml", "fat/out.eml")
                self.assertRun(result, success("in.eml", "fat/out.eml", 2000, 4000), 0)
                self.assertEqual(box.read("fat/out.eml"), small_out)
                self.assertEqual(listing(box.path("fat")), ["out.eml"])

                # A name taken while the run is held is left as it is.
                os.remove(box.path("fat/out.eml"))
                box.write("in.eml", BIG[:len(QP_HEAD) + 200_000 * len(LINE)])
                proc = hold_in_writing_stage(self, box, "fat")
                box.write("fat/out.eml", b"someone else's file")
                os.kill(proc.pid, signal.SIGCONT)
                out, err = proc.communicate(timeout=120)
                self.assertEqual((out, err, proc.returncode),
                                 (checking("in.eml") + QP_FORM + joined(200_000) + already_exists("fat/out.eml"),
                                  b"", 1))
                self.assertEqual(box.read("fat/out.eml"), b"someone else's file")
                self.assertEqual(listing(box.path("fat")), ["out.eml"])

    def test_name_taken_while_publishing_through_fuse(self):
        # With neither link() nor RENAME_NOREPLACE, the run reserves OUTPUT's
        # name with an empty file of its own and renames the output over it.
        # A preloaded library makes another file try to take the name just
        # before the reservation, or just before that rename. The moment,
        # what the other file's try gave, the console, the status and what
        # OUTPUT then holds:
        small, small_out = message(2000)
        exists = checking("in.eml") + QP_FORM + joined(2000) + already_exists("fat/out.eml")
        rows = [
            ("reserve", "taken", exists, 1, b"someone else's file"),
            ("rename", "refused", success("in.eml", "fat/out.eml", 2000, 4000), 0, small_out),
        ]
        for moment, attempt, stdout, status, left in rows:
            with self.subTest(moment=moment):
                box = Sandbox(self)
                os.mkdir(box.path("fat"))
                reason = mount_vfat(self, "fuse", box.path("fat.img"), box.path("fat"))
                if reason:
                    self.skipTest(reason)
                box.write("in.eml", small)
                log = box.path("preload.log")
                env = preloaded(self, "take_name", log, TAVLO_TAKE_NAME="fat/out.eml", TAVLO_TAKE_NAME_AT=moment)
                self.assertRun(box.run("in.eml", "fat/out.eml", env=env), stdout, status)
                with open(log) as f:
                    self.assertEqual(f.read(), attempt + "\n")
                self.assertEqual(box.read("fat/out.eml"), left)
                self.assertEqual(listing(box.path("fat")), ["out.eml"])


if __name__ == "__main__":
    unittest.main()
