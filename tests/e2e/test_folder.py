"""tavlo-folder over generated folders: every DEST file holds the bytes a
single run of tavlo writes, or the message itself where there is nothing to
join, with the source's permission bits and times; the summary's exact
lines; the refusals; -r over links, FIFOs and a read-only subfolder; the
ending signals; and the faults of the shell script it replaced, each a
scenario of its own.

TAVLO_FOLDER names the program under test (CMake passes the built one). Set
to the old shell script (beside a tavlo), the Faults scenarios show what it
got wrong."""

import email.message
import email.policy
import itertools
import os
import pty
import random
import re
import resource
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
import types
import unittest

from harness import NOTHING_TO_JOIN, TAVLO, WINDOWS, Sandbox, TavloCase, append_only, preloaded, without_proc
from test_interrupts import mount_vfat

FOLDER = os.environ.get("TAVLO_FOLDER", os.path.join(os.path.dirname(TAVLO), "folder", "tavlo-folder"))
SLOW_READ = os.environ.get("TAVLO_PRELOAD_SLOW_READ")
REFUSE_OWNER = os.environ.get("TAVLO_PRELOAD_REFUSE_OWNER")
UTF8 = {"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}
# As root every file can be read and every folder written, so the runs are
# made as nobody.
NOBODY = 65534
AS_NOBODY = os.geteuid() == 0
WORDS = ["日本語の本文です", "café", "naïve", "straße", "mail", "archive", "=", "text", "quoted", "line"]
# A sanitized run wants its run-time first among the libraries; the
# preloaded one is not instrumented and only passes calls on.
ASAN_PRELOAD = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
SANITIZED = os.environ.get("TAVLO_SANITIZED") == "1"
USAGE = (b"usage: tavlo-folder [-nrv] [-j N] [--skip-existing] [--shard K/N] [--] SRC_DIR DEST_DIR\n"
         b"       tavlo-folder [-r] --finish [--] SRC_DIR DEST_DIR\n")
INSIDE = "with -r, neither folder may lie inside the other"
ONE_SUBFOLDER = b"tavlo-folder: 1 subfolder skipped (-r converts them)\n"
RANGE = "N must be a whole number from 1 to 256"


def text(rng, words):
    return " ".join(rng.choice(WORDS) for _ in range(words)) + "\n"


def message(rng, index):
    """A message as a mail program writes it: most with a quoted-printable
    text part, some with an attachment or nested in a multipart, every
    tenth with nothing to join; every other one with CR LF line ends."""
    msg = email.message.EmailMessage(policy=email.policy.SMTP if index % 2 == 0 else email.policy.default)
    msg["From"] = "sender%d@example.org" % index
    msg["To"] = "archive@example.org"
    msg["Subject"] = "message %d" % index
    if index % 10 == 5:
        if index % 20 == 5:
            msg.set_content("plain ASCII text, nothing to decode\n" * rng.randint(1, 5), cte="7bit")
        else:
            msg.set_content(rng.randbytes(300), maintype="application", subtype="octet-stream")
        return msg.as_bytes()
    msg.set_content(text(rng, rng.randint(3, 120)), cte="quoted-printable")
    if index % 4 == 1:
        msg.add_attachment(rng.randbytes(500), maintype="application", subtype="octet-stream",
                           filename="data%d.bin" % index)
    if index % 7 == 3 and index % 4 != 1:
        msg.add_alternative("<p>%s</p>" % text(rng, 20), subtype="html", cte="quoted-printable")
        outer = email.message.EmailMessage(policy=msg.policy)
        outer["Subject"] = "nested %d" % index
        outer.make_mixed()
        outer.attach(msg)
        return outer.as_bytes()
    return msg.as_bytes()


def big_message(mib, to_join):
    """A message of mib MiB, with soft breaks to join or none."""
    line = b"=E6=97=A5=E6=9C=AC=E8=AA=9E text text text text text text text text=\n" if to_join else \
        b"plain ASCII text with nothing to join at all, line after line after line\n"
    head = b"Subject: big\nContent-Type: text/plain; charset=utf-8\n"
    head += b"Content-Transfer-Encoding: quoted-printable\n\n" if to_join else b"\n"
    return head + line * ((mib << 20) // len(line))


def project_version():
    """The version CMakeLists.txt gives the project."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")) as f:
        return re.search(r"^project\(tavlo VERSION ([0-9.]+) ", f.read(), re.M).group(1)


# A message whose name is taken in DEST, in a run and in a dry run.
TAKEN = "already in DEST"


def taken_line(converted, copied, skipped, failed):
    return ("tavlo-folder: %d converted, %d copied unchanged, %d skipped, %d failed (%d taken)\n" % (
        converted, copied, skipped, failed, converted + copied + skipped + failed)).encode()


def listing(folder):
    """Every entry below folder, as relative paths."""
    out = []
    for top, dirs, files in os.walk(folder):
        out += [os.path.relpath(os.path.join(top, n), folder) for n in dirs + files]
    return sorted(out)


class Case(TavloCase):
    @classmethod
    def setUpClass(cls):
        if WINDOWS:
            raise unittest.SkipTest("tavlo-folder is POSIX only")
        rng = random.Random(14)
        cls.messages = {"msg-%03d.eml" % i: message(rng, i) for i in range(300)}
        box = Sandbox(types.SimpleNamespace(addCleanup=cls.addClassCleanup))
        # What one run of tavlo makes of each message; None where there is
        # nothing to join.
        cls.expected = {}
        for name, data in cls.messages.items():
            box.write("in.eml", data)
            result = box.run("in.eml", "out.eml")
            if result.status == 0:
                cls.expected[name] = box.read("out.eml")
                os.remove(box.path("out.eml"))
            else:
                assert result.stdout.endswith(NOTHING_TO_JOIN), name
                cls.expected[name] = None

    def result_of(self, name, data=None):
        """The bytes DEST should get for a message."""
        if data is None or data == self.messages.get(name):
            out = self.expected[name]
            return self.messages[name] if out is None else out
        return data

    def sandbox(self, messages):
        """A folder holding bin/ (the program, beside a tavlo for the old
        script), src/ with the messages and tmp/, the TMPDIR of the runs."""
        root = os.path.realpath(tempfile.mkdtemp(prefix="tavlo-folder-"))
        self.addCleanup(self.remove, root)
        for sub in ("bin", "src", "tmp"):
            os.mkdir(os.path.join(root, sub))
        shutil.copy2(FOLDER, os.path.join(root, "bin", "tavlo-folder"))
        shutil.copy2(TAVLO, os.path.join(root, "bin", "tavlo"))
        for name, data in messages.items():
            with open(os.path.join(root, "src", name), "wb") as f:
                f.write(data)
        return root

    @staticmethod
    def remove(root):
        for top, dirs, _ in os.walk(root):
            for d in dirs:
                if not os.path.islink(os.path.join(top, d)):
                    os.chmod(os.path.join(top, d), 0o755)
        shutil.rmtree(root, ignore_errors=True)

    def owned(self, root):
        if AS_NOBODY:
            for top, dirs, files in os.walk(root):
                for entry in dirs + files:
                    os.lchown(os.path.join(top, entry), NOBODY, NOBODY)
            os.chown(root, NOBODY, NOBODY)

    def command(self, root, *args):
        return [os.path.join(root, "bin", "tavlo-folder"), *args]

    def setup_fn(self, limits=()):
        """Each limit one value for both, or (soft, hard)."""
        def setup():
            os.umask(0o022)
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            for which, value in limits:
                resource.setrlimit(which, value if isinstance(value, tuple) else (value, value))
            if AS_NOBODY:
                os.setgroups([])
                os.setgid(NOBODY)
                os.setuid(NOBODY)
        return setup

    def env(self, root, env=None):
        full = dict(os.environ, TMPDIR=os.path.join(root, "tmp"))
        full.update(env or UTF8)
        return full

    def run_folder(self, root, *args, env=None, limits=(), stdout=subprocess.PIPE):
        self.owned(root)
        return subprocess.run(self.command(root, *args), cwd=root, stdout=stdout, stderr=subprocess.PIPE,
                              env=self.env(root, env), preexec_fn=self.setup_fn(limits), timeout=300)

    def start_slow(self, root, *args, locale=UTF8):
        """A run with every read slowed down, caught in the middle."""
        if not SLOW_READ:
            self.skipTest("needs the preloaded slow_read library, built for Linux only")
        self.owned(root)
        log = os.path.join(root, "tmp-log")
        env = self.env(root, {"LD_PRELOAD": SLOW_READ, "TAVLO_PRELOAD_LOG": log, "ASAN_OPTIONS": ASAN_PRELOAD, **locale})
        proc = subprocess.Popen(self.command(root, *args), cwd=root, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=env, preexec_fn=self.setup_fn(), start_new_session=True)
        return proc, log

    def kill(self, proc):
        """A run ended by SIGKILL, which nothing catches."""
        os.kill(proc.pid, signal.SIGKILL)
        proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, -signal.SIGKILL)

    def assertDest(self, dest, expected):
        """DEST holds exactly these files with these bytes."""
        self.assertEqual(listing(dest), sorted(expected))
        for name, data in expected.items():
            if data is not None:
                with open(os.path.join(dest, name), "rb") as f:
                    self.assertEqual(f.read(), data, name)

    def assertWholeOrAbsent(self, dest, expected):
        """After a signal: each DEST file whole, the rest absent, no
        hidden temporary left."""
        for name in listing(dest):
            self.assertIn(name, sorted(expected), "nothing but finished files")
            with open(os.path.join(dest, name), "rb") as f:
                self.assertEqual(f.read(), expected[name], name)

    def assertCleanedUp(self, root):
        self.assertEqual(os.listdir(os.path.join(root, "tmp")), [], "the private folder is removed")


class Folder(Case):
    def test_messages_as_tavlo_writes_them(self):
        """300 messages, LF and CR LF, nested, some with nothing to join,
        one unreadable and one whose output exists already."""
        existing, locked = "msg-007.eml", "msg-123.eml"
        converted = [n for n, out in self.expected.items() if out is not None and n not in (existing, locked)]
        copied = [n for n, out in self.expected.items() if out is None]
        self.assertGreater(len(copied), 20)
        reason = "Permission denied" if AS_NOBODY or os.geteuid() != 0 else None
        for jobs in ([], ["-j", "1"], ["-j", "7"]):
            with self.subTest(jobs=jobs):
                root = self.sandbox(self.messages)
                dest = os.path.join(root, "dest")
                os.mkdir(dest)
                with open(os.path.join(dest, existing), "wb") as f:
                    f.write(b"an older file")
                os.chmod(os.path.join(root, "src", locked), 0)
                result = self.run_folder(root, *jobs, "src", "dest")
                failures = ("failed: %s: already in DEST\nfailed: %s: cannot read: %s\n" % (
                    existing, locked, reason)).encode()
                self.assertEqual((result.stdout, result.stderr, result.returncode),
                                 (taken_line(len(converted), len(copied), 0, 2), failures, 1))
                expected = {n: self.result_of(n) for n in converted + copied}
                expected[existing] = b"an older file"
                self.assertDest(dest, expected)
                self.assertCleanedUp(root)

    def test_summary_and_failure_lines(self):
        """The summary alone on standard output, the failures on standard
        error in listing order, the same words in any locale, names with
        their control bytes as "?" and the rest of their bytes as they are."""
        names = {"a.eml": "msg-000.eml", "b.eml": "msg-005.eml", ".hidden": "msg-001.eml",
                 "nl\nfailed: forged\x1b[2K.eml": "msg-002.eml", "\x7fdel.eml": "msg-003.eml",
                 "日本語.eml": "msg-004.eml"}
        taken_by = {"nl\nfailed: forged\x1b[2K.eml", "\x7fdel.eml", "日本語.eml"}
        cases = [
            ("all done", set(), taken_line(5, 1, 1, 0), b"", 0),
            ("names shown with ?", taken_by, taken_line(2, 1, 1, 3),
             "failed: nl?failed: forged?[2K.eml: already in DEST\n"
             "failed: ?del.eml: already in DEST\nfailed: 日本語.eml: already in DEST\n".encode(), 1),
        ]
        for name, taken, stdout, stderr, status in cases:
            for locale in ("C", "C.UTF-8"):
                with self.subTest(name, locale=locale):
                    root = self.sandbox({n: self.messages[m] for n, m in names.items()})
                    os.mkdir(os.path.join(root, "src", "sub"))
                    os.mkdir(os.path.join(root, "dest"))
                    for n in taken:
                        with open(os.path.join(root, "dest", n), "wb") as f:
                            f.write(b"taken")
                    result = self.run_folder(root, "src", "dest", env={"LANG": locale, "LC_ALL": locale})
                    self.assertEqual(result.stdout, stdout)
                    self.assertEqual((result.stderr, result.returncode), (stderr + ONE_SUBFOLDER, status))

    def test_recursive_with_links_fifos_and_a_read_only_folder(self):
        root = self.sandbox({"a.eml": self.messages["msg-000.eml"]})
        src = os.path.join(root, "src")
        with open(os.path.join(root, "outside.eml"), "wb") as f:
            f.write(self.messages["msg-001.eml"])
        os.symlink("../outside.eml", os.path.join(src, "link.eml"))
        os.symlink(root, os.path.join(src, "link-dir"))
        os.mkfifo(os.path.join(src, "fifo.eml"))
        os.makedirs(os.path.join(src, "ro", "deeper"))
        for sub, msg in (("ro/b.eml", "msg-002.eml"), ("ro/deeper/c.eml", "msg-005.eml")):
            with open(os.path.join(src, sub), "wb") as f:
                f.write(self.messages[msg])
        os.chmod(os.path.join(src, "ro"), 0o500)
        cases = [
            ("-r", ["-r"], taken_line(2, 1, 3, 0), b"",
             {"a.eml": self.result_of("msg-000.eml"), "ro": None, "ro/b.eml": self.result_of("msg-002.eml"),
              "ro/deeper": None, "ro/deeper/c.eml": self.messages["msg-005.eml"]}),
            ("without -r", [], taken_line(1, 0, 4, 0), ONE_SUBFOLDER, {"a.eml": self.result_of("msg-000.eml")}),
        ]
        for name, args, summary, notice, expected in cases:
            with self.subTest(name):
                shutil.rmtree(os.path.join(root, "dest"), ignore_errors=True)
                result = self.run_folder(root, *args, "src", "dest")
                self.assertEqual((result.stdout, result.stderr, result.returncode), (summary, notice, 0))
                self.assertDest(os.path.join(root, "dest"), expected)
                if "ro" in expected:
                    self.assertEqual(stat.S_IMODE(os.stat(os.path.join(root, "dest", "ro")).st_mode), 0o500)
                    self.assertEqual(stat.S_IMODE(os.stat(os.path.join(root, "dest", "ro", "deeper")).st_mode), 0o755)
                    os.chmod(os.path.join(root, "dest", "ro"), 0o700)

    def test_modes_and_times(self):
        """The source's bits & 0666 less the umask (022), its access and
        modification times to the nanosecond, converted or copied, past
        2262 (where a count of nanoseconds ends) too."""
        year_2300 = 10_413_792_000 * 10**9
        cases = [("private", "msg-000.eml", 0o600, 0o600, 0), ("group", "msg-001.eml", 0o640, 0o640, 0),
                 ("executable", "msg-002.eml", 0o755, 0o644, 0), ("read-only copy", "msg-005.eml", 0o444, 0o444, 0),
                 ("wide copy", "msg-015.eml", 0o666, 0o644, 0),
                 ("dated 2300", "msg-003.eml", 0o644, 0o644, year_2300),
                 ("copy dated 2300", "msg-025.eml", 0o644, 0o644, year_2300)]
        root = self.sandbox({n: self.messages[m] for _, m, _, _, _ in cases for n in [m]})
        times = [(1_600_000_000_123_456_789 + i + later, 1_500_000_000_987_654_321 + i + later)
                 for i, (*_, later) in enumerate(cases)]
        for (_, name, mode, _, _), (atime, mtime) in zip(cases, times):
            path = os.path.join(root, "src", name)
            os.chmod(path, mode)
            os.utime(path, ns=(atime, mtime))
            if os.stat(path).st_mtime_ns != mtime:
                self.skipTest("the file system of %s keeps no date past 2262" % root)
        os.chmod(os.path.join(root, "src"), 0o750)
        result = self.run_folder(root, "src", "new/dest")
        self.assertEqual((result.stderr, result.returncode), (b"", 0))
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(root, "new", "dest")).st_mode), 0o750)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(root, "new")).st_mode), 0o755)
        for (label, name, _, want, _), expected in zip(cases, times):
            with self.subTest(label):
                st = os.stat(os.path.join(root, "new", "dest", name))
                self.assertEqual(stat.S_IMODE(st.st_mode), want)
                self.assertEqual((st.st_atime_ns, st.st_mtime_ns), expected)

    def test_dest_on_fat(self):
        """FAT keeps no permission bits, no hard links and no unnamed files:
        the messages land there all the same, with the bits the mount
        gives, and no temporary stays."""
        names = ["msg-000.eml", "msg-001.eml", "msg-005.eml"]
        for kind in ("fuse", "kernel"):
            with self.subTest(kind=kind):
                root = self.sandbox({n: self.messages[n] for n in names})
                os.mkdir(os.path.join(root, "fat"))
                reason = mount_vfat(self, kind, os.path.join(root, "fat.img"), os.path.join(root, "fat"))
                if reason:
                    self.skipTest(reason)
                # As root: the mount's files are root's.
                result = subprocess.run(self.command(root, "src", "fat/dest"), cwd=root, capture_output=True,
                                        env=self.env(root), timeout=300)
                self.assertEqual((result.stdout, result.stderr, result.returncode), (taken_line(2, 1, 0, 0), b"", 0))
                self.assertDest(os.path.join(root, "fat", "dest"), {n: self.result_of(n) for n in names})

    def test_refusals(self):
        """Each refusal's own line and the usage line on standard error,
        status 2, nothing made; a dry run refuses the same, by the same
        line."""
        root = self.sandbox({"a.eml": self.messages["msg-000.eml"]})
        with open(os.path.join(root, "file"), "wb"):
            pass
        os.makedirs(os.path.join(root, "src", "inner"))
        os.mkdir(os.path.join(root, "-x"))
        os.mkdir(os.path.join(root, "locked"), 0o555)
        two = "two folders are needed"
        cases = [
            ("no folders", [], two), ("one folder", ["src"], two), ("three folders", ["src", "dest", "more"], two),
            ("an option after the folders is a third", ["src", "dest", "-j"], two),
            ("-j 0", ["-j", "0", "src", "dest"], RANGE), ("-j0", ["-j0", "src", "dest"], RANGE),
            ("-j 257", ["-j", "257", "src", "dest"], RANGE), ("--jobs=257", ["--jobs=257", "src", "dest"], RANGE),
            ("-j not a number", ["-j", "x", "src", "dest"], RANGE), ("-j 4x", ["-j4x", "src", "dest"], RANGE),
            ("-j last, with no value", ["-r", "-j"], "option --jobs needs a value"),
            ("--jobs last", ["--jobs"], "option --jobs needs a value"),
            ("--jobs=", ["--jobs=", "src", "dest"], "option --jobs needs a value"),
            ("-j ''", ["-j", "", "src", "dest"], "option --jobs needs a value"),
            ("unknown letter", ["-k", "src", "dest"], "unknown option -k"),
            ("unknown letter in a bundle", ["-rkn", "src", "dest"], "unknown option -k"),
            ("a folder named -x without --", ["-x", "dest"], "unknown option -x"),
            ("unknown long option", ["--bogus", "src", "dest"], "unknown option --bogus"),
            ("unknown long option with a value", ["--bogus=1", "src", "dest"], "unknown option --bogus"),
            ("an abbreviation of two options", ["--ver", "src", "dest"], "option --ver is ambiguous"),
            ("--recursive=1", ["--recursive=1", "src", "dest"], "option --recursive takes no value"),
            ("--rec=1", ["--rec=1", "src", "dest"], "option --recursive takes no value"),
            ("--dry-run=no", ["--dry-run=no", "src", "dest"], "option --dry-run takes no value"),
            ("missing source", ["nowhere", "dest"], "nowhere: No such file or directory"),
            ("source is a file", ["file", "dest"], "file: Not a directory"),
            ("destination is a file", ["src", "file"], "cannot make file: Not a directory"),
            ("destination below a file", ["src", "file/dest"], "cannot make file/dest: Not a directory"),
            ("the same folder", ["src", "./src/"], "SRC_DIR and DEST_DIR are the same folder"),
            ("-r, DEST inside SRC", ["-r", "src", "src/inner/dest"], INSIDE),
            ("-r, SRC inside DEST", ["-r", "src", "."], INSIDE),
        ]
        if AS_NOBODY or os.geteuid() != 0:
            cases.append(("DEST in a folder that cannot be written", ["src", "locked/new/dest"],
                          "cannot make locked/new: Permission denied"))
        before = listing(root)
        # Each with its exact line, the usage line after it, in any locale.
        for name, args, why in cases:
            for dry in ([], ["-n"]):
                for locale in ("C", "C.UTF-8"):
                    with self.subTest(name, dry=dry, locale=locale):
                        result = self.run_folder(root, *dry, *args, env={"LANG": locale, "LC_ALL": locale})
                        self.assertEqual(result.stdout, b"")
                        self.assertEqual((result.stderr.decode(), result.returncode),
                                         ("tavlo-folder: %s\n%s" % (why, USAGE.decode()), 2))
                        self.assertEqual(listing(root), before, "nothing made, nothing left")
        with self.subTest("DEST inside SRC without -r"):
            result = self.run_folder(root, "src", "src/7bit")
            # DEST is made first, so the listing meets it, a subfolder.
            self.assertEqual((result.stdout, result.returncode), (taken_line(1, 0, 2, 0), 0))
        none = os.path.join(root, "none")
        for dry in ([], ["-n"]):
            for locale in ("C", "C.UTF-8"):
                with self.subTest("TMPDIR missing", dry=dry, locale=locale):
                    result = self.run_folder(root, *dry, "src", "dest",
                                             env={"LANG": locale, "LC_ALL": locale, "TMPDIR": none})
                    self.assertEqual(result.stdout, b"")
                    self.assertEqual((result.stderr, result.returncode),
                                     (b"tavlo-folder: TMPDIR %s: No such file or directory\n" % none.encode(), 2))
                self.assertFalse(os.path.exists(os.path.join(root, "dest")))
        # The sanitizers' run-time ends a set-ID start itself, before main.
        if os.geteuid() == 0 and not SANITIZED:
            with self.subTest("set-user-ID copy"):
                setuid = os.path.join(root, "bin", "tavlo-folder")
                os.chown(setuid, NOBODY, NOBODY)
                os.chmod(setuid, 0o4755)
                proc = subprocess.run([setuid, "src", "dest"], cwd=root, capture_output=True,
                                      env=self.env(root), timeout=60)
                self.assertEqual((proc.stdout, proc.returncode), (b"", 2))
                self.assertTrue(proc.stderr.endswith(USAGE))
                self.assertFalse(os.path.exists(os.path.join(root, "dest")))

    def test_progress_line_on_a_terminal(self):
        if not SLOW_READ:
            self.skipTest("needs the preloaded slow_read library, built for Linux only")
        root = self.sandbox({"m%d.eml" % i: self.messages["msg-%03d.eml" % i] for i in range(4)})
        try:
            main, side = pty.openpty()
        except OSError as e:  # a container without /dev/pts
            self.skipTest("no terminal can be opened here: %s" % e)
        self.addCleanup(os.close, main)
        env = self.env(root, dict(UTF8, LD_PRELOAD=SLOW_READ, TAVLO_PRELOAD_LOG=os.path.join(root, "log"),
                                  ASAN_OPTIONS=ASAN_PRELOAD))
        with subprocess.Popen(self.command(root, "-j", "1", "src", "dest"), cwd=root, env=env, stdout=subprocess.PIPE,
                              stderr=side) as proc:
            os.close(side)
            shown = b""
            while True:
                try:
                    chunk = os.read(main, 4096)
                except OSError:  # the terminal's other side is closed
                    break
                if not chunk:
                    break
                shown += chunk
            stdout = proc.stdout.read()
        self.assertEqual(proc.returncode, 0)
        found = re.fullmatch(rb"((?:\rtavlo-folder: [0-4] of 4 done, \d+/s)+)\r( +)\r", shown)
        self.assertIsNotNone(found, shown)
        last = found.group(1).split(b"\r")[-1]
        self.assertEqual(len(found.group(2)), len(last), "the line is cleared")
        self.assertEqual(stdout, taken_line(4, 0, 0, 0), "the summary alone on standard output")
        with self.subTest("not on a pipe"):
            result = self.run_folder(root, "-j", "1", "src", "dest2")
            self.assertEqual((result.stdout, result.stderr), (taken_line(4, 0, 0, 0), b""))


class Options(Case):
    """The command line's forms as getopt_long takes them, help and
    version, the dry run and the verbose lines."""

    def test_accepted_forms(self):
        """Each form of -j and -r, taking its value: N = 3 runs, N = 0 is
        refused, so the value came from that form; -r shows in what is
        taken."""
        root = self.sandbox({})
        for folder in ("src", "-x"):
            os.makedirs(os.path.join(root, folder, "sub"), exist_ok=True)
            for name, msg in (("a.eml", "msg-000.eml"), ("sub/b.eml", "msg-005.eml")):
                with open(os.path.join(root, folder, name), "wb") as f:
                    f.write(self.messages[msg])
        cases = [
            ("-jN", ["-j{}"], "src", False), ("-j N", ["-j", "{}"], "src", False),
            ("--jobs=N", ["--jobs={}"], "src", False), ("--jobs N", ["--jobs", "{}"], "src", False),
            ("--jo=N, an abbreviation", ["--jo={}"], "src", False),
            ("-rjN, bundled", ["-rj{}"], "src", True), ("-rj N, bundled", ["-rj", "{}"], "src", True),
            ("--rec, an abbreviation", ["--rec", "-j{}"], "src", True),
            ("--recursive --jobs N", ["--recursive", "--jobs", "{}"], "src", True),
            ("-- before a folder named -x", ["-j{}", "--"], "-x", False),
            ("-rj N --", ["-rj", "{}", "--"], "-x", True),
        ]
        for k, (name, form, src, recursive) in enumerate(cases):
            with self.subTest(name):
                dest = "out-%d" % k
                result = self.run_folder(root, *[a.format(3) for a in form], src, dest)
                expected = {"a.eml": self.result_of("msg-000.eml")}
                if recursive:
                    expected.update({"sub": None, "sub/b.eml": self.messages["msg-005.eml"]})
                summary = taken_line(1, 1, 0, 0) if recursive else taken_line(1, 0, 1, 0)
                notice = b"" if recursive else ONE_SUBFOLDER
                self.assertEqual((result.stdout, result.stderr, result.returncode), (summary, notice, 0))
                self.assertDest(os.path.join(root, dest), expected)
                refused = self.run_folder(root, *[a.format(0) for a in form], src, dest + "-0")
                self.assertEqual((refused.stderr.decode(), refused.returncode),
                                 ("tavlo-folder: %s\n%s" % (RANGE, USAGE.decode()), 2))

    def test_help_and_version(self):
        """-h: the usage line and one line per option on standard output;
        --version: the project's version. Either ends the options where it
        stands, whatever follows."""
        root = self.sandbox({})
        options = {("-j", "--jobs"), ("-r", "--recursive"), ("-n", "--dry-run"), ("-v", "--verbose"),
                   ("-h", "--help"), (None, "--version"), (None, "--skip-existing"), (None, "--shard"),
                   (None, "--finish")}
        for name, args in [("--help", ["--help"]), ("-h", ["-h"]), ("--he, an abbreviation", ["--he"]),
                           ("after other options", ["-r", "-j", "2", "-h", "--bogus", "src"])]:
            with self.subTest(name):
                result = self.run_folder(root, *args)
                self.assertEqual((result.stderr, result.returncode), (b"", 0))
                self.assertTrue(result.stdout.startswith(USAGE), result.stdout)
                shown = set()
                for line in result.stdout[len(USAGE):].decode().splitlines():
                    found = re.fullmatch(r"  (?:(-\w), |    )(--[\w-]+)(?:=N|=K/N)? {2,}\S.*", line)
                    self.assertIsNotNone(found, line)
                    shown.add(found.groups())
                self.assertEqual(len(shown), len(result.stdout[len(USAGE):].decode().splitlines()))
                self.assertEqual(shown, options)
        for name, args in [("--version", ["--version"]), ("--vers, an abbreviation", ["--vers", "src", "dest"])]:
            with self.subTest(name):
                result = self.run_folder(root, *args)
                self.assertEqual((result.stdout.decode(), result.stderr, result.returncode),
                                 ("tavlo-folder %s\n" % project_version(), b"", 0))
        with self.subTest("standard output full"):
            with open("/dev/full", "wb") as full:
                result = self.run_folder(root, "--help", stdout=full)
            self.assertEqual((result.stderr, result.returncode), (b"", 1))

    def folder_times(self, root):
        """Every path below root, and each folder's modification time, set
        long ago first: a file made and removed again still shows."""
        for top, dirs, _ in os.walk(root):
            for d in [top] + [os.path.join(top, d) for d in dirs]:
                if not os.path.islink(d):
                    os.utime(d, ns=(1_000_000_000_000_000_000, 1_000_000_000_000_000_000))
        return self.snapshot(root)

    @staticmethod
    def snapshot(root):
        out = {}
        for top, dirs, files in os.walk(root):
            for entry in [top] + [os.path.join(top, n) for n in dirs + files]:
                st = os.lstat(entry)
                out[entry] = st.st_mtime_ns if stat.S_ISDIR(st.st_mode) else st.st_size
        return out

    def dry_sandbox(self):
        """Messages to convert and to copy, a link, a FIFO, subfolders, and
        a DEST holding one message's name, a subfolder's (box/d.eml) and a
        file where a subfolder goes (notes)."""
        root = self.sandbox({"a.eml": self.messages["msg-000.eml"], "b.eml": self.messages["msg-005.eml"],
                             "c.eml": self.messages["msg-001.eml"]})
        src = os.path.join(root, "src")
        os.symlink("a.eml", os.path.join(src, "link.eml"))
        os.mkfifo(os.path.join(src, "fifo"))
        for sub, msg in (("box/d.eml", "msg-002.eml"), ("box/inner/e.eml", "msg-003.eml"), ("notes/f.eml", "msg-004.eml")):
            os.makedirs(os.path.dirname(os.path.join(src, sub)), exist_ok=True)
            with open(os.path.join(src, sub), "wb") as f:
                f.write(self.messages[msg])
        os.makedirs(os.path.join(root, "dest", "box"))
        for taken in ("c.eml", "box/d.eml", "notes"):
            with open(os.path.join(root, "dest", taken), "wb") as f:
                f.write(b"taken")
        return root

    def test_dry_run(self):
        """The listing and every decision made before a conversion, one line
        an entry in listing order, no summary; nothing made or changed, in
        DEST, beside it or in TMPDIR; status 1 when any entry would fail,
        and these are the entries a run then fails."""
        root = self.dry_sandbox()
        flat = ["convert: a.eml", "convert: b.eml", "skip: box: subfolder",
                "fail: c.eml: " + TAKEN, "skip: fifo: FIFO", "skip: link.eml: symbolic link",
                "skip: notes: subfolder"]
        tree = ["convert: a.eml", "convert: b.eml", "fail: box/d.eml: " + TAKEN,
                "convert: box/inner/e.eml", "fail: c.eml: " + TAKEN, "skip: fifo: FIFO",
                "skip: link.eml: symbolic link", "fail: notes: cannot make folder: Not a directory"]
        new = ["convert: a.eml", "convert: b.eml", "convert: box/d.eml", "convert: box/inner/e.eml",
               "convert: c.eml", "skip: fifo: FIFO", "skip: link.eml: symbolic link", "convert: notes/f.eml"]
        cases = [
            ("-n", ["-n"], "dest", flat, 1), ("-n -r", ["-n", "-r"], "dest", tree, 1),
            ("-n -v adds nothing", ["-n", "-v"], "dest", flat, 1), ("-rnv", ["-rnv"], "dest", tree, 1),
            ("--dry-run, a DEST to be made", ["--dry-run", "-r"], "new/dest", new, 0),
            ("-n, DEST itself to be made", ["-n"], "dest2", [line.replace("fail: c.eml: " + TAKEN, "convert: c.eml")
                                                            for line in flat], 0),
            # A file where a subfolder goes still fails its folder.
            ("-n -r --skip-existing", ["-n", "-r", "--skip-existing"], "dest",
             [re.sub(r"^fail: (\S+\.eml): .*", r"skip: \1: already in DEST", line) for line in tree], 1),
        ]
        for name, args, dest, lines, status in cases:
            with self.subTest(name):
                before = self.folder_times(root)
                result = self.run_folder(root, *args, "src", dest)
                self.assertEqual((result.stdout.decode(), result.stderr, result.returncode),
                                 ("".join(line + "\n" for line in lines), b"", status))
                self.assertEqual(self.snapshot(root), before, "nothing made, written or removed")
        with self.subTest("no call that makes or changes a file"):
            # A file opened for writing and closed unchanged, or one made
            # without a name, shows in no folder's time: strace shows it.
            if shutil.which("strace") is None:
                self.skipTest("needs strace")
            if SANITIZED:
                self.skipTest("LeakSanitizer cannot run under strace")
            log = os.path.join(tempfile.mkdtemp(prefix="tavlo-strace-"), "log")
            self.addCleanup(shutil.rmtree, os.path.dirname(log), True)
            done = subprocess.run(["strace", "-f", "-qq", "-o", log, "-e", "trace=%file,%desc",
                                   *self.command(root, "-n", "-r", "src", "new/dest")],
                                  cwd=root, capture_output=True, env=self.env(root), timeout=300)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(log) as f:
                calls = f.read()
            making = {"creat", "mkdir", "mkdirat", "mknod", "mknodat", "unlink", "unlinkat", "rmdir", "rename",
                      "renameat", "renameat2", "link", "linkat", "symlink", "symlinkat", "truncate", "ftruncate",
                      "chmod", "fchmod", "fchmodat", "chown", "fchown", "fchownat", "lchown", "utime", "utimes",
                      "utimensat", "futimesat"}
            calls = [(m.group(1), m.group(0)) for m in re.finditer(r"^\d+ +(\w+)\(.*$", calls, re.M)]
            self.assertTrue(any("stat" in name for name, _ in calls), "the trace shows the listing")
            made = [line for name, line in calls
                    if name in making or re.search(r"\bO_(CREAT|TMPFILE|WRONLY|RDWR|TRUNC)\b", line)]
            self.assertEqual(made, [])
        with self.subTest("what a run then fails"):
            result = self.run_folder(root, "-r", "src", "dest")
            self.assertEqual(result.stdout.count(b"\n"), 1, "the summary alone")
            failed = [line[len("failed: "):] for line in result.stderr.decode().splitlines()]
            self.assertEqual(failed, [line[len("fail: "):] for line in tree if line.startswith("fail: ")])

    def test_verbose_lines(self):
        """After the work, before the summary, in listing order: what became
        of each entry converted, copied or skipped, with its reason; the
        failures stay after the summary."""
        root = self.dry_sandbox()
        src = os.path.join(root, "src")
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(os.path.join(src, "sock"))
        device = os.geteuid() == 0
        if device:
            os.mknod(os.path.join(src, "null"), stat.S_IFCHR | 0o600, os.makedev(1, 3))
        shutil.rmtree(os.path.join(root, "dest", "box"))
        os.remove(os.path.join(root, "dest", "notes"))
        head = ["converted: a.eml", "copied: b.eml"]
        links = ["skipped: fifo: FIFO", "skipped: link.eml: symbolic link"]
        devices = (["skipped: null: device"] if device else []) + ["skipped: sock: socket"]
        c_failed = "failed: c.eml: %s\n" % TAKEN
        subfolders = "tavlo-folder: 2 subfolders skipped (-r converts them)\n"
        cases = [
            ("-v", ["-v"], head + ["skipped: box: subfolder"] + links + ["skipped: notes: subfolder"] + devices,
             taken_line(1, 1, 5 + device, 1), c_failed + subfolders, 1),
            ("--verbose -r", ["--verbose", "-r"], head + ["converted: box/d.eml", "converted: box/inner/e.eml"] + links +
             ["converted: notes/f.eml"] + devices, taken_line(4, 1, 3 + device, 1), c_failed, 1),
            ("-rv --skip-existing", ["-rv", "--skip-existing"], head + ["converted: box/d.eml",
             "converted: box/inner/e.eml", "skipped: c.eml: already in DEST"] + links + ["converted: notes/f.eml"] +
             devices, taken_line(4, 1, 4 + device, 0), "", 0),
        ]
        for k, (name, args, lines, summary, stderr, status) in enumerate(cases):
            with self.subTest(name):
                dest = os.path.join(root, "dest-%d" % k)
                shutil.copytree(os.path.join(root, "dest"), dest)
                result = self.run_folder(root, *args, "src", os.path.basename(dest))
                self.assertEqual((result.stdout.decode(), result.stderr.decode(), result.returncode), (
                    "".join(line + "\n" for line in lines) + summary.decode(), stderr, status))


class Faults(Case):
    """What the shell script got wrong, each as it was found. Run with
    TAVLO_FOLDER set to the old script, each of them fails."""

    def test_signal_during_an_unchanged_copy(self):
        """Each read takes 20 ms more: the 8 MiB messages are read through in
        about 0.7 s, then copied in about 1.3 s more."""
        root = self.sandbox({"big%d.eml" % i: big_message(8, False) for i in range(3)})
        expected = {"big%d.eml" % i: big_message(8, False) for i in range(3)}
        for sig in (signal.SIGHUP, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                shutil.rmtree(os.path.join(root, "dest"), ignore_errors=True)
                proc, _ = self.start_slow(root, "-j", "3", "src", "dest")
                time.sleep(1.3)
                os.killpg(proc.pid, sig)
                proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, -sig)
                self.assertWholeOrAbsent(os.path.join(root, "dest"), expected)
                self.assertCleanedUp(root)

    def test_messages_that_arrive_during_the_run(self):
        first = {"m%03d.eml" % (2 * i): self.messages["msg-%03d.eml" % i] for i in range(300)}
        root = self.sandbox(first)
        proc, log = self.start_slow(root, "-j", "4", "src", "dest")
        deadline = time.monotonic() + 30
        while not os.path.exists(log) and time.monotonic() < deadline:
            time.sleep(0.01)
        for i in range(300):
            with open(os.path.join(root, "src", "m%03d.eml" % (2 * i + 1)), "wb") as f:
                f.write(self.messages["msg-%03d.eml" % i])
        stdout, _ = proc.communicate(timeout=600)
        self.assertEqual(proc.returncode, 0, stdout)
        self.assertDest(os.path.join(root, "dest"),
                        {n: self.result_of("msg-%03d.eml" % (int(n[1:4]) // 2)) for n in first})
        self.assertTrue(stdout.endswith(b"(300 taken)\n"), stdout)

    def test_names_that_look_like_options(self):
        root = self.sandbox({})
        for folder in ("-src", "-src/-d"):
            os.mkdir(os.path.join(root, folder))
        for name in ("-a.eml", "-n"):
            with open(os.path.join(root, "-src", name), "wb") as f:
                f.write(self.messages["msg-000.eml"] if name == "-a.eml" else self.messages["msg-005.eml"])
        result = self.run_folder(root, "--", "-src", "-dest")
        self.assertEqual((result.stderr, result.returncode), (ONE_SUBFOLDER, 0))
        self.assertDest(os.path.join(root, "-dest"),
                        {"-a.eml": self.result_of("msg-000.eml"), "-n": self.messages["msg-005.eml"]})

    def test_private_message_copied_unchanged(self):
        root = self.sandbox({"private.eml": self.messages["msg-005.eml"]})
        os.chmod(os.path.join(root, "src", "private.eml"), 0o600)
        result = self.run_folder(root, "src", "dest")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(root, "dest", "private.eml")).st_mode), 0o600)

    def test_reader_of_the_output_gone(self):
        root = self.sandbox({"m%d.eml" % i: self.messages["msg-%03d.eml" % i] for i in range(6)})
        reader, writer = os.pipe()
        os.close(reader)
        try:
            result = self.run_folder(root, "-j", "2", "src", "dest", stdout=writer)
        finally:
            os.close(writer)
        self.assertEqual(result.returncode, 1, "a console that cannot be written is not fatal")
        self.assertDest(os.path.join(root, "dest"), {"m%d.eml" % i: self.result_of("msg-%03d.eml" % i)
                                                     for i in range(6)})
        self.assertCleanedUp(root)

    def test_process_limit(self):
        if not AS_NOBODY:
            self.skipTest("needs root, to run as a user with no other process")
        if SANITIZED:
            self.skipTest("LeakSanitizer needs a thread of its own at the end")
        root = self.sandbox({"m%d.eml" % i: self.messages["msg-%03d.eml" % i] for i in range(6)})
        # A user of its own, not nobody: the limit counts every process of
        # the user, and other tests run as nobody meanwhile.
        used = {int(line.split(":")[2]) for line in open("/etc/passwd") if line.count(":") >= 2}
        lone = next(uid for uid in range(61000, 65000) if uid not in used)
        for top, dirs, files in os.walk(root):
            for entry in dirs + files:
                os.lchown(os.path.join(top, entry), lone, lone)
        os.chown(root, lone, lone)

        def setup():
            os.umask(0o022)
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))
            os.setgroups([])
            os.setgid(lone)
            os.setuid(lone)
        result = subprocess.run(self.command(root, "-j", "4", "src", "dest"), cwd=root, capture_output=True,
                                env=self.env(root), preexec_fn=setup, timeout=300)
        self.assertEqual((result.stderr, result.returncode), (b"", 0))
        self.assertDest(os.path.join(root, "dest"), {"m%d.eml" % i: self.result_of("msg-%03d.eml" % i)
                                                     for i in range(6)})
        self.assertCleanedUp(root)

    def test_descriptor_fit(self):
        """No more workers than the descriptor limit has room for, each
        counted with the most one conversion holds: the soft limit is
        raised to the hard one first, and only where that is still short,
        fewer workers run, said once on standard error. Every message
        lands whole: large ones, each written beside its join, in a
        subfolder whose descriptor its worker holds too."""
        big = big_message(1, True)
        with tempfile.TemporaryDirectory() as box:
            with open(os.path.join(box, "big.eml"), "wb") as f:
                f.write(big)
            subprocess.run([TAVLO, "big.eml", "out.eml"], cwd=box, stdout=subprocess.DEVNULL, check=True)
            with open(os.path.join(box, "out.eml"), "rb") as f:
                big_out = f.read()
        larges = {"sub/big%02d.eml" % i: big_out for i in range(12)}
        smalls = {n: self.result_of(n) for n in self.messages}
        cases = [
            ("soft limit below the hard one", (16, 4096), ["-j", "4"], smalls, b""),
            ("four workers in 16 descriptors", (16, 16), ["-j", "4"], smalls,
             b"tavlo-folder: 1 of 4 workers (descriptor limit 16)\n"),
            ("large messages in a subfolder", (32, 32), ["-r", "-j", "8"], larges,
             b"tavlo-folder: 3 of 8 workers (descriptor limit 32)\n"),
        ]
        for label, limit, args, expected, notice in cases:
            with self.subTest(label):
                root = self.sandbox({})
                for name in expected:
                    path = os.path.join(root, "src", name)
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path, "wb") as f:
                        f.write(big if name in larges else self.messages[name])
                result = self.run_folder(root, *args, "src", "dest", limits=[(resource.RLIMIT_NOFILE, limit)])
                self.assertEqual((result.stderr, result.returncode), (notice, 0), result.stdout.decode())
                self.assertTrue(result.stdout.endswith(b" 0 failed (%d taken)\n" % len(expected)),
                                result.stdout.decode())
                self.assertDest(os.path.join(root, "dest"), dict(expected, **({"sub": None} if "-r" in args else {})))
                self.assertCleanedUp(root)

    def test_taken_again_for_want_of_a_descriptor(self):
        """A message that finds no descriptor left (EMFILE, ENFILE) is
        taken once more after the workers end: it lands, or fails with the
        system's text after that one more try."""
        names = ["msg-%03d.eml" % i for i in range(8)]
        cases = [("EMFILE once", "EMFILE", 1, b" 0 failed (8 taken)\n", b"", 0),
                 ("ENFILE every time", "ENFILE", 5, b" 1 failed (8 taken)\n",
                  b"failed: msg-003.eml: cannot read: Too many open files in system\n", 1)]
        for label, error, times, tail, stderr, status in cases:
            with self.subTest(label):
                root = self.sandbox({n: self.messages[n] for n in names})
                log = os.path.join(root, "denied-log")
                env = preloaded(self, "no_descriptor", log, TAVLO_NO_DESCRIPTOR="src/msg-003.eml",
                                TAVLO_NO_DESCRIPTOR_TIMES=str(times), TAVLO_NO_DESCRIPTOR_ERROR=error, **UTF8)
                result = self.run_folder(root, "-j", "4", "src", "dest", env=env)
                self.assertEqual((result.stderr, result.returncode), (stderr, status))
                self.assertEqual(result.stdout.count(b"\n"), 1, result.stdout.decode())
                self.assertTrue(result.stdout.endswith(tail), result.stdout.decode())
                with open(log) as f:
                    self.assertEqual(f.read(), "denied\n" * min(times, 2), "taken once more, no more")
                expected = {n: self.result_of(n) for n in names if status == 0 or n != "msg-003.eml"}
                self.assertDest(os.path.join(root, "dest"), expected)
                self.assertCleanedUp(root)

    def test_name_that_forges_summary_lines(self):
        forged = "x\nfailed: other.eml: forged\x1b[1A.eml"
        root = self.sandbox({forged: self.messages["msg-000.eml"]})
        os.chmod(os.path.join(root, "src", forged), 0)
        result = self.run_folder(root, "src", "dest")
        self.assertEqual((result.stdout, result.returncode), (taken_line(0, 0, 0, 1), 1))
        self.assertEqual(result.stderr, b"failed: x?failed: other.eml: forged?[1A.eml: cannot read: Permission denied\n")

    def test_read_only_dest(self):
        if not AS_NOBODY and os.geteuid() == 0:
            self.skipTest("root writes any folder")
        root = self.sandbox({"copied.eml": self.messages["msg-005.eml"], "converted.eml": self.messages["msg-000.eml"]})
        os.mkdir(os.path.join(root, "dest"), 0o555)
        for locale in ("C", "C.UTF-8"):
            with self.subTest(locale=locale):
                result = self.run_folder(root, "src", "dest", env={"LANG": locale, "LC_ALL": locale})
                self.assertEqual((result.stdout, result.returncode), (taken_line(0, 0, 0, 2), 1))
                self.assertEqual(result.stderr,
                                 b"failed: converted.eml: cannot write dest/converted.eml: Permission denied\n"
                                 b"failed: copied.eml: cannot write dest/copied.eml: Permission denied\n")


    def test_append_only_dest(self):
        """A DEST where files can be made but never removed: the unnamed
        temporaries need no removal. A hidden one (with /proc hidden) is
        linked to its name and cannot be removed after: the message is
        published but counted failed, with the system's reason."""
        converted = "msg-000.eml"
        copied = next(n for n, out in sorted(self.expected.items()) if out is None)
        messages = {"converted.eml": self.messages[converted], "copied.eml": self.messages[copied]}
        expected = {"converted.eml": self.result_of(converted), "copied.eml": self.result_of(copied)}
        for way in ["unnamed", "hidden"]:
            with self.subTest(way=way):
                root = self.sandbox(messages)
                dest = os.path.join(root, "dest")
                os.mkdir(dest)
                self.owned(root)
                append_only(self, dest)
                setup = self.setup_fn()
                if way == "hidden":
                    setup = without_proc(self, setup)
                result = subprocess.run(self.command(root, "src", "dest"), cwd=root, capture_output=True,
                                        env=self.env(root), preexec_fn=setup, timeout=300)
                names = listing(dest)
                published = {n: expected[n] for n in names if not n.startswith(".")}
                self.assertEqual(published, expected, "each DEST file is kept whole")
                if way == "unnamed":
                    self.assertEqual((result.stdout, result.stderr, result.returncode), (taken_line(1, 1, 0, 0), b"", 0))
                    self.assertEqual(names, sorted(expected))
                    continue
                hidden = [n for n in names if n.startswith(".")]
                self.assertEqual(len(hidden), 2, names)
                self.assertEqual((result.stdout, result.returncode), (taken_line(0, 0, 0, 2), 1))
                self.assertEqual(result.stderr, b"".join(
                    b"failed: %s: cannot write dest/%s: Operation not permitted\n" % (n[1:-7].encode(), n.encode())
                    for n in hidden))
                for n in hidden:
                    self.assertRegex(n, r"^\.(converted|copied)\.eml\.[A-Za-z0-9]{6}$")
                    self.assertTrue(os.path.samefile(os.path.join(dest, n), os.path.join(dest, n.split(".")[1] + ".eml")))


class Streams(Case):
    """The summary alone on standard output; on standard error what
    failed, each reason in plain words whatever the locale; a standard
    error that cannot be written fails the run."""

    def test_entries_gone_or_changed_meanwhile(self):
        """Listed as messages, then removed, or put back as a link or a
        FIFO, before a worker takes them."""
        messages = {"m%02d.eml" % i: self.messages["msg-%03d.eml" % i] for i in range(30)}
        late = {"z-%s.eml" % kind: self.messages["msg-000.eml"] for kind in ("fifo", "gone", "link")}
        for locale in ("C", "C.UTF-8"):
            with self.subTest(locale=locale):
                root = self.sandbox(dict(messages, **late))
                src = os.path.join(root, "src")
                proc, log = self.start_slow(root, "-j", "1", "src", "dest", locale={"LANG": locale, "LC_ALL": locale})
                deadline = time.monotonic() + 30
                while not os.path.exists(log) and time.monotonic() < deadline:
                    time.sleep(0.005)
                for name in late:
                    os.remove(os.path.join(src, name))
                os.mkfifo(os.path.join(src, "z-fifo.eml"))
                os.symlink("m00.eml", os.path.join(src, "z-link.eml"))
                stdout, stderr = proc.communicate(timeout=300)
                self.assertTrue(stdout.endswith(b" 3 failed (33 taken)\n") and stdout.count(b"\n") == 1,
                                stdout.decode())
                self.assertEqual((stderr, proc.returncode), (b"failed: z-fifo.eml: not a regular file\n"
                                                             b"failed: z-gone.eml: vanished\n"
                                                             b"failed: z-link.eml: not a regular file\n", 1))
                self.assertDest(os.path.join(root, "dest"), {n: self.result_of("msg-0%s.eml" % n[1:3]) for n in messages})

    def test_entries_that_cannot_be_looked_at(self):
        """A subfolder that can be read but not searched: its entries are
        listed by name, and none can be looked at."""
        if not AS_NOBODY and os.geteuid() == 0:
            self.skipTest("root searches any folder")
        for locale in ("C", "C.UTF-8"):
            with self.subTest(locale=locale):
                root = self.sandbox({"a.eml": self.messages["msg-000.eml"]})
                os.mkdir(os.path.join(root, "src", "sub"))
                with open(os.path.join(root, "src", "sub", "b.eml"), "wb") as f:
                    f.write(self.messages["msg-001.eml"])
                os.chmod(os.path.join(root, "src", "sub"), 0o444)
                result = self.run_folder(root, "-r", "src", "dest", env={"LANG": locale, "LC_ALL": locale})
                self.assertEqual(result.stdout, taken_line(1, 0, 0, 1))
                self.assertEqual((result.stderr, result.returncode),
                                 (b"failed: sub/b.eml: cannot read: Permission denied\n", 1))

    def test_standard_error_that_cannot_be_written(self):
        """Full, or closed at the start: where there is something to say
        there, the run fails as one whose summary cannot be written does;
        with nothing to say, it does not."""
        def closed_stderr(setup):
            def run():
                setup()
                os.close(2)
            return run
        for where in ("/dev/full", "closed"):
            for failing in (False, True):
                with self.subTest(where=where, failing=failing):
                    root = self.sandbox({"a.eml": self.messages["msg-000.eml"], "b.eml": self.messages["msg-005.eml"]})
                    if failing:
                        os.mkdir(os.path.join(root, "dest"))
                        with open(os.path.join(root, "dest", "a.eml"), "wb") as f:
                            f.write(b"taken")
                    self.owned(root)
                    setup = self.setup_fn()
                    with open("/dev/full", "wb") as full:
                        result = subprocess.run(self.command(root, "src", "dest"), cwd=root, stdout=subprocess.PIPE,
                                                stderr=full, env=self.env(root), timeout=300,
                                                preexec_fn=setup if where == "/dev/full" else closed_stderr(setup))
                    self.assertEqual(result.stdout, taken_line(0 if failing else 1, 1, 0, 1 if failing else 0))
                    self.assertEqual(result.returncode, 1 if failing else 0)

    def test_notices_before_the_failures(self):
        """The notice of fewer workers comes first on standard error, the
        failures after the summary."""
        root = self.sandbox({n: self.messages[n] for n in ("msg-000.eml", "msg-001.eml", "msg-005.eml")})
        os.mkdir(os.path.join(root, "dest"))
        with open(os.path.join(root, "dest", "msg-001.eml"), "wb") as f:
            f.write(b"taken")
        result = self.run_folder(root, "-j", "3", "src", "dest", limits=[(resource.RLIMIT_NOFILE, 16)])
        self.assertEqual(result.stdout, taken_line(1, 1, 0, 1))
        self.assertEqual((result.stderr, result.returncode),
                         (b"tavlo-folder: 1 of 3 workers (descriptor limit 16)\n"
                          b"failed: msg-001.eml: already in DEST\n", 1))


class Untrusted(Case):
    """A disk that fails in the middle of a listing, a DEST reached another
    way than by its path, links planted in DEST: nothing is lost without a
    word, and nothing is written outside DEST."""

    def cut_env(self, root, target, after, error):
        library = os.environ.get("TAVLO_PRELOAD_CUT_LISTING")
        if not library:
            self.skipTest("needs the preloaded cut_listing library, built for Linux only")
        return dict(UTF8, LD_PRELOAD=library, ASAN_OPTIONS=ASAN_PRELOAD, TAVLO_CUT_LISTING=target,
                    TAVLO_CUT_AFTER=str(after), TAVLO_CUT_ERROR=error,
                    TAVLO_PRELOAD_LOG=os.path.join(root, "cut-log"))

    def test_listing_cut_short(self):
        """After its first entries a folder's next read fails: what was
        listed is taken and the folder is a failed entry of its own, SRC as
        "."; a SRC that gives nothing is refused, and the DEST the run made
        goes again."""
        names = [n for n, out in sorted(self.expected.items()) if out is not None][:20]
        cases = [
            ("SRC, EIO", "src", [], "EIO", "failed: .: cannot read folder: Input/output error\n"),
            ("SRC, ESTALE", "src", [], "ESTALE", "failed: .: cannot read folder: Stale file handle\n"),
            ("a subfolder with -r", "src/sub", ["-r"], "ESTALE", "failed: sub: cannot read folder: Stale file handle\n"),
        ]
        for name, target, args, error, failure in cases:
            with self.subTest(name):
                root = self.sandbox({})
                folder = os.path.join(root, target)
                os.makedirs(folder, exist_ok=True)
                for n in names:
                    with open(os.path.join(folder, n), "wb") as f:
                        f.write(self.messages[n])
                result = self.run_folder(root, *args, "src", "dest", env=self.cut_env(root, folder, 6, error))
                self.assertTrue(os.path.exists(os.path.join(root, "cut-log")), "the listing was cut")
                below = "sub" if target == "src/sub" else ""
                landed = sorted(os.listdir(os.path.join(root, "dest", below)))
                self.assertGreater(len(landed), 0)
                self.assertLess(len(landed), len(names))
                self.assertEqual(result.stdout, taken_line(len(landed), 0, 0, 1))
                self.assertEqual((result.stderr, result.returncode), (failure.encode(), 1))
                self.assertDest(os.path.join(root, "dest", below), {n: self.result_of(n) for n in landed})
                self.assertCleanedUp(root)
        with self.subTest("a dry run"):
            root = self.sandbox({n: self.messages[n] for n in names})
            before = listing(root)
            result = self.run_folder(root, "-n", "src", "dest", env=self.cut_env(root, os.path.join(root, "src"), 6, "EIO"))
            lines = result.stdout.decode().splitlines()
            self.assertEqual((lines[-1:], result.stderr, result.returncode), (["fail: .: cannot read folder: Input/output error"], b"", 1))
            listed = [line[len("convert: "):] for line in lines[:-1] if line.startswith("convert: ")]
            self.assertEqual(len(listed), len(lines) - 1, lines)
            self.assertTrue(0 < len(listed) < len(names) and set(listed) <= set(names), lines)
            self.assertEqual(listing(root), sorted(before + ["cut-log"]), "nothing made but the library's log")
        with self.subTest("SRC gives nothing"):
            root = self.sandbox({n: self.messages[n] for n in names})
            result = self.run_folder(root, "src", "new/dest", env=self.cut_env(root, os.path.join(root, "src"), 0, "EIO"))
            self.assertEqual((result.stdout, result.stderr, result.returncode),
                             (b"", b"tavlo-folder: src: Input/output error\n" + USAGE, 2))
            self.assertFalse(os.path.exists(os.path.join(root, "new")), "DEST and its parent made by the run go")
            self.assertCleanedUp(root)

    def bind(self, source, target):
        done = subprocess.run(["mount", "--bind", source, target], capture_output=True)
        if done.returncode != 0:
            self.skipTest("cannot bind-mount here: %s" % done.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", "-l", target], capture_output=True)

    def test_dest_reached_through_a_bind_mount(self):
        """With -r, DEST or a folder above it met in the tree, or SRC below
        DEST, by device and inode, whatever the paths say: refused before
        any subfolder is made."""
        if os.geteuid() != 0:
            self.skipTest("needs root, to bind-mount")
        cases = [
            # (name, folders made, bind source -> target, SRC, DEST)
            ("DEST a mount of a folder in SRC", ["src/7bit", "dest"], ("src/7bit", "dest"), "src", "dest"),
            ("a folder above DEST mounted in SRC", ["src/deep/up", "outer/dest"], ("outer", "src/deep/up"), "src",
             "outer/dest"),
            ("SRC in a mount of DEST", ["dest/inner/more", "mnt"], ("dest", "mnt"), "mnt/inner", "dest"),
            ("a folder above a DEST to be made mounted in SRC", ["src/deep/up", "outer"], ("outer", "src/deep/up"),
             "src", "outer/new/dest"),
        ]
        for (name, folders, (source, target), src, dest), dry in itertools.product(cases, ([], ["-n"])):
            with self.subTest(name, dry=dry):
                root = self.sandbox({"a.eml": self.messages["msg-000.eml"]})
                for folder in folders:
                    os.makedirs(os.path.join(root, folder))
                with open(os.path.join(root, "dest/inner" if src == "mnt/inner" else "src", "b.eml"), "wb") as f:
                    f.write(self.messages["msg-001.eml"])
                self.bind(os.path.join(root, source), os.path.join(root, target))
                before = listing(root)
                result = self.run_folder(root, *dry, "-r", src, dest)
                self.assertEqual((result.stdout, result.stderr, result.returncode),
                                 (b"", ("tavlo-folder: %s\n" % INSIDE).encode() + USAGE, 2))
                self.assertEqual(listing(root), before, "nothing made, nothing left")

    def test_links_planted_in_dest(self):
        """Whoever can write DEST plants a link or a file where a subfolder
        goes: that subfolder fails with the system's reason, its entries
        leave the listing, the rest goes on, and nothing is written through
        the link. DEST itself, as named, may be a link."""
        root = self.sandbox({"a.eml": self.messages["msg-000.eml"]})
        src, dest = os.path.join(root, "src"), os.path.join(root, "dest")
        os.makedirs(os.path.join(root, "outside"))
        for sub, msg in (("box/b.eml", "msg-001.eml"), ("box/inner/c.eml", "msg-002.eml"),
                         ("gone/d.eml", "msg-003.eml"), ("jobs/e.eml", "msg-004.eml"),
                         ("jobs/deeper/f.eml", "msg-006.eml"), ("notes/g.eml", "msg-008.eml")):
            os.makedirs(os.path.dirname(os.path.join(src, sub)), exist_ok=True)
            with open(os.path.join(src, sub), "wb") as f:
                f.write(self.messages[msg])
        os.makedirs(os.path.join(dest, "box"))
        os.symlink(os.path.join(root, "outside"), os.path.join(dest, "box", "inner"))
        os.symlink(os.path.join(root, "nowhere"), os.path.join(dest, "gone"))
        os.symlink(os.path.join(root, "outside"), os.path.join(dest, "jobs"))
        with open(os.path.join(dest, "notes"), "wb") as f:
            f.write(b"a file")
        os.symlink("dest", os.path.join(root, "dest-link"))
        result = self.run_folder(root, "-r", "src", "dest-link")
        loop = "cannot make folder: Too many levels of symbolic links"
        self.assertEqual(result.stdout, taken_line(2, 0, 0, 4))
        self.assertEqual((result.stderr.decode(), result.returncode), (
            "failed: box/inner: %s\nfailed: gone: %s\nfailed: jobs: %s\n"
            "failed: notes: cannot make folder: Not a directory\n" % (loop, loop, loop), 1))
        self.assertEqual(os.listdir(os.path.join(root, "outside")), [])
        self.assertFalse(os.path.lexists(os.path.join(root, "nowhere")))
        self.assertEqual(sorted(os.listdir(dest)), ["a.eml", "box", "gone", "jobs", "notes"])
        self.assertEqual(sorted(os.listdir(os.path.join(dest, "box"))), ["b.eml", "inner"])
        self.assertEqual(self.read_file(os.path.join(dest, "box", "b.eml")), self.result_of("msg-001.eml"))
        self.assertEqual(self.read_file(os.path.join(dest, "notes")), b"a file")

    @staticmethod
    def read_file(path):
        with open(path, "rb") as f:
            return f.read()


class Signals(Case):
    """Every thread holds the ending signals off; one waits for them, and
    the run then ends as the signal would, with nothing left behind."""

    def signal_sandbox(self):
        """Big messages (converted beside the join, or copied) and small
        ones, with what DEST gets for each."""
        messages = {"big-%d.eml" % i: big_message(8, i % 2 == 0) for i in range(4)}
        messages.update({"m%d.eml" % i: self.messages["msg-%03d.eml" % i] for i in range(20)})
        expected = {}
        box = Sandbox(self)
        for name, data in messages.items():
            box.write("in.eml", data)
            done = box.run("in.eml", "out.eml")
            expected[name] = box.read("out.eml") if done.status == 0 else data
            if done.status == 0:
                os.remove(box.path("out.eml"))
        return self.sandbox(messages), expected

    def test_signal_table(self):
        sigs = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2,
                signal.SIGALRM, signal.SIGXCPU, signal.SIGRTMIN + 2]
        root, expected = self.signal_sandbox()
        for sig in sigs:
            with self.subTest(signal=sig):
                shutil.rmtree(os.path.join(root, "dest"), ignore_errors=True)
                proc, _ = self.start_slow(root, "-j", "3", "src", "dest")
                time.sleep(0.4)
                os.kill(proc.pid, sig)
                stdout, stderr = proc.communicate(timeout=60)
                self.assertEqual((proc.returncode, stdout, stderr), (-sig, b"", b""))
                self.assertWholeOrAbsent(os.path.join(root, "dest"), expected)
                self.assertCleanedUp(root)


    def test_killed_run_leaves_only_whole_files(self):
        """SIGKILL, which nothing catches, in the middle of big and small
        messages: the temporaries have no name in DEST, so it holds whole
        files and nothing else, and with no work file nothing of a message
        is left in TMPDIR either."""
        root, expected = self.signal_sandbox()
        for delay in (0.2, 0.4, 0.8):
            with self.subTest(delay=delay):
                shutil.rmtree(os.path.join(root, "dest"), ignore_errors=True)
                proc, _ = self.start_slow(root, "-j", "3", "src", "dest")
                time.sleep(delay)
                self.assertEqual(os.listdir(os.path.join(root, "tmp")), [], "a file in TMPDIR while running")
                self.kill(proc)
                self.assertWholeOrAbsent(os.path.join(root, "dest"), expected)
                self.assertCleanedUp(root)

    def test_tmpdir_without_unnamed_files(self):
        """A TMPDIR on FAT makes no unnamed files: the run makes its private
        folder there for the work files it may need, and removes it."""
        names = ["msg-000.eml", "msg-001.eml", "msg-005.eml"]
        root = self.sandbox({n: self.messages[n] for n in names})
        # Beside the sandbox, whose files are handed to the runner, and
        # mounted as the runner's: FAT has no owners to hand over.
        fat = tempfile.mkdtemp(prefix="tavlo-fat-")
        self.addCleanup(shutil.rmtree, fat, ignore_errors=True)
        owner = ["uid=%d" % NOBODY, "gid=%d" % NOBODY] if AS_NOBODY else []
        self.addCleanup(lambda: os.path.exists(fat + ".img") and os.remove(fat + ".img"))
        reason = mount_vfat(self, "kernel", fat + ".img", fat, owner)
        if reason:
            reason = mount_vfat(self, "fuse", fat + ".img", fat, owner + ["allow_other"])
        if reason:
            self.skipTest(reason)
        # A dry run needs no private folder there, nor refuses for want of one.
        result = self.run_folder(root, "-n", "src", "dest", env={"TMPDIR": fat})
        self.assertEqual((result.stdout.decode(), result.stderr, result.returncode),
                         ("".join("convert: %s\n" % n for n in names), b"", 0))
        self.assertFalse(os.path.exists(os.path.join(root, "dest")))
        result = self.run_folder(root, "src", "dest", env={"TMPDIR": fat})
        self.assertEqual((result.stdout, result.stderr, result.returncode), (taken_line(2, 1, 0, 0), b"", 0))
        self.assertDest(os.path.join(root, "dest"), {n: self.result_of(n) for n in names})
        self.assertEqual(os.listdir(fat), [], "the private folder is removed")

    def test_name_taken_in_a_dest_made_by_the_run(self):
        """DEST is new, so its names are not looked up before each message;
        a file that takes one meanwhile is still never replaced, and the
        message fails as one whose output exists."""
        converted = max(n for n, out in self.expected.items() if out is not None)
        copied = max(n for n, out in self.expected.items() if out is None)
        messages = {"m%03d.eml" % i: self.messages["msg-%03d.eml" % i] for i in range(40)}
        messages.update({"z-converted.eml": self.messages[converted], "z-copied.eml": self.messages[copied]})
        root = self.sandbox(messages)
        dest = os.path.join(root, "dest")
        proc, _ = self.start_slow(root, "-j", "2", "src", "dest")
        deadline = time.monotonic() + 30
        while not os.path.isdir(dest) and time.monotonic() < deadline:
            time.sleep(0.005)
        for name in ("z-converted.eml", "z-copied.eml"):
            with open(os.path.join(dest, name), "wb") as f:
                f.write(b"someone else's file")
        stdout, stderr = proc.communicate(timeout=300)
        self.assertEqual((stderr, proc.returncode),
                         (b"failed: z-converted.eml: already in DEST\nfailed: z-copied.eml: already in DEST\n", 1))
        self.assertTrue(stdout.endswith(b" 2 failed (42 taken)\n") and stdout.count(b"\n") == 1, stdout.decode())
        expected = {n: self.result_of("msg-%03d.eml" % int(n[1:4])) for n in messages if n.startswith("m")}
        expected.update({"z-converted.eml": b"someone else's file", "z-copied.eml": b"someone else's file"})
        self.assertDest(dest, expected)


class Resume(Case):
    """--skip-existing: a run stopped in any way and run again finishes
    DEST exactly as one run would have made it; DEST's folders get their
    sources' bits and times at the end, and with the right to give them,
    files and folders their sources' owners."""

    def tree_sandbox(self):
        """signal_sandbox's messages spread over src, a read-only box/ (made
        0700 while filled), box/inner/ and an empty folder, every file and
        folder dated: its access time ahead of every other, so that no read
        of the runs moves it."""
        messages = {"big-%d.eml" % i: big_message(8, i % 2 == 0) for i in range(3)}
        messages.update({"m%d.eml" % i: self.messages["msg-%03d.eml" % i] for i in range(12)})
        root = self.sandbox({})
        src = os.path.join(root, "src")
        for folder in ("box/inner", "empty"):
            os.makedirs(os.path.join(src, folder))
        for k, (name, data) in enumerate(sorted(messages.items())):
            where = ["", "box", "box/inner"][k % 3]
            with open(os.path.join(src, where, name), "wb") as f:
                f.write(data)
        ahead = (int(time.time()) + 86400) * 10**9
        for k, path in enumerate(sorted(self.paths(src), key=len, reverse=True)):
            os.utime(os.path.join(src, path), ns=(ahead + k, 1_500_000_000_000_000_000 + k * 1_000_001))
        os.chmod(os.path.join(src, "box"), 0o550)
        return root

    @staticmethod
    def paths(folder):
        return ["."] + listing(folder)

    def state(self, dest, src):
        """DEST path by path as the sources name them: each one's kind, bits
        and times, taken before anything is read, then each file's bytes."""
        out = {}
        for path in self.paths(src):
            st = os.lstat(os.path.join(dest, path))
            out[path] = [stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_atime_ns, st.st_mtime_ns]
        for path in self.paths(src):
            if os.path.isfile(os.path.join(dest, path)):
                with open(os.path.join(dest, path), "rb") as f:
                    out[path].append(f.read())
        self.assertEqual(listing(dest), listing(src), "nothing but the sources' names")
        return out

    def clean_run(self, root):
        result = self.run_folder(root, "-r", "src", "clean")
        self.assertEqual((result.stderr, result.returncode), (b"", 0))
        return self.state(os.path.join(root, "clean"), os.path.join(root, "src"))

    def test_killed_run_finished_by_another(self):
        root = self.tree_sandbox()
        clean = self.clean_run(root)
        self.assertEqual(clean["box"][1], 0o550)
        dest = os.path.join(root, "dest")
        for delay in (0.1, 0.4, 0.9):
            with self.subTest(delay=delay):
                shutil.rmtree(dest, ignore_errors=True)
                proc, _ = self.start_slow(root, "-r", "-j", "3", "--skip-existing", "src", "dest")
                time.sleep(delay)
                self.kill(proc)
                result = self.run_folder(root, "-r", "-j", "3", "--skip-existing", "src", "dest")
                self.assertEqual((result.stderr, result.returncode), (b"", 0))
                self.assertRegex(result.stdout.decode(), r"^tavlo-folder: \d+ converted, \d+ copied unchanged, "
                                 r"\d+ skipped, 0 failed \(15 taken\)\n$")
                self.assertEqual(self.state(dest, os.path.join(root, "src")), clean)

    def test_folders_a_killed_run_left(self):
        """Folders left at 0700 and new-dated, every file already there:
        nothing is published, and the folders still get their bits and
        times; a DEST that existed and got nothing keeps its own."""
        root = self.tree_sandbox()
        clean = self.clean_run(root)
        dest = os.path.join(root, "dest")
        shutil.copytree(os.path.join(root, "clean"), dest)
        for folder in ("box/inner", "box", "empty", "."):
            os.chmod(os.path.join(dest, folder), 0o700)
            os.utime(os.path.join(dest, folder))
        result = self.run_folder(root, "-r", "--skip-existing", "src", "dest")
        self.assertEqual((result.stdout, result.stderr, result.returncode), (taken_line(0, 0, 15, 0), b"", 0))
        self.assertEqual(self.state(dest, os.path.join(root, "src")), clean)
        os.mkdir(os.path.join(root, "empty-src"))
        os.mkdir(os.path.join(root, "kept"), 0o711)
        result = self.run_folder(root, "empty-src", "kept")
        self.assertEqual((result.stderr, result.returncode), (b"", 0))
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(root, "kept")).st_mode), 0o711)

    def test_two_runs_at_once(self):
        """Each name is published by one run and left alone by the other:
        both end with nothing failed, and DEST is one run's."""
        root = self.tree_sandbox()
        clean = self.clean_run(root)
        procs = [self.start_slow(root, "-r", "-j", "2", "--skip-existing", "src", "dest")[0] for _ in range(2)]
        done = 0
        for proc in procs:
            stdout, stderr = proc.communicate(timeout=300)
            self.assertEqual((stderr, proc.returncode), (b"", 0))
            found = re.fullmatch(rb"tavlo-folder: (\d+) converted, (\d+) copied unchanged, (\d+) skipped, "
                                 rb"0 failed \(15 taken\)\n", stdout)
            self.assertIsNotNone(found, stdout)
            done += int(found.group(1)) + int(found.group(2))
        self.assertEqual(done, 15, "each message published once")
        self.assertEqual(self.state(os.path.join(root, "dest"), os.path.join(root, "src")), clean)

    def test_subfolders_skipped_without_r(self):
        cases = [("one", ["box"], b"tavlo-folder: 1 subfolder skipped (-r converts them)\n"),
                 ("three", ["cur", "new", "tmp"], b"tavlo-folder: 3 subfolders skipped (-r converts them)\n"),
                 ("none", [], b"")]
        for name, folders, notice in cases:
            with self.subTest(name):
                root = self.sandbox({"a.eml": self.messages["msg-000.eml"]})
                for folder in folders:
                    os.mkdir(os.path.join(root, "src", folder))
                result = self.run_folder(root, "src", "dest")
                self.assertEqual((result.stdout, result.stderr, result.returncode),
                                 (taken_line(1, 0, len(folders), 0), notice, 0))
                result = self.run_folder(root, "-r", "src", "dest-r")
                self.assertEqual((result.stderr, result.returncode), (b"", 0))


