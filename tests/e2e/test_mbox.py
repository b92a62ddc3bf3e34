"""tavlo-folder over mbox files: each message converted as tavlo converts
it alone, between its separator line and one empty line; From lines
unquoted and quoted as mboxrd, or left alone where a Content-Length ends the
message (mboxcl2), and that Content-Length set anew; an mbox with nothing to
join copied byte for byte; a failing message named by its number; the mail
reader's index beside an mbox skipped. Every DEST mbox is read back with a
split written apart from the tool's, and the LF ones with Python's mailbox
too. The fixtures are made here, small, but for the one large message."""

import binascii
import mailbox
import os
import re
import resource
import subprocess
import types
import unittest

from harness import NOTHING_TO_JOIN, WINDOWS, Sandbox
from test_folder import SANITIZED, Case, taken_line

THUNDERBIRD = b"From - Mon Jan 01 00:00:00 2024\n"
# How much memory a run may take: as the folder's own benchmark counts it.
RSS_LIMIT_KIB = 16 * 1024 + 6 * 1024
TIME = "/usr/bin/time"


def mbox_lines(data):
    """Each line with its LF, and a last one without where the file ends so."""
    return re.findall(rb"[^\n]*\n|[^\n]+$", data)


def is_empty(line):
    return line in (b"\n", b"\r\n")


def length_fields(header):
    """The Content-Length fields of header lines: (index, value) each, and
    whether any goes on in a continuation line."""
    found, folded = [], False
    for k, line in enumerate(header):
        if line[:15].lower() == b"content-length:":
            value = line[15:]
            for more in header[k + 1:]:
                if more[:1] not in (b" ", b"\t"):
                    break
                folded = True
                value += more
            found.append((k, value))
    return found, folded


def split_mbox(data):
    """The messages of an mbox by the separator and Content-Length rules:
    (separator line, message, ended by its Content-Length) each."""
    lines = mbox_lines(data)
    starts = [0]
    for line in lines:
        starts.append(starts[-1] + len(line))
    at = {offset: k for k, offset in enumerate(starts)}
    out = []
    i = 0
    while i < len(lines):
        begin = starts[i + 1]
        j = i + 1
        while j < len(lines) and not is_empty(lines[j]):
            j += 1
        fields, _ = length_fields(lines[i + 1:j])
        if j < len(lines) and len(fields) == 1 and fields[0][1].strip().isdigit():
            end = starts[j + 1] + int(fields[0][1].strip())
            rest = data[end:]
            framed = end in at and (rest == b"" or re.match(rb"\r?\n(From |$)", rest))
            if end <= len(data) and framed:
                out.append((lines[i], data[begin:end], True))
                i = len(lines) if rest == b"" else at[end] + 1
                continue
        k = j + 1
        while k < len(lines) and not (lines[k].startswith(b"From ") and is_empty(lines[k - 1])):
            k += 1
        if k < len(lines):
            out.append((lines[i], data[begin:starts[k - 1]], False))
        else:
            last = len(lines) - 1
            end = starts[last] if last > i and is_empty(lines[last]) else len(data)
            out.append((lines[i], data[begin:end], False))
        i = k
    return out


def unquote(message):
    return re.sub(rb"(?m)^>(>*From )", rb"\1", message)


def quote(message):
    return re.sub(rb"(?m)^(>*From )", rb">\1", message)


def set_length(message):
    """The one Content-Length field of the header, on one line, set to the
    length of the body."""
    lines = mbox_lines(message)
    end = next((k for k, line in enumerate(lines) if is_empty(line)), None)
    if end is None:
        return message
    fields, folded = length_fields(lines[:end])
    if len(fields) != 1 or folded:
        return message
    body = len(b"".join(lines[end + 1:]))
    k = fields[0][0]
    m = re.match(rb"(content-length:[ \t]*)(.*?)([ \t\r]*\n)$", lines[k], re.I | re.S)
    lead = m.group(1) if m.group(2) or not m.group(1).endswith(b":") else m.group(1) + b" "
    lines[k] = lead + str(body).encode() + m.group(3)
    return b"".join(lines)


def without_length(message):
    """A message with its Content-Length value left out, for comparing."""
    return re.sub(rb"(?mi)^(content-length:)[^\n]*", rb"\1", message, count=1)


