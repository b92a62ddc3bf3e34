"""tavlo-folder over a folder of 200 messages made with Python's email
package: every file of the destination is what a single run of tavlo makes
of it, or the message itself where there is nothing to join; the summary
names each failure with the tool's message in the locale; the workers'
private copies of tavlo and their folders are gone afterwards, also after
Ctrl-C."""

import email.message
import email.policy
import os
import pty
import random
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import types
import unittest

from harness import EXE_NAME, NOTHING_TO_JOIN, TAVLO, WINDOWS, Sandbox, TavloCase

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "contrib", "tavlo-folder")
UTF8 = {"LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}
# Who runs the script: as root every file can be read, so the run is made
# as nobody, for whom a file of mode 0 cannot.
NOBODY = 65534
WORDS = ["日本語の本文です", "café", "naïve", "straße", "mail", "archive", "=", "text", "quoted", "line"]
EXISTING = "msg-007.eml"
LOCKED = "msg-123.eml"


def shells():
    """The POSIX shells here to run the script with."""
    found = [s for s in ("dash", "bash") if shutil.which(s)]
    return found or ["sh"]


def read_pids(path):
    """The process ids the stand-in for tavlo wrote, one a line."""
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return f.read().split()


def text(rng, words):
    return " ".join(rng.choice(WORDS) for _ in range(words)) + "\n"


def message(rng, index):
    """A message as a mail program writes it: most have a quoted-printable
    text part (some with an attachment), every tenth has none."""
    msg = email.message.EmailMessage(policy=email.policy.SMTP if index % 3 == 0 else email.policy.default)
    msg["From"] = "sender%d@example.org" % index
    msg["To"] = "archive@example.org"
    msg["Subject"] = "message %d" % index
    if index % 10 == 5:
        if index % 20 == 5:
            msg.set_content("plain ASCII text, nothing to decode\n" * rng.randint(1, 5), cte="7bit")
        else:
            msg.set_content(rng.randbytes(300), maintype="application", subtype="octet-stream")
    else:
        msg.set_content(text(rng, rng.randint(3, 120)), cte="quoted-printable")
        if index % 4 == 1:
            msg.add_attachment(rng.randbytes(500), maintype="application", subtype="octet-stream",
                               filename="data%d.bin" % index)
    return msg.as_bytes()


class Folder(TavloCase):
    @classmethod
    def setUpClass(cls):
        if WINDOWS:
            raise unittest.SkipTest("tavlo-folder is a POSIX shell script")
        if shutil.which("iconv") is None:
            raise unittest.SkipTest("iconv is not installed")
        rng = random.Random(14)
        cls.messages = {"msg-%03d.eml" % i: message(rng, i) for i in range(200)}
        # What one run of tavlo makes of each message, or None where there
        # is nothing to join.
        box = Sandbox(types.SimpleNamespace(addCleanup=cls.addClassCleanup))
        cls.expected = {}
        for name, data in cls.messages.items():
            box.write("in.eml", data)
            result = box.run("in.eml", "out.eml")
            if result.status == 0:
                cls.expected[name] = box.read("out.eml")
                os.remove(box.path("out.eml"))
            else:
                assert result.stdout.endswith(NOTHING_TO_JOIN), name
                assert b"quoted-printable" not in data, name
                cls.expected[name] = None

    def sandbox(self, messages):
        """A folder holding bin/ (the script and tavlo), src/ with the
        messages, dest/ and tmp/, the TMPDIR of the runs."""
        root = os.path.realpath(tempfile.mkdtemp(prefix="tavlo-folder-"))
        self.addCleanup(shutil.rmtree, root, True)
        for sub in ("bin", "src", "dest", "tmp"):
            os.mkdir(os.path.join(root, sub))
        shutil.copy2(SCRIPT, os.path.join(root, "bin", "tavlo-folder"))
        shutil.copy2(TAVLO, os.path.join(root, "bin", "tavlo"))
        for name, data in messages.items():
            with open(os.path.join(root, "src", name), "wb") as f:
                f.write(data)
        return root

    def run_script(self, root, *args, env=None, shell="sh"):
        as_nobody = os.geteuid() == 0
        if as_nobody:
            for folder, dirs, files in os.walk(root):
                for entry in dirs + files:
                    os.lchown(os.path.join(folder, entry), NOBODY, NOBODY)
            os.chown(root, NOBODY, NOBODY)

        def drop():
            if as_nobody:
                os.setgroups([])
                os.setgid(NOBODY)
                os.setuid(NOBODY)
        full_env = dict(os.environ, TMPDIR=os.path.join(root, "tmp"), **(env or UTF8))
        return subprocess.run([shell, os.path.join(root, "bin", "tavlo-folder"), *args], cwd=root,
                              capture_output=True, env=full_env, preexec_fn=drop, timeout=300)

    def assertCleanedUp(self, root):
        self.assertEqual(os.listdir(os.path.join(root, "tmp")), [], "the workers' folders are removed")
        self.assertEqual(sorted(os.listdir(os.path.join(root, "bin"))), ["tavlo", "tavlo-folder"],
                         "only private copies of tavlo were run")

    def test_folder_of_200_messages(self):
        converted = [n for n, out in self.expected.items() if out is not None and n not in (EXISTING, LOCKED)]
        copied = [n for n, out in self.expected.items() if out is None]
        self.assertIsNotNone(self.expected[EXISTING])
        self.assertIsNotNone(self.expected[LOCKED])
        summary = ("tavlo-folder: %d converted, %d copied unchanged, 2 failed\n" % (len(converted), len(copied)) +
                   "failed: %s: dest/%sは既に存在します.\n" % (EXISTING, EXISTING) +
                   "failed: %s: TAVLO <INPUT> [<OUTPUT>]\n" % LOCKED)
        for shell in shells():
            for jobs in ([], ["-j", "3"]):
                with self.subTest(shell=shell, jobs=jobs):
                    root = self.sandbox(self.messages)
                    dest = os.path.join(root, "dest")
                    with open(os.path.join(dest, EXISTING), "wb") as f:
                        f.write(b"an older file")
                    os.chmod(os.path.join(root, "src", LOCKED), 0)
                    result = self.run_script(root, *jobs, "src", "dest", shell=shell)
                    self.assertEqual((result.stdout.decode(), result.stderr, result.returncode), (summary, b"", 1))
                    self.assertEqual(sorted(os.listdir(dest)), sorted(converted + copied + [EXISTING]))
                    for name in converted:
                        with open(os.path.join(dest, name), "rb") as f:
                            self.assertEqual(f.read(), self.expected[name], name)
                    for name in copied:
                        with open(os.path.join(dest, name), "rb") as f:
                            self.assertEqual(f.read(), self.messages[name], name)
                    with open(os.path.join(dest, EXISTING), "rb") as f:
                        self.assertEqual(f.read(), b"an older file")
                    self.assertCleanedUp(root)

    def test_status_0_when_nothing_failed(self):
        names = ["msg-000.eml", "msg-005.eml", ".hidden.eml"]
        messages = {n: self.messages.get(n, self.messages["msg-001.eml"]) for n in names}
        root = self.sandbox(messages)
        result = self.run_script(root, "-j", "8", "src/", "new/dest")
        self.assertEqual((result.stdout, result.stderr, result.returncode),
                         (b"tavlo-folder: 2 converted, 1 copied unchanged, 0 failed\n", b"", 0))
        self.assertEqual(sorted(os.listdir(os.path.join(root, "new", "dest"))), sorted(names))
        self.assertCleanedUp(root)

    def test_progress_line_on_a_terminal(self):
        root = self.sandbox({n: self.messages[n] for n in ("msg-000.eml", "msg-001.eml", "msg-005.eml")})
        try:
            main, side = pty.openpty()
        except OSError as e:  # a container without /dev/pts
            self.skipTest("no terminal can be opened here: %s" % e)
        self.addCleanup(os.close, main)
        with subprocess.Popen(["sh", os.path.join(root, "bin", "tavlo-folder"), "-j", "1", "src", "dest"], cwd=root,
                              env=dict(os.environ, TMPDIR=os.path.join(root, "tmp"), **UTF8), stdout=side) as proc:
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
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(shown.replace(b"\r\n", b"\n"),
                         b"\rtavlo-folder: 1 of 3 done\rtavlo-folder: 2 of 3 done\rtavlo-folder: 3 of 3 done\n"
                         b"tavlo-folder: 2 converted, 1 copied unchanged, 0 failed\n")

    def test_message_where_the_locale_cannot_show_it(self):
        root = self.sandbox({"a.eml": self.messages["msg-000.eml"]})
        with open(os.path.join(root, "dest", "a.eml"), "wb") as f:
            f.write(b"taken")
        result = self.run_script(root, "src", "dest", env={"LANG": "C", "LC_ALL": "C"})
        self.assertEqual(result.stdout, b"tavlo-folder: 0 converted, 0 copied unchanged, 1 failed\n"
                                        b"failed: a.eml: dest/a.eml" + b"?" * 16 + b".\n")
        self.assertEqual(result.returncode, 1)

    def test_usage_errors(self):
        root = self.sandbox({"a.eml": self.messages["msg-000.eml"]})
        with open(os.path.join(root, "file"), "wb"):
            pass
        cases = [
            ("no folders", []),
            ("one folder", ["src"]),
            ("three folders", ["src", "dest", "more"]),
            ("-j 0", ["-j", "0", "src", "dest"]),
            ("-j not a number", ["-j", "x", "src", "dest"]),
            ("unknown option", ["-k", "src", "dest"]),
            ("missing source", ["nowhere", "dest"]),
            ("destination is a file", ["src", "file"]),
        ]
        for name, args in cases:
            with self.subTest(name):
                result = self.run_script(root, *args)
                self.assertEqual((result.stdout, result.returncode), (b"", 2))
                self.assertIn(b"usage: tavlo-folder [-j N] SRC_DIR DEST_DIR", result.stderr)
        self.assertEqual(os.listdir(os.path.join(root, "dest")), [])

    def test_stopped_by_a_signal(self):
        """A stand-in for tavlo that waits, so the run can be caught with
        every worker busy."""
        cases = [("Ctrl-C", signal.SIGINT, True), ("SIGTERM", signal.SIGTERM, False),
                 ("SIGHUP", signal.SIGHUP, False)]
        for name, sig, whole_group in cases:
            with self.subTest(name):
                root = self.sandbox({"m%d.eml" % i: b"m\n" for i in range(6)})
                pids = os.path.join(root, "pids")
                with open(os.path.join(root, "bin", "tavlo"), "w") as f:
                    f.write('#!/bin/sh\necho $$ >>"%s"\nexec sleep 60\n' % pids)
                proc = subprocess.Popen(["sh", os.path.join(root, "bin", "tavlo-folder"), "-j", "3", "src", "dest"],
                                        cwd=root, env=dict(os.environ, TMPDIR=os.path.join(root, "tmp")),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
                deadline = time.monotonic() + 30
                while len(read_pids(pids)) < 3:
                    self.assertLess(time.monotonic(), deadline, "three workers started")
                    time.sleep(0.02)
                if whole_group:
                    os.killpg(proc.pid, sig)
                else:
                    proc.send_signal(sig)
                stdout, stderr = proc.communicate(timeout=30)
                self.assertEqual((proc.returncode, stderr), (-sig, b""), "ends by the same signal")
                self.assertEqual(os.listdir(os.path.join(root, "tmp")), [], "the workers' folders are removed")
                for pid in read_pids(pids):
                    self.assertFalse(os.path.exists("/proc/" + pid), "the runs of tavlo are stopped")

    def test_script_is_posix_sh(self):
        checks = [["sh", "-n", SCRIPT]] + [[s, "-n", SCRIPT] for s in ("dash", "posh") if shutil.which(s)]
        if shutil.which("checkbashisms"):
            checks.append(["checkbashisms", SCRIPT])
        if shutil.which("shellcheck"):
            checks.append(["shellcheck", "-s", "sh", SCRIPT])
        for command in checks:
            with self.subTest(command[0]):
                result = subprocess.run(command, capture_output=True, timeout=60)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
        self.assertTrue(os.stat(SCRIPT).st_mode & stat.S_IXUSR, "the script is executable")


if __name__ == "__main__":
    unittest.main()