@unittest.skipUnless(os.geteuid() == 0, "giving files other owners needs root")
class Owners(Case):
    """As root, with CAP_CHOWN: each DEST file and folder gets its source's
    owner and group; a refusal is said once and the work goes on."""

    def owners_sandbox(self):
        root = self.sandbox({"a.eml": self.messages["msg-000.eml"], "b.eml": self.messages["msg-005.eml"]})
        src = os.path.join(root, "src")
        os.mkdir(os.path.join(src, "box"))
        shutil.copy(os.path.join(src, "a.eml"), os.path.join(src, "box", "c.eml"))
        owners = {".": (2001, 3001), "a.eml": (2002, 3002), "b.eml": (2003, 3003), "box": (2004, 3004),
                  "box/c.eml": (2005, 3005)}
        for path, (uid, gid) in owners.items():
            os.lchown(os.path.join(src, path), uid, gid)
        return root, owners

    def run_as_root(self, root, *args, env=None, wrapper=()):
        return subprocess.run([*wrapper, *self.command(root, *args)], cwd=root, capture_output=True,
                              env=self.env(root, env), timeout=300)

    def owners_of(self, dest, paths):
        return {p: (os.lstat(os.path.join(dest, p)).st_uid, os.lstat(os.path.join(dest, p)).st_gid) for p in paths}

    def test_owners_kept(self):
        root, owners = self.owners_sandbox()
        result = self.run_as_root(root, "-r", "src", "dest")
        self.assertEqual((result.stdout, result.stderr, result.returncode), (taken_line(2, 1, 0, 0), b"", 0))
        self.assertEqual(self.owners_of(os.path.join(root, "dest"), owners), owners)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(root, "dest", "box", "c.eml")).st_mode), 0o644)

    def test_root_without_cap_chown(self):
        """A uid 0 whose CAP_CHOWN is gone keeps the files its own, and
        says nothing."""
        if shutil.which("setpriv") is None:
            self.skipTest("needs setpriv")
        root, owners = self.owners_sandbox()
        result = self.run_as_root(root, "-r", "src", "dest", wrapper=["setpriv", "--bounding-set=-chown", "--"])
        self.assertEqual((result.stdout, result.stderr, result.returncode), (taken_line(2, 1, 0, 0), b"", 0))
        self.assertEqual(self.owners_of(os.path.join(root, "dest"), owners), {p: (0, 0) for p in owners})

    def test_owner_refused(self):
        """Every fchown refused with EPERM, as NFS with root_squash refuses
        it: each file still published, the refusal said once after the
        summary, status 1."""
        root, owners = self.owners_sandbox()
        log = os.path.join(root, "refused-log")
        env = dict(UTF8, **preloaded(self, "refuse_owner", log))
        result = self.run_as_root(root, "-r", "-v", "src", "dest", env=env)
        self.assertEqual((result.stdout, result.stderr, result.returncode), (
            b"converted: a.eml\ncopied: b.eml\nconverted: box/c.eml\n" + taken_line(2, 1, 0, 0),
            b"tavlo-folder: owners not kept: Operation not permitted\n", 1))
        with open(log) as f:
            self.assertGreaterEqual(len(f.read().splitlines()), len(owners), "the library was in effect")
        self.assertDest(os.path.join(root, "dest"), {"a.eml": self.result_of("msg-000.eml"), "box": None,
                                                     "b.eml": self.result_of("msg-005.eml"),
                                                     "box/c.eml": self.result_of("msg-000.eml")})
        self.assertEqual(self.owners_of(os.path.join(root, "dest"), owners), {p: (0, 0) for p in owners})


if __name__ == "__main__":
    unittest.main()
