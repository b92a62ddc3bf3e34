"""What a careless caller or a hostile local user can do around a run: a
console that goes away, standard streams closed, a work file that is not a
plain private file or is swapped under the run, a full disk, set-ID
installs, file names that forge console lines, and no /proc."""

import os
import re
import shutil
import stat
import subprocess
import time
import unittest

from harness import (EXE_NAME, NOTHING_TO_JOIN, USAGE, WINDOWS, Result, Sandbox, TavloCase, cannot_write, checking,
                     mount_tmpfs, preloaded, sjis, success, text_file, unnamed_in)

QP_MESSAGE = b"Subject: t\nContent-Transfer-Encoding: quoted-printable\n\none=\ntwo=41\n"
QP_WORK = b"Subject: t\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nonetwo=41\r\n"
QP_OUT = b"Subject: t\r\nContent-Transfer-Encoding: 7bit\r\n\r\nonetwoA\r\n"
QP_SUCCESS = success("in.eml", "out.eml", 1, 1)
NOBODY = 65534


def in_child(*steps):
    def setup():
        for step in steps:
            step()
    return setup


def close_fds(*fds):
    return lambda: [os.close(fd) for fd in fds]


def umask(value):
    return lambda: os.umask(value)


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


@unittest.skipIf(WINDOWS, "Windows has no SIGPIPE: a write to a pipe whose reader has gone fails already")
class BrokenConsole(TavloCase):
    def test_console_reader_gone(self):
        # `tavlo in out | head -n 0`: the reader is gone before the first
        # message, so every console write fails; the input is a FIFO so the
        # run cannot print before the pipe is closed.
        box = Sandbox(self)
        os.mkfifo(box.path("in.eml"))
        proc = box.start("in.eml", "out.eml")
        proc.stdout.close()
        with open(box.path("in.eml"), "wb") as fifo:
            fifo.write(QP_MESSAGE)
        with proc.stderr:
            err = proc.stderr.read()
        proc.wait(timeout=30)
        self.assertEqual((err, proc.returncode), (b"", 1), "not killed by SIGPIPE")
        self.assertEqual(box.read("out.eml"), QP_OUT, "the conversion completes and is kept")


@unittest.skipIf(WINDOWS, "Windows gives a program started without standard handles none")
class ClosedStandardStreams(TavloCase):
    def test_console_text_never_reaches_a_file(self):
        # Which descriptors are closed at start, then the console bytes and
        # the status.
        rows = [
            ([0], QP_SUCCESS, 0),
            ([2], QP_SUCCESS, 0),
            ([1], b"", 1),
            ([0, 1], b"", 1),
            ([0, 1, 2], b"", 1),
        ]
        for fds, stdout, status in rows:
            with self.subTest(closed=fds):
                box = Sandbox(self)
                box.write("in.eml", QP_MESSAGE)
                proc = subprocess.run(box.command("in.eml", "out.eml"), cwd=box.root, capture_output=True,
                                      timeout=60, preexec_fn=close_fds(*fds))
                self.assertRun(Result(proc), stdout, status)
                self.assertEqual(box.read("out.eml"), QP_OUT)
                self.assertEqual(box.work_bytes(), QP_WORK)


