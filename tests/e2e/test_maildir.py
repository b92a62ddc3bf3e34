"""tavlo-folder over a Maildir++ tree: deliveries in tmp/ left alone, the
sizes that names state kept true, a message known in DEST by its base name
whatever SRC renamed it to since, the indexes and caches not carried over,
the uidlist rewritten for DEST's names and sizes; and DEST read back with
Python's mailbox.Maildir."""

import mailbox
import os
import re
import shutil
import stat
import subprocess
import time
import unittest

from test_folder import Case, taken_line

SUBFOLDERS = [".Archive", ".Archive.2020", ".Lists.alsa", ".Sent"]
INDEXES = ["courierimapuiddb", "dovecot.index", "dovecot.index.cache", "dovecot.index.log", "dovecot.index.log.2",
           "dovecot.list.index", "dovecot.list.index.log", "maildirsize"]
OTHER_VERSION = b"tavlo-folder: .Sent/dovecot-uidlist not carried over: not a version 3 uidlist\n"


def crlf_size(data):
    """The size with each line end counted as CR LF."""
    return len(data) + data.count(b"\n") - data.count(b"\r\n")


def sized(name, data):
    """name with the sizes it states made those of data."""
    head, colon, info = name.partition(":2,")
    head = re.sub(r",S=\d+", ",S=%d" % len(data), head)
    head = re.sub(r",W=\d+", ",W=%d" % crlf_size(data), head)
    return head + colon + info


def stated(name, field):
    found = re.search(r",%s=(\d+)" % field, name.partition(":2,")[0])
    return int(found.group(1)) if found else None