def qp_message(subject, text, extra=b"", crlf=False, cte=b"quoted-printable"):
    """A message whose text is encoded as mail programs encode it: lines
    soft-broken at 76 columns, a From at a line start as =46rom."""
    body = binascii.b2a_qp(text.encode(), istext=True) if cte == b"quoted-printable" else text.encode()
    body = re.sub(rb"(?m)^From ", b"=46rom ", body) if cte == b"quoted-printable" else body
    head = (b"From: sender@example.org\nTo: list@example.org\nSubject: " + subject.encode() +
            b"\nMIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: " +
            cte + b"\n" + extra + b"\n")
    data = head + body
    return data.replace(b"\n", b"\r\n") if crlf else data


LONG_LINE = "日本語の本文で、一行が長く続くのでソフト改行が入ります。" * 4


def separator(k, crlf=False):
    line = b"From sender%d@example.org Mon Jan  1 00:00:%02d 2024\n" % (k, k % 60)
    return line.replace(b"\n", b"\r\n") if crlf else line


def mbox(parts, crlf=False, final=True):
    """Messages after separator lines, each framed by one empty line (the
    last one only where final)."""
    eol = b"\r\n" if crlf else b"\n"
    out = b""
    for k, part in enumerate(parts):
        out += separator(k, crlf) + part
        if final or k < len(parts) - 1:
            out += eol
    return out


def fixtures():
    """The mbox files of the main case, by name."""
    mboxo = mbox([
        qp_message("one", LONG_LINE + "\n") + b"From me, unquoted in a body\n",
        qp_message("8bit", "From the start of a line, as mboxo leaves it\n", cte=b"8bit"),
        qp_message("two", LONG_LINE + "\n"),
        b"Subject: quoted\n\n>From a line mboxo quoted\n>From another\n",
        qp_message("three", LONG_LINE + "\nend\n"),
    ])
    mboxrd = mbox([
        qp_message("rd one", LONG_LINE + "\n") + b">From quoted once\n>>From quoted twice\n>>>From thrice\n",
        qp_message("rd two", "From the encoded one\n" + LONG_LINE + "\nFrom a second one\n"),
        b"Subject: plain\n\nnothing to join\n\n>From here\n",
        qp_message("rd three", LONG_LINE + "\n>From already quoted in the text\n"),
    ])
    cl2_body = b"a body\n\nFrom an unquoted line after an empty line\n>From one that stays as it is\n"
    cl2_qp = binascii.b2a_qp((LONG_LINE + "\n").encode(), istext=True)
    mboxcl2 = mbox([
        b"Subject: cl2 plain\nContent-Length: %d\n\n" % len(cl2_body) + cl2_body,
        b"Subject: cl2 qp\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n"
        b"Content-Length: %d\n\n" % len(cl2_qp + cl2_body) + cl2_qp + cl2_body,
        b"Subject: cl2 short\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n"
        b"Content-Length:%d\n\n" % (len(cl2_qp) - 1) + cl2_qp,
    ])
    crlf = mbox([qp_message("crlf %d" % k, LONG_LINE + "\n", crlf=True) + b"From a body line\r\n"
                 for k in range(3)], crlf=True)
    thunderbird = b"".join(THUNDERBIRD + b"X-Mozilla-Status: 0001\nX-Mozilla-Status2: 00000000\n" +
                           qp_message("tb %d" % k, LONG_LINE + "\n") + b"\n" for k in range(3))
    saved = separator(0) + qp_message("saved", LONG_LINE + "\nFrom a line\n", cte=b"quoted-printable")
    large_text = "".join("%d %s\n" % (k, LONG_LINE) for k in range(3000))
    # Content-Length values that grow and shrink, the bodies moved by more
    # than a buffer's worth.
    large = mbox([qp_message("small", LONG_LINE + "\n"),
                  qp_message("large", large_text, extra=b"Content-Length: 7\n"),
                  qp_message("large too", large_text, extra=b"Content-Length: 999999999999999\n"),
                  qp_message("after", "From the last one\n" + LONG_LINE + "\n")])
    unchanged = mbox([b"Subject: a\n\nplain\n", b"Subject: b\n\n>From quoted\n\nFrom unquoted\n"], final=False)
    assert len(large) > 1 << 20
    return {"mboxo": mboxo, "mboxrd": mboxrd, "mboxcl2": mboxcl2, "crlf": crlf, "Inbox": thunderbird,
            "saved.eml": saved, "large": large, "unchanged": unchanged}


