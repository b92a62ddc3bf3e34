"""tavlo-folder as one task of many: --shard K/N takes the entries whose
path hashes (64-bit FNV-1a) to K modulo N, every task makes every folder,
and --finish, once after the tasks, gives the folders their attributes and
names the messages missing. N tasks then --finish make exactly the DEST of
one run: run one after another and at once, one killed and run again, two
of the same K at once. No scheduler is needed here: the tasks are started
as a scheduler would start them."""

import os
import random
import re
import shutil
import stat
import subprocess
import time
import unittest

import test_folder
from harness import WINDOWS
from test_folder import Case

SHARE_LINE = re.compile(rb"tavlo-folder: (\d+) converted, (\d+) copied unchanged, (\d+) skipped, "
                        rb"(\d+) failed \((\d+) taken\)\n")
USAGE = (b"usage: tavlo-folder [-nrv] [-j N] [--skip-existing] [--shard K/N] [--] SRC_DIR DEST_DIR\n"
         b"       tavlo-folder [-r] --finish [--] SRC_DIR DEST_DIR\n")
UIDLIST = "mail/dovecot-uidlist"
FOLDERS = (".", "box", "box/inner", "deep", "deep/a", "deep/a/b", "empty", "mail", "mail/cur", "mail/new", "mail/tmp")


def fnv1a(key):
    """The share's hash, written here from its definition alone."""
    h = 0xcbf29ce484222325
    for c in key:
        h = ((h ^ c) * 0x100000001b3) % 2**64
    return h


def key(path):
    """The share's key: the path, but for a message of the Maildir's cur/
    or new/ its Maildir and base name."""
    parts = path.split("/")
    if len(parts) == 3 and parts[0] == "mail" and parts[1] in ("cur", "new"):
        return "mail/" + re.split(r",S=|,W=|:2,", parts[2], maxsplit=1)[0]
    return path


def in_share(name, k, n):
    return fnv1a(key(name).encode()) % n == k


def dest_path(dest, path):
    """Where DEST holds a message of SRC: its own name, or a Maildir
    message under its base name, the sizes in its name DEST's own; None
    where it holds none."""
    if key(path) == path:
        return path if os.path.exists(os.path.join(dest, path)) else None
    for part in ("cur", "new"):
        folder = os.path.join(dest, "mail", part)
        for name in os.listdir(folder) if os.path.isdir(folder) else ():
            if key("mail/%s/%s" % (part, name)) == key(path):
                return "mail/%s/%s" % (part, name)
    return None


def listing_order(src, below=""):
    """The messages below src as the run lists them: each folder's entries
    in byte order, a subfolder's right where it is met; not the Maildir's
    deliveries nor its uidlist."""
    out = []
    for name in sorted(os.listdir(os.path.join(src, below)), key=os.fsencode):
        path = os.path.join(below, name) if below else name
        full = os.path.join(src, path)
        if os.path.isdir(full) and not os.path.islink(full):
            out += listing_order(src, path)
        elif os.path.isfile(full) and not os.path.islink(full) and path != UIDLIST \
                and not path.startswith("mail/tmp/"):
            out.append(path)
    return out