class Maildir(Case):

    def tree(self):
        """A Maildir++ tree in src/: INBOX at its top and four folders of
        its own, with names of every form (sizes stated in either order or
        not at all, info with flags, without and absent), a delivery in
        tmp/, each index file, a version 3 uidlist in INBOX and .Lists.alsa
        and a version 1 one in .Sent, and one message nobody can read. Each
        message's name states its source's true sizes. Returns the root and
        each message's path below src/ with the message it holds (a key of
        self.messages)."""
        root = self.sandbox({})
        src = os.path.join(root, "src")
        for folder in [""] + SUBFOLDERS:
            for part in ("cur", "new", "tmp"):
                os.makedirs(os.path.join(src, folder, part))
            if folder:
                self.put(src, folder + "/maildirfolder", b"")
        forms = ["cur/%s,S={s},W={w}:2,S", "cur/%s,W={w},S={s}:2,", "cur/%s:2,FS", "new/%s,S={s}", "new/%s",
                 "cur/%s,S={s},W={w}:2,RS"]
        messages = {}
        keys = iter("msg-%03d.eml" % i for i in range(300))
        for k, folder in enumerate([""] + SUBFOLDERS):
            for j, form in enumerate(forms if folder in ("", ".Lists.alsa") else forms[:2]):
                key = next(keys)
                data = self.messages[key]
                base = "%d.M%dP%d.mail.example" % (1700000000 + k * 100 + j, j, k)
                name = form.replace("{s}", str(len(data))).replace("{w}", str(crlf_size(data))) % base
                messages[os.path.join(folder, name)] = key
        # Nothing to join in one with sizes: copied, its name kept.
        copied = next(n for n, out in self.expected.items() if out is None)
        messages["cur/1700000099.M9P0.mail.example,S=%d,W=%d:2,S" % (
            len(self.messages[copied]), crlf_size(self.messages[copied]))] = copied
        for path, key in messages.items():
            self.put(src, path, self.messages[key])
        self.put(src, "tmp/1700000098.M8P0.mail.example", self.messages["msg-299.eml"])
        self.put(src, ".Sent/tmp/1700000097.M7P0.mail.example", b"half a delivery")
        for name in INDEXES:
            self.put(src, name, b"\x01stale index with the old sizes")
        self.put(src, ".Sent/dovecot.index.cache", b"\x01stale")
        self.put(src, ".Sent/dovecot-uidlist", b"1 1275660208 3\n1 1700000300.M0P3.mail.example\n")
        self.put(src, "subscriptions", b"Archive\nSent\n")
        return root, messages

    @staticmethod
    def put(src, path, data):
        with open(os.path.join(src, path), "wb") as f:
            f.write(data)

    @staticmethod
    def uidlist(lines):
        return ("3 V1275660208 N40 G3085f01b7f11094c501100008c4a11c1\n" + "".join(l + "\n" for l in lines)).encode()

    def inbox_uidlist(self, messages, names):
        """INBOX's uidlist as a server left it, each line's name and fields
        in another form, with a line for a message long gone; and as DEST
        should get it, given each SRC message's DEST name (None: not in
        DEST)."""
        inbox = sorted(n for n in messages if n.startswith(("cur/", "new/")))
        old, new = [], []
        for uid, path in enumerate(inbox, 1):
            name = path.split("/")[1]
            data = self.messages[messages[path]]
            dest = names[path] and os.path.basename(names[path])
            # With its info or without it; fields or none.
            cut = name if uid % 2 else name.partition(":2,")[0]
            fields = ["", " W%d" % crlf_size(data), " S%d W%d" % (len(data), crlf_size(data)), " G1a2b"][uid % 4]
            old.append("%d%s :%s" % (uid, fields, cut))
            if dest is None:
                continue
            out = self.result_of(messages[path])
            fields = fields.replace(" W%d" % crlf_size(data), " W%d" % crlf_size(out))
            fields = fields.replace(" S%d" % len(data), " S%d" % len(out))
            new.append("%d%s :%s" % (uid, fields, dest if uid % 2 else dest.partition(":2,")[0]))
        old.append("99 :1600000000.M1P1.gone.example,S=10:2,S")
        return self.uidlist(old), self.uidlist(new)

    def dest_names(self, messages, failed=()):
        """Each SRC message's DEST path: with its sizes made true where it
        was converted, as it was where it was copied; None where it fails."""
        out = {}
        for path, key in messages.items():
            if path in failed:
                out[path] = None
                continue
            folder, name = os.path.split(path)
            converted = self.expected[key] is not None
            out[path] = os.path.join(folder, sized(name, self.result_of(key)) if converted else name)
        return out

    def assertSizesTrue(self, dest):
        """Every name of a DEST cur/ or new/ that states a size states its
        file's: S its size, W its CR LF size."""
        checked = 0
        for top, _, files in os.walk(dest):
            if os.path.basename(top) not in ("cur", "new"):
                continue
            for name in files:
                with open(os.path.join(top, name), "rb") as f:
                    data = f.read()
                for field, size in (("S", len(data)), ("W", crlf_size(data))):
                    if stated(name, field) is not None:
                        self.assertEqual(stated(name, field), size, os.path.join(top, name))
                        checked += 1
        return checked

    def assertMaildirHolds(self, dest, expected):
        """Python's mailbox.Maildir finds in DEST's INBOX and each of its
        folders exactly these messages' bytes."""
        box = mailbox.Maildir(dest, factory=None, create=False)
        self.assertEqual(sorted(box.list_folders()), sorted(f[1:] for f in SUBFOLDERS))
        for folder in [""] + SUBFOLDERS:
            sub = box if not folder else box.get_folder(folder[1:])
            want = sorted(data for path, data in expected.items() if os.path.dirname(os.path.dirname(path)) == folder)
            self.assertEqual(sorted(sub.get_bytes(key) for key in sub.keys()), want, folder or "INBOX")

    def test_tree(self):
        root, messages = self.tree()
        src = os.path.join(root, "src")
        unreadable = "cur/%s" % next(n for n in os.listdir(os.path.join(src, "cur")) if "P0" in n and ":2,FS" in n)
        names = self.dest_names(messages, failed=[unreadable])
        old, new = self.inbox_uidlist(messages, names)
        self.put(src, "dovecot-uidlist", old)
        lists = sorted(n for n in messages if n.startswith(".Lists.alsa/"))
        self.put(src, ".Lists.alsa/dovecot-uidlist",
                 self.uidlist("%d :%s" % (uid, os.path.basename(n)) for uid, n in enumerate(lists, 1)))
        os.chmod(os.path.join(src, unreadable), 0)

        dry = self.run_folder(root, "-n", "-r", "src", "dest")
        lines = dry.stdout.decode().splitlines()
        self.assertEqual(dry.returncode, 0, dry.stderr)
        self.assertIn("skip: tmp/1700000098.M8P0.mail.example: delivery in progress", lines)
        self.assertIn("skip: .Sent/dovecot-uidlist: not a version 3 uidlist", lines)
        self.assertIn("convert: dovecot-uidlist", lines)
        for name in INDEXES:
            self.assertIn("skip: %s: stale index" % name, lines)

        result = self.run_folder(root, "-v", "-r", "src", "dest")
        self.assertEqual((result.stderr, result.returncode),
                         (b"failed: %s: cannot read: Permission denied\n" % unreadable.encode() + OTHER_VERSION, 1))
        out = result.stdout.decode().splitlines()
        self.assertIn("skipped: .Sent/tmp/1700000097.M7P0.mail.example: delivery in progress", out)
        self.assertIn("converted: dovecot-uidlist", out)
        self.assertIn("converted: .Lists.alsa/dovecot-uidlist", out)

        dest = os.path.join(root, "dest")
        expected = {names[p]: self.result_of(k) for p, k in messages.items() if names[p] is not None}
        expected.update({"subscriptions": b"Archive\nSent\n", "dovecot-uidlist": new})
        expected.update({f + "/maildirfolder": b"" for f in SUBFOLDERS})
        expected[".Lists.alsa/dovecot-uidlist"] = self.uidlist(
            "%d :%s" % (uid, os.path.basename(names[n])) for uid, n in enumerate(lists, 1))
        folders = {os.path.join(f, p): None for f in [""] + SUBFOLDERS for p in ("cur", "new", "tmp")}
        folders.update({f: None for f in SUBFOLDERS})
        self.assertDest(dest, {**expected, **folders})
        self.assertGreater(self.assertSizesTrue(dest), 20)
        self.assertMaildirHolds(dest, {names[p]: self.result_of(k) for p, k in messages.items() if names[p]})

    def test_maildir_messages_are_never_mboxes(self):
        """A message of cur/ or new/ that a mail reader saved with a
        separator line at its top is one message, as tavlo converts it;
        the same file beside the Maildir, in a folder of its own, is an
        mbox of one message."""
        key = next(n for n, out in self.expected.items() if out is not None)
        saved = b"From someone@example.org Mon Jan  1 00:00:00 2024\n" + self.messages[key]
        root = self.sandbox({})
        src = os.path.join(root, "src")
        for part in ("cur", "new", "tmp", "saved"):
            os.makedirs(os.path.join(src, part))
        names = ["cur/1700000001.M1P1.host:2,S", "new/1700000002.M2P2.host", "saved/box"]
        for name in names:
            self.put(src, name, saved)
        self.put(os.path.join(root, "bin"), "in.eml", saved)
        subprocess.run([os.path.join(root, "bin", "tavlo"), "in.eml", "out.eml"], cwd=os.path.join(root, "bin"),
                       stdout=subprocess.DEVNULL, check=True)
        with open(os.path.join(root, "bin", "out.eml"), "rb") as f:
            alone = f.read()
        result = self.run_folder(root, "-r", "src", "dest")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        dest = os.path.join(root, "dest")
        for name in names[:2]:
            with open(os.path.join(dest, name), "rb") as f:
                self.assertEqual(f.read(), alone, name)
        with open(os.path.join(dest, "saved/box"), "rb") as f:
            self.assertEqual(f.read(), saved.split(b"\n", 1)[0] + b"\n" + self.expected[key] + b"\n")

    def test_renamed_in_src_between_runs(self):
        """A message the server gave new flags, or moved from new/ to cur/,
        after a first run is already in DEST by its base name: left alone
        with --skip-existing, failed without it; never published twice. A
        message delivered since is taken."""
        root, messages = self.tree()
        src = os.path.join(root, "src")
        first = self.run_folder(root, "-r", "src", "dest")
        self.assertEqual((first.stderr, first.returncode), (OTHER_VERSION, 0))
        before = sorted(os.listdir(os.path.join(root, "dest", "cur")) + os.listdir(os.path.join(root, "dest", "new")))
        flagged = next(n for n in os.listdir(os.path.join(src, "cur")) if n.endswith(":2,S"))
        os.rename(os.path.join(src, "cur", flagged), os.path.join(src, "cur", flagged[:-1] + "RS"))
        moved = next(n for n in os.listdir(os.path.join(src, "new")) if ",S=" in n)
        os.rename(os.path.join(src, "new", moved), os.path.join(src, "cur", moved + ":2,S"))
        delivered = "1800000000.M1P1.mail.example,S=%d" % len(self.messages["msg-290.eml"])
        self.put(src, "new/" + delivered, self.messages["msg-290.eml"])

        again = self.run_folder(root, "-r", "src", "dest")
        self.assertEqual(again.returncode, 1)
        failed = again.stderr.decode().splitlines()
        self.assertIn("failed: cur/%s: already in DEST" % (flagged[:-1] + "RS"), failed)
        self.assertIn("failed: cur/%s: already in DEST" % (moved + ":2,S"), failed)
        self.assertNotIn("failed: new/%s: already in DEST" % delivered, failed)
        resumed = self.run_folder(root, "-r", "--skip-existing", "src", "dest")
        self.assertEqual((resumed.stderr, resumed.returncode), (OTHER_VERSION, 0))
        self.assertTrue(re.fullmatch(rb"tavlo-folder: 0 converted, 0 copied unchanged, \d+ skipped, 0 failed "
                                     rb"\(\d+ taken\)\n", resumed.stdout), resumed.stdout)
        after = sorted(os.listdir(os.path.join(root, "dest", "cur")) + os.listdir(os.path.join(root, "dest", "new")))
        self.assertEqual(after, sorted(before + [sized(delivered, self.result_of("msg-290.eml"))]))

        # A DEST cur/ that cannot be read for its names fails INBOX's
        # messages, and only those.
        os.chmod(os.path.join(root, "dest", "cur"), 0o300)
        locked = self.run_folder(root, "-r", "--skip-existing", "src", "dest")
        os.chmod(os.path.join(root, "dest", "cur"), 0o755)
        inbox = sorted(os.listdir(os.path.join(src, "cur")) + os.listdir(os.path.join(src, "new")))
        expected = sorted("failed: %s/%s: cannot read dest/cur: Permission denied" % (
            "cur" if os.path.exists(os.path.join(src, "cur", n)) else "new", n) for n in inbox)
        self.assertEqual((sorted(locked.stderr.decode().splitlines()), locked.returncode),
                         (sorted(expected + [OTHER_VERSION.decode().rstrip("\n")]), 1))

    def state(self, dest):
        """DEST path by path: each one's kind, bits and times, taken before
        anything is read, then each file's bytes."""
        out = {}
        for top, dirs, files in os.walk(dest):
            for name in dirs + files + ([""] if top == dest else []):
                path = os.path.join(top, name)
                st = os.lstat(path)
                out[os.path.relpath(path, dest)] = [stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode),
                                                   st.st_atime_ns, st.st_mtime_ns]
        for path, entry in out.items():
            if stat.S_ISREG(entry[0]):
                with open(os.path.join(dest, path), "rb") as f:
                    entry.append(f.read())
        return out

    def test_killed_run_resumed(self):
        """SIGKILL in the middle of a Maildir tree, then a run with
        --skip-existing: DEST is that of one clean run, names, bytes, bits,
        times and the uidlist."""
        root, messages = self.tree()
        src = os.path.join(root, "src")
        names = self.dest_names(messages)
        old, new = self.inbox_uidlist(messages, names)
        self.put(src, "dovecot-uidlist", old)
        ahead = (int(time.time()) + 86400) * 10**9
        # Dated with access times ahead of every other, so that no read of
        # the runs moves them.
        for k, (top, dirs, files) in enumerate(os.walk(src, topdown=False)):
            for name in files + dirs + ([""] if top == src else []):
                os.utime(os.path.join(top, name), ns=(ahead + k, 1_500_000_000_000_000_000 + k))
        clean = self.run_folder(root, "-r", "src", "clean")
        self.assertEqual((clean.stderr, clean.returncode), (OTHER_VERSION, 0))
        with open(os.path.join(root, "clean", "dovecot-uidlist"), "rb") as f:
            self.assertEqual(f.read(), new)
        clean_state = self.state(os.path.join(root, "clean"))
        dest = os.path.join(root, "dest")
        for delay in (0.1, 0.3):
            with self.subTest(delay=delay):
                shutil.rmtree(dest, ignore_errors=True)
                proc, _ = self.start_slow(root, "-r", "-j", "3", "--skip-existing", "src", "dest")
                time.sleep(delay)
                self.kill(proc)
                result = self.run_folder(root, "-r", "-j", "3", "--skip-existing", "src", "dest")
                self.assertEqual((result.stderr, result.returncode), (OTHER_VERSION, 0))
                self.assertEqual(self.state(dest), clean_state)


if __name__ == "__main__":
    unittest.main()
