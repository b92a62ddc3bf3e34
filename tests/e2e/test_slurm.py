"""tavlo-folder as the tasks of a Slurm job array, on a one-machine cluster
started for these tests from Debian's slurm-wlm and munge: munged,
slurmctld and slurmd with a key, a configuration, ports, state and spool of
their own in the test's folder. Four tasks, each with --shard K/4, then
--finish, make exactly the DEST of one run; so do they when one task is
cancelled in the middle and submitted again.

It needs root (the daemons run as root) and the packages. Where either is
missing it skips, saying why; with CI=true in the environment a skip is a
failure, since CI installs them and runs as root."""

import os
import random
import re
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
import unittest

from harness import EMULATOR, TAVLO, WINDOWS, TavloCase
from test_folder import message

# Absolute: the tasks run in a folder of their own.
FOLDER = os.path.abspath(os.environ.get("TAVLO_FOLDER", os.path.join(os.path.dirname(TAVLO), "folder", "tavlo-folder")))
SLOW_READ = os.environ.get("TAVLO_PRELOAD_SLOW_READ") and os.path.abspath(os.environ["TAVLO_PRELOAD_SLOW_READ"])
# A sanitized run wants its run-time first among the libraries; the
# preloaded one is not instrumented and only passes calls on.
ASAN_PRELOAD = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
IN_CI = os.environ.get("CI") == "true"
PROGRAMS = ["munged", "slurmctld", "slurmd", "sbatch", "scancel", "squeue", "sinfo"]
# The daemons are in sbin, which a PATH may leave out.
PATH = os.pathsep.join([os.environ.get("PATH", os.defpath), "/usr/sbin", "/sbin"])
# The time the cluster has to come up, and each daemon to end.
UP_WITHIN = 60
END_WITHIN = 10
TASKS = 4
MESSAGES = 2000
# SRC's folders below its top; the messages go round all but the empty
# one, and ro/ is made read-only once filled.
FOLDERS = ["%d/%02d" % (year, month) for year in (2023, 2024) for month in range(1, 13)] + \
    ["lists/dev/archive", "lists/users", "ro", "empty"]
SUMMARY = re.compile(r"^tavlo-folder: (\d+) converted, (\d+) copied unchanged, (\d+) skipped, (\d+) failed "
                     r"\((\d+) taken\)\n$")


def fnv1a(data):
    """64-bit FNV-1a, the hash that picks an entry's shard."""
    h = 0xcbf29ce484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001b3) & 0xffffffffffffffff
    return h


def shares(names):
    """The paths below SRC each task takes, by task."""
    out = [set() for _ in range(TASKS)]
    for name in names:
        out[fnv1a(os.fsencode(name)) % TASKS].add(name)
    return out


def listing(folder):
    out = []
    for top, dirs, files in os.walk(folder):
        out += [os.path.relpath(os.path.join(top, n), folder) for n in dirs + files]
    return sorted(out)


def read(folder, path):
    with open(os.path.join(folder, path), "rb") as f:
        return f.read()


def tail(path, lines=30):
    try:
        with open(path, "rb") as f:
            return b"".join(f.readlines()[-lines:]).decode(errors="replace")
    except OSError as e:
        return "(cannot read it: %s)" % e


def free_ports(count):
    """TCP ports nothing listens on now, all different, for the daemons to
    take."""
    held = [socket.socket() for _ in range(count)]
    try:
        for s in held:
            s.bind(("", 0))
        return [s.getsockname()[1] for s in held]
    finally:
        for s in held:
            s.close()


def gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