class Mbox(Case):
    @classmethod
    def setUpClass(cls):
        if WINDOWS:
            raise unittest.SkipTest("tavlo-folder is POSIX only")
        cls.box = Sandbox(types.SimpleNamespace(addCleanup=cls.addClassCleanup))

    def tavlo_alone(self, message):
        """What tavlo writes for a file holding the message alone; None where
        it has nothing to join."""
        self.box.write("in.eml", message)
        if self.box.exists("out.eml"):
            os.remove(self.box.path("out.eml"))
        result = self.box.run("in.eml", "out.eml", timeout=300)
        if result.status != 0:
            self.assertTrue(result.stdout.endswith(NOTHING_TO_JOIN), result.stdout)
            return None
        return self.box.read("out.eml")

    def expected_dest(self, data):
        """The DEST mbox as the messages converted alone make it, each after
        its separator line and before an empty line of its line end; and
        for each message what tavlo gave for it (its bytes where it had
        nothing to join), after unquoting."""
        out, alone, converted = b"", [], 0
        for sep, message, by_length in split_mbox(data):
            given = message if by_length else unquote(message)
            converted_alone = self.tavlo_alone(given)
            alone.append(given if converted_alone is None else converted_alone)
            if converted_alone is None:
                part = message
            else:
                converted += 1
                part = set_length(converted_alone if by_length else quote(converted_alone))
            out += sep + part + (b"\r\n" if sep.endswith(b"\r\n") else b"\n")
        return (out if converted else data), alone

    def assertReadBack(self, name, dest, alone):
        """DEST split by the same rule, message by message what tavlo gave
        for that message alone, but for the Content-Length value."""
        read = [without_length(m if by_length else unquote(m)) for _, m, by_length in split_mbox(dest)]
        self.assertEqual(read, [without_length(m) for m in alone], name)

    def assertPythonReads(self, name, path, dest):
        """Python's mailbox finds the same separators and messages."""
        box = mailbox.mbox(path, create=False)
        self.addCleanup(box.close)
        found = [(box.get_message(k).get_from(), box.get_bytes(k)) for k in box.keys()]
        expected = [(sep[5:].rstrip(b"\n").decode(), m) for sep, m, _ in split_mbox(dest)]
        self.assertEqual(found, expected, name)

    def test_each_message_as_tavlo_converts_it(self):
        """Both quoting styles, From lines in bodies, >From and >>From, an
        encoded =46rom, mboxcl2, CR LF, Thunderbird's separator and index, a
        saved message, a message larger than a block, an mbox with nothing
        to join, and files that only look like one."""
        boxes = fixtures()
        others = {
            "Inbox.msf": b"// <!-- <mdb:mork:z v=\"1.4\"/> -->\n",
            "plain.eml.msf": b"an index beside no mbox\n",
            "plain.eml": b"From a line\nFrom another, and no field\n" + qp_message("x", LONG_LINE + "\n"),
        }
        root = self.sandbox(dict(boxes, **others))
        result = self.run_folder(root, "-v", "src", "dest")
        self.assertEqual(result.stderr.decode(), "")
        # A file whose first line only looks like a separator is one message.
        plain = self.tavlo_alone(others["plain.eml"])
        lines = ["converted: Inbox", "skipped: Inbox.msf: mail index", "converted: crlf", "converted: large",
                 "converted: mboxcl2", "converted: mboxo", "converted: mboxrd",
                 ("copied: " if plain is None else "converted: ") + "plain.eml",
                 "copied: plain.eml.msf", "converted: saved.eml", "copied: unchanged"]
        self.assertEqual(result.stdout.decode(), "".join(line + "\n" for line in lines) +
                         taken_line(7 + (plain is not None), 3 - (plain is not None), 1, 0).decode())
        self.assertEqual(result.returncode, 0)
        dest = os.path.join(root, "dest")
        self.assertEqual(sorted(os.listdir(dest)), sorted(n for n in list(boxes) + list(others) if n != "Inbox.msf"))
        for name, data in boxes.items():
            with self.subTest(name):
                expected, alone = self.expected_dest(data)
                with open(os.path.join(dest, name), "rb") as f:
                    got = f.read()
                self.assertGolden("mbox-" + name, got, expected)
                self.assertReadBack(name, got, alone)
                if name in ("mboxo", "mboxrd", "saved.eml", "large"):
                    self.assertPythonReads(name, os.path.join(dest, name), got)
        with self.subTest("not an mbox: converted as one message"):
            with open(os.path.join(dest, "plain.eml"), "rb") as f:
                self.assertEqual(f.read(), others["plain.eml"] if plain is None else plain)
        with self.subTest("what the rules make of the fixtures"):
            # The cases the fixtures are made for are there.
            self.assertEqual([by_length for _, _, by_length in split_mbox(boxes["mboxcl2"])], [True, True, False])
            self.assertEqual(len(split_mbox(boxes["saved.eml"])), 1)
            with open(os.path.join(dest, "mboxrd"), "rb") as f:
                self.assertIn(b"\r\n>From the encoded one\r\n", f.read())
        with self.subTest("the dry run"):
            result = self.run_folder(root, "-n", "src", "dest2")
            self.assertEqual((result.stdout.decode(), result.returncode), ("".join(
                line.replace("skipped:", "skip:").replace("converted:", "convert:").replace("copied:", "convert:") +
                "\n" for line in lines), 0))

    def test_failing_message(self):
        """A message that fails fails the mbox, named by its number, and
        nothing of it is published; the others go on."""
        big = qp_message("big", "".join("%d %s\n" % (k, LONG_LINE) for k in range(3000)))
        box = mbox([qp_message("one", LONG_LINE + "\n"), b"Subject: two\n\nplain\n", big,
                    qp_message("four", LONG_LINE + "\n")])
        root = self.sandbox({"box": box, "small.eml": qp_message("small", LONG_LINE + "\n")})
        # A write past the limit fails as a full disk does.
        result = self.run_folder(root, "-j", "1", "src", "dest", limits=[(resource.RLIMIT_FSIZE, 256 << 10)])
        self.assertEqual((result.stdout, result.stderr.decode(), result.returncode),
                         (taken_line(1, 0, 0, 1), "failed: box#3: cannot write dest/box: File too large\n", 1))
        self.assertEqual(os.listdir(os.path.join(root, "dest")), ["small.eml"])

    def test_large_message_in_bounded_memory(self):
        """A 64 MiB message among small ones: converted as tavlo converts it
        alone, within the memory the folder's runs are held to."""
        if SANITIZED:
            self.skipTest("the sanitizers change how much memory a run takes")
        line = b"=E6=97=A5=E6=9C=AC=E8=AA=9E text text text text text text text=\ntext\nFrom a line\n"
        huge = (b"Subject: huge\nContent-Type: text/plain; charset=utf-8\n"
                b"Content-Transfer-Encoding: quoted-printable\n\n" + line * ((64 << 20) // len(line)))
        data = mbox([qp_message("one", LONG_LINE + "\n"), huge, qp_message("three", LONG_LINE + "\n")])
        root = self.sandbox({"box": data})
        self.owned(root)
        # Measured by /usr/bin/time, as the benchmark measures it: a child
        # forked from this process would count this process's memory too.
        if not os.access(TIME, os.X_OK):
            self.skipTest("needs %s to measure a run's peak memory" % TIME)
        result = subprocess.run([TIME, "-v", *self.command(root, "-j", "1", "src", "dest")], cwd=root,
                                capture_output=True, env=self.env(root), preexec_fn=self.setup_fn(), timeout=300)
        err, report = result.stderr.split(b"\tCommand being timed:", 1)
        self.assertEqual((result.stdout, err, result.returncode), (taken_line(1, 0, 0, 0), b"", 0))
        peak = int(re.search(rb"Maximum resident set size \(kbytes\): (\d+)", report).group(1))
        self.assertLessEqual(peak, RSS_LIMIT_KIB)
        expected, alone = self.expected_dest(data)
        with open(os.path.join(root, "dest", "box"), "rb") as f:
            got = f.read()
        self.assertTrue(got == expected, "the DEST mbox differs from the messages converted alone")
        self.assertReadBack("box", got, alone)


if __name__ == "__main__":
    unittest.main()