class WorkFileKinds(TavloCase):
    """The work file must be a plain file of the runner's with one name;
    anything else there is refused untouched, as a work file that cannot
    be opened is (usage line, status 1), and at once."""

    def test_refused_untouched(self):
        def fifo(box):
            os.mkfifo(box.work)

        def symlink(box):
            os.symlink(box.path("target"), box.work)

        def dangling(box):
            os.symlink(box.path("made"), box.work)

        def hard_link(box):
            os.link(box.path("target"), box.work)

        def foreign(box):
            shutil.copy(box.path("target"), box.work)
            os.chown(box.work, NOBODY, NOBODY)

        rows = [("FIFO", fifo), ("symbolic link", symlink), ("dangling symbolic link", dangling),
                ("hard link", hard_link), ("another user's file", foreign)]
        for name, make in rows:
            with self.subTest(kind=name):
                if WINDOWS and make in (symlink, dangling):
                    self.skipTest("Wine shows a POSIX symbolic link as the file it names")
                if make is foreign and (WINDOWS or os.geteuid() != 0):
                    self.skipTest("needs root, and POSIX owners, to give the work file to another user")
                box = Sandbox(self)
                box.write("in.eml", QP_MESSAGE)
                box.write("target", b"someone's data")
                make(box)
                self.assertRun(box.run("in.eml", "out.eml", timeout=20), USAGE, 1)
                self.assertEqual(box.read("target"), b"someone's data")
                self.assertFalse(box.exists("made"), "a dangling link's target is not created")
                self.assertFalse(box.exists("out.eml"))


@unittest.skipIf(WINDOWS, "Windows files take the folder's access list, not permission bits")
class Permissions(TavloCase):
    def test_work_file_is_private(self):
        # The umask, and the mode of a work file left by an earlier run.
        rows = [(0o022, None), (0o000, None), (0o277, None), (0o022, 0o644), (0o000, 0o666), (0o077, 0o604)]
        for mask, existing in rows:
            with self.subTest(umask=oct(mask), existing=existing and oct(existing)):
                box = Sandbox(self)
                box.write("in.eml", QP_MESSAGE)
                if existing is not None:
                    with open(box.work, "wb") as f:
                        f.write(b"an earlier run's message")
                    os.chmod(box.work, existing)
                self.assertRun(box.run("in.eml", "out.eml", preexec_fn=umask(mask)), QP_SUCCESS, 0)
                self.assertEqual(mode(box.work), 0o600)
                self.assertEqual(box.work_bytes(), QP_WORK)

    def test_output_takes_the_inputs_permissions(self):
        # The input's mode, the umask, and the output's mode, as cp(1) makes
        # a new copy.
        rows = [(0o600, 0o022, 0o600), (0o640, 0o022, 0o640), (0o644, 0o077, 0o600), (0o666, 0o000, 0o666),
                (0o755, 0o022, 0o644), (0o400, 0o022, 0o400)]
        for input_mode, mask, output_mode in rows:
            with self.subTest(input=oct(input_mode), umask=oct(mask)):
                box = Sandbox(self)
                box.write("in.eml", QP_MESSAGE)
                os.chmod(box.path("in.eml"), input_mode)
                self.assertRun(box.run("in.eml", "out.eml", preexec_fn=umask(mask)), QP_SUCCESS, 0)
                self.assertEqual(mode(box.path("out.eml")), output_mode)
                self.assertEqual(box.read("out.eml"), QP_OUT)


class SwappedWorkFile(TavloCase):
    def test_read_back_through_the_file_it_wrote(self):
        # While the run reads its FIFO input, the work file's name is made to
        # name nothing, or another file; the run still converts what it
        # wrote, and leaves the other file alone.
        intruder = b"Content-Transfer-Encoding: quoted-printable\r\n\r\nintruder=41\r\n"

        def remove(box):
            os.remove(box.work)

        def replace(box):
            box.write("intruder", intruder)
            os.replace(box.path("intruder"), box.work)

        for name, swap, left in [("removed", remove, None), ("replaced", replace, intruder)]:
            with self.subTest(swap=name):
                box = Sandbox(self)
                os.mkfifo(box.path("in.eml"))
                proc = box.start("in.eml", "out.eml")
                with open(box.path("in.eml"), "wb") as fifo:
                    fifo.write(QP_MESSAGE[:20])
                    fifo.flush()
                    self.assertEqual(proc.stdout.read(len(checking("in.eml"))), checking("in.eml"))
                    swap(box)
                    fifo.write(QP_MESSAGE[20:])
                out, err = proc.communicate(timeout=30)
                self.assertEqual((checking("in.eml") + out, err, proc.returncode), (QP_SUCCESS, b"", 0))
                self.assertEqual(box.read("out.eml"), QP_OUT)
                if left is None:
                    self.assertFalse(os.path.lexists(box.work))
                else:
                    self.assertEqual(box.work_bytes(), left)


