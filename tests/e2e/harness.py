"""Runs the built tavlo as a user would, each case in a fresh folder that
holds its own copy of the executable (the work file sits beside it)."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

TAVLO = os.environ["TAVLO"]
FIXTURES = os.environ.get("TAVLO_FIXTURES", os.path.join(os.path.dirname(__file__), "..", "fixtures"))
# A command that runs the executable, such as an emulator; empty on the
# tool's own platform.
EMULATOR = os.environ.get("TAVLO_EMULATOR", "").split()
# Where a failing golden case leaves what it actually got.
FAILED_DIR = os.environ.get("TAVLO_FAILED_DIR", os.path.join(tempfile.gettempdir(), "tavlo-failed"))

EXE_NAME = os.path.basename(TAVLO)
WORK_NAME = os.path.splitext(EXE_NAME)[0] + ".tmp"
# The tool under test is the Windows build (run under Wine from here).
WINDOWS = os.path.splitext(EXE_NAME)[1].lower() == ".exe"


def tool_path(path):
    """An absolute path as the tool itself names it: Wine's drive Z: is the
    Unix root."""
    if WINDOWS and os.sep == "/":
        return "Z:" + path.replace("/", "\\")
    return path


def _child_setup(preexec_fn):
    """A Windows program cannot ignore SIGXFSZ as the POSIX build does; it
    has no such signal. Under Wine it is ignored for it, so a write past a
    file size limit fails as a full disk would."""
    if not (WINDOWS and EMULATOR and preexec_fn):
        return preexec_fn

    def setup():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        preexec_fn()
    return setup


def sjis(text):
    """A console message as tavlo writes it: Shift_JIS with CR LF."""
    return text.replace("\n", "\r\n").encode("shift_jis")


def text_file(data):
    """Bytes as the tool's text mode leaves them on disk: CR dropped, LF as CR LF."""
    return data.replace(b"\r", b"").replace(b"\n", b"\r\n")


USAGE = sjis("TAVLO <INPUT> [<OUTPUT>]\n")
QP_FORM = sjis("Content-Transfer-Encoding: quoted-printable 形式のファイルです.\n")
NOTHING_TO_JOIN = sjis("結合する行がありません.\n")
RELABELLED = sjis("Content-Transfer-Encoding: quoted-printable --> 7bit\n")
OK = sjis("OK\n")


def already_exists(path):
    return sjis(path + "は既に存在します.\n")


def checking(path):
    return sjis(path + "をチェックしています.\n")


def joined(count):
    return sjis("%d 行を結合しました.\n" % count)


def cannot_write(path):
    return sjis(path + "に書き込めません.\n")


def cannot_read(path):
    return sjis(path + "を読み込めません.\n")


def converted(inp, out, decoded):
    return sjis("%s --> %s\n" % (inp, out)) + RELABELLED + sjis("%d個.\n" % decoded) + OK


def success(inp, out, joined_count, decoded):
    """Everything a completed run prints."""
    return checking(inp) + QP_FORM + joined(joined_count) + converted(inp, out, decoded)


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


def mount_tmpfs(test, folder, size):
    """Mounts a tmpfs of size bytes on folder, unmounted when the test ends;
    False when this machine does not let us."""
    if os.geteuid() != 0:
        return False
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", folder], capture_output=True)
    if done.returncode != 0:
        return False
    test.addCleanup(subprocess.run, ["umount", "-l", folder], capture_output=True)
    return True


def preloaded(test, name, log, **settings):
    """The environment for a run with the test library tests/preload/NAME.cc
    preloaded, given its settings and the log file it writes; skips the test
    where that library is not built (it is for Linux only)."""
    library = os.environ.get("TAVLO_PRELOAD_" + name.upper())
    if not library or EMULATOR:
        test.skipTest("needs the preloaded test library %s, built for Linux only" % name)
    env = dict(os.environ, LD_PRELOAD=library, TAVLO_PRELOAD_LOG=log, **settings)
    # A sanitized run wants its run-time first among the libraries; this
    # one is not instrumented and only passes calls on.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    return env


def unnamed_in(pid, folder):
    """The descriptors of process pid open on a file without a name in
    folder: Linux shows such a file (O_TMPFILE) as FOLDER/#INODE (deleted)."""
    pattern = re.compile(re.escape(os.path.realpath(folder)) + r"/#\d+ \(deleted\)$")
    fds = "/proc/%d/fd" % pid
    try:
        names = os.listdir(fds)
    except OSError:
        return []
    found = []
    for fd in names:
        try:
            if pattern.match(os.readlink(os.path.join(fds, fd))):
                found.append(int(fd))
        except OSError:
            pass  # closed meanwhile
    return found