class Cluster:
    """munged, slurmctld and slurmd of this machine, everything of theirs in
    folder. start() raises AssertionError naming the log of the daemon that
    did not come up; stop() ends each daemon it started by its process id,
    whatever state the rest is in."""

    def __init__(self, folder):
        self.folder = folder
        self.munge = os.path.join(folder, "munge")
        self.munged_log = os.path.join(self.munge, "munged.log")
        self.munged_pid = None
        self.daemons = []  # (name, Popen, log), in the order started
        self.conf = os.path.join(folder, "slurm.conf")
        # Nothing of a Slurm job this may run inside leaks into ours.
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("SLURM_")}
        self.env.update(SLURM_CONF=self.conf, PATH=PATH)

    def start(self):
        self._start_munged()
        self._write_conf()
        for name in ("slurmctld", "slurmd"):
            log = os.path.join(self.folder, name + ".log")
            args = [name, "-D"] + (["-N", self.node] if name == "slurmd" else [])
            with open(log, "wb") as out:
                proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                        env=self.env)
            self.daemons.append((name, proc, log))
        self._wait_up()

    def _start_munged(self):
        """munged with a key made here: 0600 in a 0700 folder; its socket,
        pid, log and seed files in a folder that every job may enter."""
        keys = os.path.join(self.folder, "munge-key")
        os.mkdir(keys, 0o700)
        os.mkdir(self.munge, 0o755)
        key = os.path.join(keys, "munge.key")
        fd = os.open(key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(os.urandom(1024))
        self.socket = os.path.join(self.munge, "munge.socket")
        pid_file = os.path.join(self.munge, "munged.pid")
        # It forks and returns once its socket is made; the daemon is known
        # by its pid file from then on.
        done = subprocess.run(["munged", "--key-file=" + key, "--socket=" + self.socket, "--pid-file=" + pid_file,
                               "--log-file=" + self.munged_log, "--seed-file=" + os.path.join(self.munge, "munged.seed")],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=UP_WITHIN)
        if os.path.exists(pid_file):
            with open(pid_file) as f:
                self.munged_pid = int(f.read().split()[0])
        if done.returncode != 0 or self.munged_pid is None:
            raise AssertionError("munged did not start (status %d): %s\nits log, %s:\n%s" % (
                done.returncode, done.stderr.decode(errors="replace").strip(), self.munged_log, tail(self.munged_log)))

    def _write_conf(self):
        """A controller and a node on this machine under its short name at
        127.0.0.1, the node as slurmd -C finds it; no cgroups, no
        accounting; the tasks share the node by its cores."""
        self.node = socket.gethostname().split(".")[0]
        found = subprocess.run(["slurmd", "-C"], capture_output=True, text=True, env=self.env, timeout=UP_WITHIN)
        hardware = [field for field in found.stdout.splitlines()[0].split() if not field.startswith("NodeName=")] \
            if found.returncode == 0 and found.stdout else []
        if not hardware:
            raise AssertionError("slurmd -C gave no node (status %d): %s" % (found.returncode, found.stderr))
        for name in ("state", "spool", "jobs", "tmp"):
            os.mkdir(os.path.join(self.folder, name))
        controller, node = free_ports(2)
        settings = [
            "ClusterName=tavlo",
            "SlurmctldHost=%s(127.0.0.1)" % self.node,
            "SlurmctldPort=%d" % controller,
            "SlurmdPort=%d" % node,
            "AuthType=auth/munge",
            "CredType=cred/munge",
            "AuthInfo=socket=" + self.socket,
            "SlurmUser=root",
            "SlurmdUser=root",
            "StateSaveLocation=" + os.path.join(self.folder, "state"),
            "SlurmdSpoolDir=" + os.path.join(self.folder, "spool"),
            "SlurmctldPidFile=" + os.path.join(self.folder, "slurmctld.pid"),
            "SlurmdPidFile=" + os.path.join(self.folder, "slurmd.pid"),
            "ProctrackType=proctrack/linuxproc",
            "TaskPlugin=task/none",
            "JobAcctGatherType=jobacct_gather/none",
            "AccountingStorageType=accounting_storage/none",
            "JobCompType=jobcomp/none",
            "SelectType=select/cons_tres",
            "SelectTypeParameters=CR_Core",
            "MpiDefault=none",
            "ReturnToService=2",
            "NodeName=%s NodeAddr=127.0.0.1 %s State=UNKNOWN" % (self.node, " ".join(hardware)),
            "PartitionName=tavlo Nodes=%s Default=YES MaxTime=INFINITE State=UP" % self.node,
        ]
        with open(self.conf, "w") as f:
            f.write("\n".join(settings) + "\n")

    def _wait_up(self):
        """Until the node is idle: slurmctld answering and slurmd
        registered with it."""
        deadline = time.monotonic() + UP_WITHIN
        answered = None
        while time.monotonic() < deadline:
            for name, proc, log in self.daemons:
                if proc.poll() is not None:
                    raise AssertionError("%s ended with status %d; its log, %s:\n%s" % (
                        name, proc.returncode, log, tail(log)))
            state = self.command("sinfo", "-h", "-N", "-o", "%T", check=False, timeout=10)
            if state.returncode == 0:
                answered = state.stdout.strip()
                if answered == "idle":
                    return
            time.sleep(0.2)
        name, _, log = self.daemons[0 if answered is None else 1]
        raise AssertionError("the cluster did not come up within %d s (%s); the log of %s, %s:\n%s" % (
            UP_WITHIN, "slurmctld does not answer" if answered is None else "the node is %r, not idle" % answered,
            name, log, tail(log)))

    def command(self, *args, check=True, timeout=60, env=None, **kw):
        done = subprocess.run(args, capture_output=True, text=True, env=env or self.env, timeout=timeout,
                              cwd=self.folder, **kw)
        if check and done.returncode != 0:
            raise AssertionError("%s: status %d: %s" % (" ".join(args), done.returncode, done.stderr))
        return done

    def stop(self):
        """Cancels what is left of the jobs, so that no job step outlives
        its node, then ends slurmd, slurmctld and munged, each by its id."""
        try:
            if self.daemons and all(proc.poll() is None for _, proc, _ in self.daemons):
                self._cancel_all()
        finally:
            for _, proc, _ in reversed(self.daemons):
                self._end_child(proc)
            if self.munged_pid is not None:
                self._end_pid(self.munged_pid)

    def _cancel_all(self):
        left = self.command("squeue", "-h", "-o", "%A", check=False, timeout=10).stdout.split()
        if left:
            self.command("scancel", *left, check=False, timeout=10)
        deadline = time.monotonic() + 30
        while left and time.monotonic() < deadline:
            time.sleep(0.2)
            left = self.command("squeue", "-h", "-o", "%A", check=False, timeout=10).stdout.split()

    @staticmethod
    def _end_child(proc):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(END_WITHIN)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    @staticmethod
    def _end_pid(pid):
        """munged is no child of ours: it forked away, so it is waited for
        by looking."""
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + END_WITHIN
        while not gone(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        if not gone(pid):
            os.kill(pid, signal.SIGKILL)


def cannot_run(reason):
    """Skips the tests; under CI, where everything is installed and the
    tests run as root, fails them instead."""
    if IN_CI:
        raise AssertionError("CI=true, yet the Slurm tests cannot run: " + reason)
    raise unittest.SkipTest(reason)


class Slurm(TavloCase):
    @classmethod
    def setUpClass(cls):
        if WINDOWS or EMULATOR:
            cannot_run("tavlo-folder is POSIX only")
        if os.geteuid() != 0:
            cannot_run("needs root to run the Slurm daemons")
        missing = [p for p in PROGRAMS if shutil.which(p, path=PATH) is None]
        if missing:
            cannot_run("needs Debian's slurm-wlm and munge (%s not found)" % ", ".join(missing))
        cls.root = os.path.realpath(tempfile.mkdtemp(prefix="tavlo-slurm-"))
        cls.addClassCleanup(cls.remove, cls.root)
        # munged wants every folder above its socket open to all.
        os.chmod(cls.root, 0o755)
        cls.cluster = Cluster(os.path.join(cls.root, "cluster"))
        os.mkdir(cls.cluster.folder, 0o755)
        cls.addClassCleanup(cls.cluster.stop)
        cls.cluster.start()
        cls.src = os.path.join(cls.root, "src")
        cls.make_src(cls.src)
        cls.names = listing(cls.src)
        cls.messages = [n for n in cls.names if os.path.isfile(os.path.join(cls.src, n))]
        cls.folders = ["."] + [n for n in cls.names if os.path.isdir(os.path.join(cls.src, n))]
        cls.shares = shares(cls.messages)
        cls.single = os.path.join(cls.root, "single")
        done = subprocess.run([FOLDER, "-r", cls.src, cls.single], capture_output=True, env=cls.run_env(), timeout=120)
        if (done.stderr, done.returncode) != (b"", 0):
            raise AssertionError("the single run failed (status %d): %s" % (done.returncode, done.stderr))

    @staticmethod
    def remove(root):
        for top, dirs, _ in os.walk(root):
            for d in dirs:
                os.chmod(os.path.join(top, d), 0o755)
        shutil.rmtree(root, ignore_errors=True)

    @classmethod
    def make_src(cls, src):
        """MESSAGES messages over nested folders, of mixed modes; every file
        and folder dated, its access time a day ahead so that no read of the
        runs moves it."""
        rng = random.Random(38)
        holders = [""] + [f for f in FOLDERS if f != "empty"]
        for folder in FOLDERS:
            os.makedirs(os.path.join(src, folder))
        for i in range(MESSAGES):
            path = os.path.join(src, holders[i % len(holders)], "msg-%04d.eml" % i)
            with open(path, "wb") as f:
                f.write(message(rng, i))
            os.chmod(path, (0o644, 0o600, 0o640)[i % 3])
        ahead = (int(time.time()) + 86400) * 10**9
        for k, path in enumerate(sorted(["."] + listing(src), key=len, reverse=True)):
            os.utime(os.path.join(src, path), ns=(ahead + k, 1_500_000_000_000_000_000 + k * 1_000_001))
        os.chmod(os.path.join(src, "ro"), 0o550)

    @classmethod
    def run_env(cls):
        env = dict(cls.cluster.env, TMPDIR=os.path.join(cls.cluster.folder, "tmp"), LANG="C.UTF-8", LC_ALL="C.UTF-8")
        env["ASAN_OPTIONS"] = ASAN_PRELOAD
        return env

    def script(self, dest):
        """The batch script of one task: N is fixed in it, since an element
        submitted again alone sees SLURM_ARRAY_TASK_COUNT=1. The element
        named by TAVLO_SLOW_TASK runs with every read slowed down."""
        path = os.path.join(self.root, os.path.basename(dest) + ".sh")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n"
                    'if [ "$SLURM_ARRAY_TASK_ID" = "${TAVLO_SLOW_TASK-}" ]; then\n'
                    '\texport LD_PRELOAD="$TAVLO_SLOW_PRELOAD"\n'
                    "fi\n"
                    "exec %s -r -j 2 --skip-existing --shard $SLURM_ARRAY_TASK_ID/%d %s %s\n" % (
                        shlex.quote(FOLDER), TASKS, shlex.quote(self.src), shlex.quote(dest)))
        os.chmod(path, 0o755)
        return path

    def sbatch(self, script, array, env=None, wait=True):
        """sbatch --wait of script as the array given; each element's output
        in jobs/JOB_ELEMENT.out."""
        args = ["sbatch", "--wait", "--parsable", "--array=" + array, "--chdir=" + self.root,
                "--output=" + os.path.join(self.cluster.folder, "jobs", "%A_%a.out"), script]
        if wait:
            return self.cluster.command(*args, check=False, timeout=120, env=env or self.run_env())
        return subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=env or self.run_env(), cwd=self.cluster.folder)

    def task_output(self, job, element):
        try:
            with open(os.path.join(self.cluster.folder, "jobs", "%s_%d.out" % (job, element))) as f:
                return f.read()
        except OSError as e:
            return "(no output of %s_%d: %s)\n" % (job, element, e)

    def finish(self, dest):
        done = subprocess.run([FOLDER, "-r", "--finish", self.src, dest], capture_output=True, text=True,
                              env=self.run_env(), timeout=120)
        self.assertEqual((done.stdout, done.stderr, done.returncode),
                         ("tavlo-folder: %d folders finished, 0 messages missing\n" % len(self.folders), "", 0))

    def attributes(self, dest):
        """DEST path by path: each one's kind, bits, owners and times."""
        out = {}
        for path in ["."] + self.names:
            st = os.lstat(os.path.join(dest, path))
            out[path] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid,
                         st.st_atime_ns, st.st_mtime_ns)
        return out

    def assertSameAsSingle(self, dest):
        """Names, then every path's attributes (taken before any file is
        read), then every file's bytes as the single run's DEST has them;
        a failure names only the paths that differ."""
        self.assertEqual(listing(dest), self.names, "the sources' names, nothing else")
        actual, expected = self.attributes(dest), self.attributes(self.single)
        self.assertEqual([(p, actual[p], expected[p]) for p in expected if actual[p] != expected[p]], [],
                         "(path, attributes, those of the single run)")
        self.assertEqual([p for p in self.messages if read(dest, p) != read(self.single, p)], [],
                         "files whose bytes differ")

    def assertWholeFiles(self, dest):
        """Every file a task left in DEST holds what the single run wrote;
        nothing else is there."""
        present = []
        for path in listing(dest):
            self.assertIn(path, self.names, "nothing but the sources' names")
            if os.path.isfile(os.path.join(dest, path)):
                self.assertTrue(read(dest, path) == read(self.single, path), path)
                present.append(path)
        return set(present)

    def test_four_tasks_then_finish_make_one_run(self):
        dest = os.path.join(self.root, "dest")
        done = self.sbatch(self.script(dest), "0-%d" % (TASKS - 1))
        job = done.stdout.split(";")[0].strip()
        self.assertEqual(done.returncode, 0, done.stderr + "".join(self.task_output(job, k) for k in range(TASKS)))
        for k in range(TASKS):
            with self.subTest(task=k):
                out = self.task_output(job, k)
                found = SUMMARY.match(out)
                self.assertIsNotNone(found, out)
                converted, copied, skipped, failed, taken = map(int, found.groups())
                self.assertEqual((converted + copied, skipped, failed, taken), (taken, 0, 0, len(self.shares[k])))
        self.finish(dest)
        self.assertSameAsSingle(dest)

    def test_a_task_cancelled_and_submitted_again(self):
        """Task 2 slowed down and cancelled once its first file is in DEST:
        the others' shares whole, its own cut short, every file whole; the
        element submitted again alone takes the rest."""
        if not SLOW_READ:
            cannot_run("needs the preloaded slow_read library, built for Linux only")
        slowed = 2
        dest = os.path.join(self.root, "again")
        log = os.path.join(self.root, "slow-read.log")
        env = dict(self.run_env(), TAVLO_SLOW_TASK=str(slowed), TAVLO_SLOW_PRELOAD=SLOW_READ, TAVLO_PRELOAD_LOG=log)
        script = self.script(dest)
        with self.sbatch(script, "0-%d" % (TASKS - 1), env=env, wait=False) as sbatch:
            try:
                job = sbatch.stdout.readline().split(";")[0].strip()
                self.assertRegex(job, r"^\d+$")
                deadline = time.monotonic() + 60
                while not any(os.path.exists(os.path.join(dest, n)) for n in self.shares[slowed]):
                    if sbatch.poll() is not None:
                        self.fail("the job ended before task %d wrote anything: %s" % (
                            slowed, self.task_output(job, slowed)))
                    self.assertLess(time.monotonic(), deadline, "task %d wrote nothing within a minute" % slowed)
                    time.sleep(0.01)
                self.cluster.command("scancel", "%s_%d" % (job, slowed))
                _, err = sbatch.communicate(timeout=120)
            finally:
                if sbatch.poll() is None:
                    sbatch.kill()
        self.assertNotEqual(sbatch.returncode, 0, "an element was cancelled: " + err)
        self.assertTrue(os.path.exists(log), "the slowed task read through the preloaded library")
        present = self.assertWholeFiles(dest)
        for k in range(TASKS):
            if k != slowed:
                self.assertLessEqual(self.shares[k], present, "task %d's share is whole" % k)
        cut = present & self.shares[slowed]
        self.assertTrue(0 < len(cut) < len(self.shares[slowed]), "task %d stopped in the middle" % slowed)

        done = self.sbatch(script, str(slowed))
        self.assertEqual(done.returncode, 0, done.stderr)
        found = SUMMARY.match(self.task_output(done.stdout.split(";")[0].strip(), slowed))
        self.assertIsNotNone(found)
        converted, copied, skipped, failed, taken = map(int, found.groups())
        self.assertEqual((converted + copied, skipped, failed, taken),
                         (len(self.shares[slowed]) - len(cut), len(cut), 0, len(self.shares[slowed])))
        self.finish(dest)
        self.assertSameAsSingle(dest)


if __name__ == "__main__":
    unittest.main()