def file_size_limit(limit):
    def apply():
        import resource
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


class FailedWorkFile(TavloCase):
    def test_emptied_after_a_failed_write(self):
        # `tavlo /dev/zero x` until the disk is full: what was written goes,
        # and so does what an earlier run left there, shorter or longer.
        source = QP_MESSAGE + b"x" * 100_000
        for earlier in [None, b"old\r\n", b"an earlier run's work\r\n" * 10_000]:
            with self.subTest(earlier=None if earlier is None else len(earlier)):
                box = Sandbox(self)
                if earlier is not None:
                    with open(box.work, "wb") as f:
                        f.write(earlier)
                box.write("in.eml", source)
                result = box.run("in.eml", "out.eml", preexec_fn=file_size_limit(64 * 1024))
                self.assertRun(result, checking("in.eml") + cannot_write(box.work_shown), 1)
                self.assertEqual(os.path.getsize(box.work), 0)
                self.assertFalse(box.exists("out.eml"))


def page_round(n):
    return (n + 4095) // 4096 * 4096


class RestartedJoin(TavloCase):
    """Where the output written beside the join took the room the work file
    needed, the output goes and the join starts again from the input's
    start. Every read is slowed here, so the input's read-ahead thread is
    inside a read at that moment; were the input rewound before that read
    ended, the read would take the input's first block and the restarted
    join would begin after it."""

    def test_restart_with_a_read_in_flight(self):
        box = Sandbox(self)
        lines = 400_000
        message = b"Content-Transfer-Encoding: quoted-printable\n\n" + b"caf=C3=A9 soft=\nbreak\n" * lines
        work_bytes = text_file(message.replace(b"=\n", b""))
        output = b"Content-Transfer-Encoding: 7bit\r\n\r\n" + "café softbreak\r\n".encode("utf-8") * lines
        box.write("in.eml", message)
        # One disk with room for the work file, a little more, and a filler
        # as large as the output: both files growing at once fill it, and
        # the join starts again. Once it has, the filler goes, so the run
        # then has room to complete.
        disk = box.path("disk")
        os.mkdir(disk)
        size = (page_round(os.path.getsize(box.exe)) + page_round(len(work_bytes)) + page_round(len(output)) +
                256 * 1024)
        if not mount_tmpfs(self, disk, size):
            self.skipTest("needs a small tmpfs (root)")
        exe = os.path.join(disk, EXE_NAME)
        shutil.copy2(box.exe, exe)
        filler = os.path.join(disk, "filler")
        with open(filler, "wb") as f:
            f.write(b"f" * page_round(len(output)))
        log = box.path("preload.log")
        env = preloaded(self, "slow_read", log)

        proc = box.start("in.eml", "disk/out.eml", exe=exe, env=env)
        self.addCleanup(proc.kill)
        temporary = re.compile(r"^\.out\.eml\.")
        # Its temporary, hidden or without a name.
        held = lambda: any(temporary.match(n) for n in os.listdir(disk)) or bool(unnamed_in(proc.pid, disk))
        deadline = time.monotonic() + 60
        for want in [True, False]:  # the output written beside, then taken back
            while held() != want and proc.poll() is None:
                self.assertLess(time.monotonic(), deadline, "timed out waiting for the restart")
                time.sleep(0.001)
        os.remove(filler)
        out, err = proc.communicate(timeout=120)

        self.assertTrue(os.path.exists(log), "the reads were slowed")
        self.assertRun(Result(subprocess.CompletedProcess(proc.args, proc.returncode, out, err)),
                       success("in.eml", "disk/out.eml", lines, 2 * lines), 0)
        with open(os.path.join(disk, os.path.basename(box.work)), "rb") as f:
            self.assertEqual(f.read(), work_bytes, "the restarted join began at the input's start")
        with open(os.path.join(disk, "out.eml"), "rb") as f:
            self.assertEqual(f.read(), output)