def without_proc(test, then=None):
    """A preexec_fn that gives the run a mount namespace of its own with
    /proc hidden under an empty tmpfs (and then calls then), so that it can
    link no unnamed file and makes a hidden one; skips the test where that
    cannot be done here."""
    if WINDOWS or os.geteuid() != 0 or not os.path.isdir("/proc/self/fd"):
        test.skipTest("needs root on Linux to hide /proc")
    if os.environ.get("TAVLO_SANITIZED") == "1":
        test.skipTest("the sanitizers' run-time reads /proc before the tool starts")
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newns, ms_rec, ms_private = 0x20000, 0x4000, 0x40000

    def hide():
        if (libc.unshare(clone_newns) != 0 or libc.mount(b"none", b"/", None, ms_rec | ms_private, None) != 0 or
                libc.mount(b"none", b"/proc", b"tmpfs", 0, None) != 0):
            raise OSError(ctypes.get_errno(), "cannot hide /proc")
        if then:
            then()
    try:
        subprocess.run(["true"], preexec_fn=hide, check=True)
    except (OSError, subprocess.SubprocessError) as e:
        test.skipTest("cannot hide /proc here: %s" % e)
    return hide


def append_only(test, folder):
    """Makes folder append-only (chattr +a: entries can be made there, never
    removed), undone when the test ends; skips the test where that cannot
    be done here (it needs root, and a file system such as ext4)."""
    if os.geteuid() != 0 or shutil.which("chattr") is None:
        test.skipTest("needs root and chattr(1) to make a folder append-only")
    done = subprocess.run(["chattr", "+a", folder], capture_output=True)
    if done.returncode != 0:
        test.skipTest("cannot make a folder append-only here: " + done.stderr.decode(errors="replace").strip())
    test.addCleanup(subprocess.run, ["chattr", "-a", folder], capture_output=True)


class Result:
    def __init__(self, proc):
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        self.status = proc.returncode


class Sandbox:
    """A fresh folder with its own copy of tavlo; runs happen inside it."""

    def __init__(self, test, exe_dir="."):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="tavlo-e2e-"))
        test.addCleanup(self._remove)
        self.exe_dir = os.path.normpath(os.path.join(self.root, exe_dir))
        os.makedirs(self.exe_dir, exist_ok=True)
        self.exe = os.path.join(self.exe_dir, EXE_NAME)
        shutil.copy2(TAVLO, self.exe)
        self.work = os.path.join(self.exe_dir, WORK_NAME)
        # The work file's full path in the tool's messages.
        self.work_shown = tool_path(self.work)

    def _remove(self):
        for folder, dirs, _ in os.walk(self.root):
            for d in dirs:
                os.chmod(os.path.join(folder, d), 0o755)
        shutil.rmtree(self.root, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.root, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return name

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def exists(self, name):
        return os.path.lexists(self.path(name))

    def work_bytes(self):
        with open(self.work, "rb") as f:
            return f.read()

    def command(self, *args, exe=None):
        return EMULATOR + [exe or self.exe, *args]

    def run(self, *args, exe=None, timeout=60, preexec_fn=None, cwd=None, **kw):
        """Runs tavlo in the sandbox, or in the folder cwd below it."""
        folder = os.path.join(self.root, cwd) if cwd else self.root
        proc = subprocess.run(self.command(*args, exe=exe), cwd=folder, capture_output=True,
                              timeout=timeout, preexec_fn=_child_setup(preexec_fn), **kw)
        return Result(proc)

    def start(self, *args, exe=None, preexec_fn=None, **kw):
        return subprocess.Popen(self.command(*args, exe=exe), cwd=self.root, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, preexec_fn=_child_setup(preexec_fn), **kw)


class TavloCase(unittest.TestCase):
    maxDiff = None

    def assertRun(self, result, stdout, status):
        self.assertEqual(result.stderr, b"", "nothing goes to standard error")
        self.assertEqual(result.stdout, stdout)
        self.assertEqual(result.status, status)

    def assertGolden(self, name, actual, expected):
        """Exact bytes; on a mismatch the actual bytes are kept for diffing."""
        if actual != expected:
            os.makedirs(FAILED_DIR, exist_ok=True)
            kept = os.path.join(FAILED_DIR, name)
            with open(kept, "wb") as f:
                f.write(actual)
            self.fail("%s differs from its golden bytes; actual kept in %s" % (name, kept))