class Shards(Case):
    @classmethod
    def setUpClass(cls):
        if WINDOWS:
            raise unittest.SkipTest("tavlo-folder is POSIX only")
        rng = random.Random(38)
        cls.messages = {"m%03d.eml" % i: test_folder.message(rng, i) for i in range(120)}

    def tree(self):
        """The messages spread over nested folders, a read-only box/ (made
        0700 while filled), an empty folder, a link, and a Maildir with
        sizes in its names, a delivery in tmp/ and a uidlist; every file
        and folder dated, its access time ahead of every read of the
        runs."""
        root = self.sandbox({})
        src = os.path.join(root, "src")
        for folder in FOLDERS[1:]:
            os.makedirs(os.path.join(src, folder), exist_ok=True)
        places = ["", "box", "box/inner", "deep/a/b", "deep"]
        for k, (name, data) in enumerate(sorted(self.messages.items())):
            with open(os.path.join(src, places[k % len(places)], name), "wb") as f:
                f.write(data)
        os.symlink("m000.eml", os.path.join(src, "link"))
        lines = []
        for i in range(12):
            data = self.messages["m%03d.eml" % i]
            name = "17000000%02d.M%dP1.host" % (i, i) + (",S=%d:2,S" % len(data) if i % 2 else "")
            with open(os.path.join(src, "mail", "cur" if i % 3 else "new", name), "wb") as f:
                f.write(data)
            lines.append("%d :%s\n" % (i + 1, name))
        with open(os.path.join(src, "mail", "tmp", "1700000099.M99P1.host"), "wb") as f:
            f.write(b"Subject: still arriving\n")
        with open(os.path.join(src, "mail", "dovecot-uidlist"), "w") as f:
            f.write("3 V1275660208 N13 G3085f01b7f11094c501100008c4a11c1\n" + "".join(lines))
        ahead = (int(time.time()) + 86400) * 10**9
        for k, path in enumerate(sorted(self.paths(src), key=len, reverse=True)):
            os.utime(os.path.join(src, path), ns=(ahead + k, 1_500_000_000_000_000_000 + k * 1_000_001),
                     follow_symlinks=False)
        os.chmod(os.path.join(src, "box"), 0o550)
        return root

    @staticmethod
    def paths(folder):
        return ["."] + test_folder.listing(folder)

    def state(self, dest):
        """DEST path by path: kind, bits, times and owners, all taken before
        anything is read, then each file's bytes."""
        paths = self.paths(dest)
        out = {path: os.lstat(os.path.join(dest, path)) for path in paths}
        out = {path: [stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_atime_ns, st.st_mtime_ns,
                      st.st_uid, st.st_gid] for path, st in out.items()}
        for path in paths:
            if stat.S_ISREG(out[path][0]):
                with open(os.path.join(dest, path), "rb") as f:
                    out[path].append(f.read())
        return out

    def one_run(self, root, *args):
        result = self.run_folder(root, "-r", *args, "src", "clean")
        self.assertEqual((result.stderr, result.returncode), (b"", 0))
        return result

    def counts(self, stdout):
        found = SHARE_LINE.search(stdout)
        self.assertIsNotNone(found, stdout)
        return [int(x) for x in found.groups()]

    def finish(self, root, dest, missing=()):
        """--finish, with the messages it should find missing."""
        result = self.run_folder(root, "-r", "--finish", "src", dest)
        summary = "tavlo-folder: %d folders finished, %d messages missing\n" % (len(FOLDERS), len(missing))
        lines = "".join("missing: %s\n" % name for name in missing)
        self.assertEqual((result.stdout.decode(), result.stderr.decode(), result.returncode),
                         (summary, lines, 1 if missing else 0))

    def shares(self, src, n):
        return [[m for m in listing_order(src) if in_share(m, k, n)] for k in range(n)]

    def test_four_tasks_one_after_another_and_at_once(self):
        root = self.tree()
        src = os.path.join(root, "src")
        clean = self.one_run(root, "-v")
        want = self.state(os.path.join(root, "clean"))
        self.assertEqual(want["box"][1], 0o550)
        total = self.counts(clean.stdout)[4]
        # One after another, each naming its own entries with -v.
        verbose = []
        taken = 0
        for k in range(4):
            result = self.run_folder(root, "-r", "-v", "-j", "2", "--shard", "%d/4" % k, "src", "seq")
            self.assertEqual((result.stderr, result.returncode), (b"", 0))
            lines = result.stdout.decode().splitlines()
            verbose += lines[:-1]
            taken += self.counts(result.stdout)[4]
            for line in lines[:-1]:
                name = line.split(": ")[1]
                self.assertTrue(in_share(name, k, 4), line)
        # The uidlist waits for --finish.
        self.assertEqual(taken, total - 1, "each entry taken by one task")
        self.assertEqual(sorted(verbose + ["converted: " + UIDLIST]), sorted(clean.stdout.decode().splitlines()[:-1]))
        # Until --finish every folder stays open to the tasks.
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(root, "seq", "box")).st_mode), 0o700)
        self.finish(root, "seq")
        self.assertEqual(self.state(os.path.join(root, "seq")), want)
        # At once, as a job array starts them.
        self.owned(root)
        procs = [subprocess.Popen(self.command(root, "-r", "-j", "2", "--shard", "%d/4" % k, "src", "par"),
                                  cwd=root, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env(root),
                                  preexec_fn=self.setup_fn()) for k in range(4)]
        taken = 0
        for proc in procs:
            stdout, stderr = proc.communicate(timeout=300)
            self.assertEqual((stderr, proc.returncode), (b"", 0))
            taken += self.counts(stdout)[4]
        self.assertEqual(taken, total - 1)
        self.finish(root, "par")
        self.assertEqual(self.state(os.path.join(root, "par")), want)

    def test_killed_task_run_again_with_skip_existing(self):
        """Killed once its first file is in DEST: DEST holds whole files
        only, and the same task with --skip-existing finishes its share."""
        root = self.tree()
        src = os.path.join(root, "src")
        self.one_run(root)
        want = self.state(os.path.join(root, "clean"))
        dest = os.path.join(root, "dest")
        for k in (0, 2, 3):
            result = self.run_folder(root, "-r", "-j", "2", "--skip-existing", "--shard", "%d/4" % k, "src", "dest")
            self.assertEqual((result.stderr, result.returncode), (b"", 0))
        share = self.shares(src, 4)[1]
        proc, _ = self.start_slow(root, "-r", "-j", "2", "--skip-existing", "--shard", "1/4", "src", "dest")
        deadline = time.monotonic() + 60
        while not any(dest_path(dest, m) for m in share) and time.monotonic() < deadline:
            time.sleep(0.005)
        self.kill(proc)
        done = [dest_path(dest, m) for m in share if dest_path(dest, m)]
        self.assertGreater(len(done), 0)
        self.assertLess(len(done), len(share), "killed before its share was done")
        for name in done:
            with open(os.path.join(dest, name), "rb") as f:
                self.assertEqual(f.read(), want[name][-1], name)
        result = self.run_folder(root, "-r", "-j", "2", "--skip-existing", "--shard", "1/4", "src", "dest")
        self.assertEqual((result.stderr, result.returncode), (b"", 0))
        converted, copied, skipped, failed, _ = self.counts(result.stdout)
        self.assertGreaterEqual(skipped, len(done))
        self.assertEqual(converted + copied, len(share) - len(done))
        self.finish(root, "dest")
        self.assertEqual(self.state(dest), want)

    def test_two_tasks_of_the_same_share_at_once(self):
        """A scheduler's retry while the first try still runs: each name is
        published once, and the other try counts it skipped."""
        root = self.tree()
        src = os.path.join(root, "src")
        self.one_run(root)
        want = self.state(os.path.join(root, "clean"))
        share = self.shares(src, 4)[2]
        procs = [self.start_slow(root, "-r", "-j", "2", "--skip-existing", "--shard", "2/4", "src", "dest")[0]
                 for _ in range(2)]
        published = 0
        for proc in procs:
            stdout, stderr = proc.communicate(timeout=300)
            self.assertEqual((stderr, proc.returncode), (b"", 0))
            converted, copied, skipped, failed, taken = self.counts(stdout)
            self.assertEqual(failed, 0)
            published += converted + copied
        self.assertEqual(published, len(share), "each message of the share published once")
        for k in (0, 1, 3):
            result = self.run_folder(root, "-r", "--shard", "%d/4" % k, "src", "dest")
            self.assertEqual((result.stderr, result.returncode), (b"", 0))
        self.finish(root, "dest")
        self.assertEqual(self.state(os.path.join(root, "dest")), want)

    def test_finish_names_what_is_missing(self):
        root = self.tree()
        src = os.path.join(root, "src")
        self.one_run(root)
        want = self.state(os.path.join(root, "clean"))
        for k in (0, 1, 2):
            result = self.run_folder(root, "-r", "--shard", "%d/4" % k, "src", "dest")
            self.assertEqual((result.stderr, result.returncode), (b"", 0))
        self.finish(root, "dest", missing=self.shares(src, 4)[3])
        # The last task, after all, finds the folders finished: it opens
        # them to their owner again, until --finish runs once more.
        result = self.run_folder(root, "-r", "--shard", "3/4", "src", "dest")
        self.assertEqual((result.stderr, result.returncode), (b"", 0))
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(root, "dest", "box")).st_mode), 0o750)
        self.finish(root, "dest")
        self.assertEqual(self.state(os.path.join(root, "dest")), want)
        # A folder gone from DEST: it and those below it are not finished,
        # and each message in them is missing.
        shutil.rmtree(os.path.join(root, "clean", "deep", "a"))
        result = self.run_folder(root, "-r", "--finish", "src", "clean")
        below = [m for m in listing_order(src) if m.startswith("deep/a/")]
        self.assertEqual((result.stdout.decode(), result.stderr.decode(), result.returncode),
                         ("tavlo-folder: %d folders finished, %d messages missing\n" % (len(FOLDERS) - 2, len(below)),
                          "".join("missing: %s\n" % m for m in below), 1))

    def test_refusals(self):
        root = self.tree()
        os.mkdir(os.path.join(root, "dest"))
        rows = [
            ("K not below N", ["--shard", "4/4"], b"K/N must be whole numbers, K below N, N from 1 to 65536"),
            ("N too large", ["--shard=0/65537"], b"K/N must be whole numbers, K below N, N from 1 to 65536"),
            ("a sign", ["--shard", "+1/4"], b"K/N must be whole numbers, K below N, N from 1 to 65536"),
            ("no value", ["--shard="], b"option --shard needs a value"),
            ("no value at the end", ["src", "dest", "--shard"], b"two folders are needed"),
            ("finish with a share", ["--finish", "--shard", "0/2"], b"--finish cannot be given with --shard"),
            ("finish as a dry run", ["-n", "--finish"], b"--finish cannot be given with -n"),
        ]
        for name, args, why in rows:
            with self.subTest(name):
                result = self.run_folder(root, *args, *(["src", "dest"] if "src" not in args else []))
                self.assertEqual((result.stdout, result.stderr, result.returncode),
                                 (b"", b"tavlo-folder: " + why + b"\n" + USAGE, 2))
        result = self.run_folder(root, "--finish", "src", "nowhere")
        self.assertEqual((result.stdout, result.stderr, result.returncode),
                         (b"", b"tavlo-folder: nowhere: No such file or directory\n" + USAGE, 2))
        self.assertFalse(os.path.exists(os.path.join(root, "nowhere")), "--finish makes nothing")
        with open(os.path.join(root, "file"), "wb"):
            pass
        result = self.run_folder(root, "--finish", "src", "file")
        self.assertEqual((result.stdout, result.stderr, result.returncode),
                         (b"", b"tavlo-folder: file: Not a directory\n" + USAGE, 2))

    def test_dry_run_lists_the_share_only(self):
        """Each task's dry run lists its own entries, the link and the
        folder failures included; SRC's trailing slashes change nothing;
        and the listing looks only at the task's own share."""
        root = self.tree()
        os.makedirs(os.path.join(root, "dest", "deep"))
        with open(os.path.join(root, "dest", "deep", "a"), "wb"):
            pass
        whole = self.run_folder(root, "-n", "-r", "src", "dest")
        self.assertEqual(whole.returncode, 1)
        self.assertIn(b"fail: deep/a: cannot make folder: Not a directory\n", whole.stdout)
        lines = []
        for k in range(4):
            result = self.run_folder(root, "-n", "-r", "--shard", "%d/4" % k, "src/", "dest")
            again = self.run_folder(root, "-n", "-r", "--shard", "%d/4" % k, "src", "dest")
            self.assertEqual(result.stdout, again.stdout)
            for line in result.stdout.decode().splitlines():
                self.assertTrue(in_share(line.split(": ")[1], k, 4), line)
            self.assertEqual(result.returncode, 1 if b"fail: " in result.stdout else 0)
            lines += result.stdout.decode().splitlines()
        self.assertEqual(sorted(lines + ["convert: " + UIDLIST]), sorted(whole.stdout.decode().splitlines()))
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed: the stats of the listing not counted")
        src = os.path.join(root, "src")
        for k in range(4):
            log = os.path.join(root, "strace-%d" % k)
            result = subprocess.run(["strace", "-f", "-qq", "-e", "trace=%%stat", "-o", log,
                                     *self.command(root, "-n", "-r", "--shard", "%d/4" % k, "src", "nowhere")],
                                    cwd=root, capture_output=True, env=self.env(root))
            if result.returncode != 0 and b"ptrace" in result.stderr:
                self.skipTest("strace cannot trace here: " + result.stderr.decode())
            with open(log) as f:
                statted = set(re.findall(r'"([^"]*\.eml)"', f.read()))
            names = {os.path.basename(m) for m in self.shares(src, 4)[k] if m.endswith(".eml")}
            self.assertEqual(statted, names, "only the task's own messages are stat'ed")


if __name__ == "__main__":
    unittest.main()