@unittest.skipIf(WINDOWS, "Windows has no set-user-ID or set-group-ID programs")
class SetId(TavloCase):
    def test_refused_before_anything_is_opened(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to give the executable to another user or group")
        if os.environ.get("TAVLO_SANITIZED") == "1":
            self.skipTest("the leak checker cannot run in a set-ID process and says so on standard error")
        rows = [("set-user-ID", stat.S_ISUID, NOBODY, -1), ("set-group-ID", stat.S_ISGID, -1, NOBODY)]
        for name, bit, uid, gid in rows:
            with self.subTest(kind=name):
                box = Sandbox(self)
                if os.statvfs(box.root).f_flag & os.ST_NOSUID:
                    self.skipTest("the test folder is on a nosuid file system")
                box.write("in.eml", QP_MESSAGE)
                # Open to the other user too, so nothing but the refusal can
                # stop the run.
                os.chmod(box.root, 0o777)
                os.chown(box.exe, uid, gid)
                os.chmod(box.exe, 0o755 | bit)
                self.assertRun(box.run("in.eml", "out.eml"), USAGE, 1)
                self.assertFalse(os.path.lexists(box.work))
                self.assertFalse(box.exists("out.eml"))


def find_setcap():
    """setcap(8), which lives in an administrator's folder often left out of
    PATH; None without libcap2-bin."""
    return shutil.which("setcap") or next(
        (p for p in ["/usr/sbin/setcap", "/sbin/setcap"] if os.access(p, os.X_OK)), None)


@unittest.skipIf(WINDOWS, "Windows has no file capabilities")
class FileCapabilities(TavloCase):
    def test_refused_before_anything_is_opened(self):
        # A copy that may read any file would give whoever runs it anyone's
        # message, in a work file and OUTPUT of their own. Root gains nothing
        # from capabilities, so the kernel flags only another user's run as
        # secure execution.
        setcap = find_setcap()
        if os.geteuid() != 0 or setcap is None:
            self.skipTest("needs root and setcap (libcap2-bin) to give a copy file capabilities")
        box = Sandbox(self)
        if os.statvfs(box.root).f_flag & os.ST_NOSUID:
            self.skipTest("the test folder is on a nosuid file system, where file capabilities do not apply")
        box.write("in.eml", QP_MESSAGE)
        # Open to the other user too, so nothing but the refusal can stop
        # the run.
        os.chmod(box.path("in.eml"), 0o644)
        os.chmod(box.root, 0o777)
        done = subprocess.run([setcap, "cap_dac_read_search+ep", box.exe], capture_output=True)
        if done.returncode != 0:
            self.skipTest("cannot give file capabilities here: " + done.stderr.decode(errors="replace").strip())
        self.assertRun(box.run("in.eml", "out.eml", user=NOBODY, group=NOBODY, extra_groups=[]), USAGE, 1)
        self.assertFalse(os.path.lexists(box.work))
        self.assertFalse(box.exists("out.eml"))


@unittest.skipIf(WINDOWS, "Windows file names cannot hold control characters")
class NamesShownSafely(TavloCase):
    def test_control_bytes_are_shown_as_question_marks(self):
        # A file name, the message (None: OUTPUT exists), and how the
        # console shows the name.
        forged = b"x\r\nOK\r\n\x1b[2J.eml"
        rows = [
            ("forged lines", forged, b"x??OK???[2J.eml"),
            ("tab and DEL", b"a\tb\x7f.eml", b"a?b?.eml"),
            ("UTF-8 stays", "café-日本.eml".encode("utf-8"), "café-日本.eml".encode("utf-8")),
            ("Shift_JIS stays", "表ソ.eml".encode("shift_jis"), "表ソ.eml".encode("shift_jis")),
        ]
        tail_checking = sjis("をチェックしています.\n")
        tail_exists = sjis("は既に存在します.\n")
        for name, raw, shown in rows:
            with self.subTest(name=name):
                box = Sandbox(self)
                with open(os.path.join(box.root.encode(), raw), "wb") as f:
                    f.write(b"Subject: plain\n\nno marker\n")
                result = box.run(raw, "out.eml")
                self.assertRun(result, shown + tail_checking + NOTHING_TO_JOIN, 1)
                box.write("in.eml", QP_MESSAGE)
                self.assertRun(box.run("in.eml", raw), shown + tail_exists, 1)


@unittest.skipIf(WINDOWS, "Windows names the executable through GetModuleFileName, with no /proc")
class WithoutProc(TavloCase):
    """Without /proc the executable is found from argument zero: a bare
    name through PATH, as the shell found it, and links resolved."""

    def test_bare_name_is_looked_up_in_the_path(self):
        unshare, bash = shutil.which("unshare"), shutil.which("bash")
        if os.geteuid() != 0 or unshare is None or bash is None:
            self.skipTest("needs root, unshare(1) and bash to hide /proc")
        if os.environ.get("TAVLO_SANITIZED") == "1":
            self.skipTest("the sanitizers' run-time reads /proc before the tool starts")
        # Argument zero, PATH, the folder the run starts in, and whether it
        # finds its work file beside the executable (else: the usage line,
        # and no work file).
        rows = [
            (EXE_NAME, "/nonexistent:{bin}", "elsewhere", True),
            (EXE_NAME, "/nonexistent::bin", ".", True),
            (EXE_NAME, "/nonexistent", "bin", False),
            ("bin/" + EXE_NAME, "/nonexistent", ".", True),
            (EXE_NAME, "/nonexistent:{links}", ".", True),
            ("links/" + EXE_NAME, "/nonexistent", ".", True),
        ]
        for argv0, search, start_in, found in rows:
            with self.subTest(argv0=argv0, path=search):
                box = Sandbox(self, exe_dir="bin")
                os.mkdir(box.path("elsewhere"))
                # A link to the executable in a folder of its own, where no
                # work file may be made.
                os.mkdir(box.path("links"))
                os.symlink(os.path.join("..", "bin", EXE_NAME), box.path("links/" + EXE_NAME))
                box.write("in.eml", QP_MESSAGE)
                env = dict(os.environ, PATH=search.format(bin=box.exe_dir, links=box.path("links")))
                hide_proc = ("/usr/bin/mount -t tmpfs none /proc && "
                             "[ ! -e /proc/self/exe ] && exec -a \"$0\" \"$@\"")
                cwd = box.path(start_in)
                inp = os.path.relpath(box.path("in.eml"), cwd)
                out = os.path.relpath(box.path("out.eml"), cwd)
                proc = subprocess.run([unshare, "--mount", "--propagation", "private", bash, "-c", hide_proc,
                                       argv0, box.exe, inp, out], cwd=cwd, env=env, capture_output=True, timeout=60)
                if found:
                    self.assertRun(Result(proc), success(inp, out, 1, 1), 0)
                    self.assertEqual(box.work_bytes(), QP_WORK)
                else:
                    self.assertRun(Result(proc), USAGE, 1)
                    self.assertFalse(os.path.lexists(box.work))
                self.assertEqual(os.listdir(box.path("elsewhere")), [])
                self.assertEqual(os.listdir(box.path("links")), [EXE_NAME], "never beside a link")
                self.assertFalse(box.exists(os.path.basename(box.work)), "never in the current folder")


if __name__ == "__main__":
    unittest.main()
