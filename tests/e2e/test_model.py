"""A differential test: a plain reference model of a whole run, written from
the tool's documented behaviour alone, against the built tool, over a few
hundred random mail-like messages. Every case compares the standard output,
the exit status, the work file and the output (or its absence) byte for byte."""

import os
import random
import unittest

from harness import (EMULATOR, FAILED_DIR, NOTHING_TO_JOIN, QP_FORM, Sandbox, TavloCase, checking,
                     converted, joined)

# ---------------------------------------------------------------------------
# The model.

PIECE_MAX = 1023
BOUNDARY_MAX = 131
QP = b"quoted-printable"
MULTIPART = b"multipart/"
BOUNDARY_KEY = b"boundary="
MESSAGE = b"message/rfc822"
NESTED_MAX = 63
HEX = frozenset(b"0123456789ABCDEFabcdef")
CTRL_Z = b"\x1a"


def read_text(data):
    """The tool's text-mode read: the first Ctrl-Z ends the file, every CR is dropped."""
    end = data.find(CTRL_Z)
    if end >= 0:
        data = data[:end]
    return data.replace(b"\r", b"")


def write_text(data):
    """The tool's text-mode write: LF leaves as CR LF, every other byte unchanged."""
    return data.replace(b"\n", b"\r\n")


def cut_pieces(text):
    """Reads of at most 1,023 bytes, each ending after its first LF."""
    pieces = []
    start = 0
    while start < len(text):
        lf = text.find(b"\n", start, start + PIECE_MAX)
        end = lf + 1 if lf >= 0 else min(start + PIECE_MAX, len(text))
        pieces.append(text[start:end])
        start = end
    return pieces


class Scan:
    def __init__(self):
        self.joined = 0
        self.markers = 0
        self.decoded = 0
        self.multipart = False
        self.in_qp = False
        self.boundary = b""
        # Boundaries learned from the body's multipart part headers.
        self.nested = []
        # The part header being read: None outside one, else a dict of
        # whether it is multipart and whether it encloses a message.
        self.part = None
        # What the decoder held back at a piece cut: "=" or "=" and one hex digit.
        self.held = b""
        # Which rare paths this run took, so the suite can tell it exercised them.
        self.events = set()

    def is_boundary_line(self, piece):
        return self.multipart and (self.boundary in piece or any(b in piece for b in self.nested))

    def follow_body_piece(self, piece):
        """True for a boundary line (by the texts known before the piece),
        which opens a part header; other pieces of a part header can make
        it multipart, teach a nested boundary, or end it."""
        if self.is_boundary_line(piece):
            self.part = {"multipart": False, "message": False}
            return True
        if self.part is None:
            return False
        if MULTIPART in piece:
            self.part["multipart"] = True
        if self.part["multipart"]:
            value = boundary_value(self, piece)
            if value:
                if value == self.boundary or value in self.nested:
                    self.events.add("known boundary again")
                elif len(self.nested) == NESTED_MAX:
                    self.events.add("nested boundary past the last")
                else:
                    self.nested.append(value)
                    self.events.add("nested boundary learned")
        if MESSAGE in piece:
            self.part["message"] = True
        if piece.startswith(b"\n"):
            if self.part["message"]:
                self.events.add("enclosed message header")
                self.part = {"multipart": False, "message": False}
            else:
                self.part = None
        return False

    def forget(self):
        self.multipart = False
        self.in_qp = False
        self.boundary = b""
        self.nested = []
        self.part = None


def boundary_value(scan, piece):
    """The value of the first "boundary=" in the piece, or None."""
    at = piece.find(BOUNDARY_KEY)
    if at < 0:
        return None
    value = piece[at + len(BOUNDARY_KEY):]
    if value.startswith(b'"'):
        value = value[1:]
        quote = value.find(b'"')
        if quote >= 0:
            value = value[:quote]
        elif value.endswith(b"\n"):
            value = value[:-1]
    else:
        ends = [i for i in (value.find(c) for c in (b";", b" ", b"\t", b"\r", b"\n")) if i >= 0]
        if ends:
            value = value[:min(ends)]
    if len(value) <= 1 and not piece.endswith(b"\n"):
        scan.events.add("boundary cut by a piece end")
    if len(value) > BOUNDARY_MAX:
        scan.events.add("long boundary")
    if not value:
        scan.events.add("empty boundary")
    return value[:BOUNDARY_MAX]


def capture_boundary(scan, piece):
    value = boundary_value(scan, piece)
    if value is not None:
        scan.boundary = value


def mark_7bit(piece):
    return piece.replace(QP, b"7bit", 1)


def join_soft_breaks(scan, pieces):
    work = []
    rest = iter(pieces)
    for piece in rest:
        if QP in piece:
            scan.in_qp = True
            scan.markers += 1
        if MULTIPART in piece:
            scan.multipart = True
        capture_boundary(scan, piece)
        work.append(piece)
        if piece.startswith(b"\n"):
            break
    for piece in rest:
        if scan.follow_body_piece(piece):
            scan.in_qp = False
        if QP in piece:
            scan.in_qp = True
            scan.markers += 1
        if scan.in_qp and b"=\n" in piece:
            piece = piece[:piece.find(b"=\n")]
            scan.joined += 1
        work.append(piece)
    scan.forget()
    if scan.joined == 0 and scan.markers > 0:
        scan.joined = -1
    return b"".join(work)


def rewrite_header(scan, pieces, out):
    """Consumes the header pieces from the iterator `pieces`. Only the first
    piece naming a multipart type is rewritten."""
    rewritten = False
    for piece in pieces:
        at = piece.find(MULTIPART)
        if at >= 0 and rewritten:
            scan.events.add("second multipart header line")
        if at >= 0 and not rewritten:
            rewritten = True
            scan.multipart = True
            out += piece[:at + len(b"multipart")] + b"/alternative;\n"
            remainder = piece[at + len(MULTIPART):]
            key = remainder.find(BOUNDARY_KEY)
            piece = b"\t" + remainder[key:] if key >= 0 else b""
        capture_boundary(scan, piece)
        if QP in piece:
            scan.in_qp = True
            piece = mark_7bit(piece)
        out += piece
        if piece.startswith(b"\n"):
            return


def flush_held(scan, out, why):
    if scan.held:
        scan.events.add("held back, then " + why)
        out += scan.held
        scan.held = b""


def decode(scan, piece, out):
    """Decodes a piece of a section as if its line were whole: an escape that
    a piece cut leaves incomplete is held back for the next piece."""
    if scan.held:
        scan.events.add("held back, then decoded on")
    text = scan.held + piece
    scan.held = b""
    cut = not piece.endswith(b"\n")
    pos = 0
    while True:
        eq = text.find(b"=", pos)
        if eq < 0:
            out += text[pos:]
            return
        out += text[pos:eq]
        digits = text[eq + 1:eq + 3]
        if len(digits) == 2 and all(c in HEX for c in digits) and int(digits, 16) != 0:
            value = int(digits, 16)
            # An encoded CR LF in one piece comes out as one CR LF.
            if value == 0x0D and text[eq + 3:eq + 6] in (b"=0A", b"=0a"):
                scan.events.add("encoded CR LF")
            else:
                out.append(value)
            scan.decoded += 1
            pos = eq + 3
        elif cut and len(digits) < 2 and all(c in HEX for c in digits):
            scan.held = text[eq:]
            return
        else:
            out += b"="
            pos = eq + 1


def decode_body(scan, pieces, out):
    # Pieces are told apart one by one, as read; text held back before a
    # boundary or marker piece was never completed, so it stays text.
    for piece in pieces:
        if scan.follow_body_piece(piece):
            flush_held(scan, out, "boundary line")
            out += piece
            scan.in_qp = False
        elif QP in piece:
            flush_held(scan, out, "marker line")
            out += mark_7bit(piece)
            scan.in_qp = True
        elif not scan.in_qp:
            out += piece
        else:
            decode(scan, piece, out)
    flush_held(scan, out, "end of file")


class Outcome:
    """What a run leaves behind; `output` is None when no output exists."""

    def __init__(self, stdout, status, work, output, events=frozenset()):
        self.stdout = stdout
        self.status = status
        self.work = work
        self.output = output
        self.events = events

    def differs(self, other):
        return [name for name in ("stdout", "status", "work", "output")
                if getattr(self, name) != getattr(other, name)]


def model_run(source, inp, outp):
    """The whole run of `tavlo inp outp` on the message `source`, the output not existing yet."""
    scan = Scan()
    work = join_soft_breaks(scan, cut_pieces(read_text(source)))
    work_file = write_text(work)
    stdout = checking(inp)
    if scan.joined == 0:
        return Outcome(stdout + NOTHING_TO_JOIN, 1, work_file, None, scan.events)
    stdout += QP_FORM + joined(scan.joined)
    out = bytearray()
    pieces = iter(cut_pieces(read_text(work_file)))
    rewrite_header(scan, pieces, out)
    decode_body(scan, pieces, out)
    stdout += converted(inp, outp, scan.decoded)
    scan.events.add("joined %s" % ("-1" if scan.joined < 0 else "some"))
    return Outcome(stdout, 0, work_file, write_text(bytes(out)), scan.events)


# ---------------------------------------------------------------------------
# Random mail-like messages.

JAPANESE = "日本語のテキストです。メールの本文として長い段落を作ります。"
WORDS = [b"alpha", b"beta", b"gamma", b"delta", b"mail", b"text", b"=", b"a=b", b"x", b"tab\t", b"  "]
ODD_ESCAPES = [b"=G1", b"=1G", b"=00", b"=0", b"==41", b"format=flowed", b"charset=iso-2022-jp", b"=3D41",
               b"=4", b"=", b"=0D=0A", b"=e3=81=82", b"=1A", b"=0a", b"=\x00A", b"=4\x00"]
LONG_LENGTHS = [1021, 1022, 1023, 1024, 1025, 1026, 2046, 2047, 2048]


def payload(rng):
    """Bytes a quoted-printable part could carry."""
    kind = rng.randrange(5)
    if kind == 0:
        return b" ".join(rng.choice(WORDS[:6]) for _ in range(rng.randint(1, 60))) + b"\n"
    if kind == 1:
        return (JAPANESE * rng.randint(1, 20)).encode("utf-8") + b"\n"
    if kind == 2:
        return (JAPANESE * rng.randint(1, 8)).encode("iso-2022-jp") + b"\n"
    if kind == 3:
        return bytes(rng.randrange(256) for _ in range(rng.randint(1, 400)))
    return b"Line with = and =41 literally\nsecond\n" * rng.randint(1, 4)


def qp_encode(rng, data, width):
    """Encoded lines (no line ends), soft-broken at `width`."""
    lower = rng.random() < 0.2
    lines = []
    for raw in data.split(b"\n"):
        tokens = []
        for i, c in enumerate(raw):
            if 33 <= c <= 126 and c != ord("=") or (c in (9, 32) and i + 1 < len(raw)):
                tokens.append(bytes([c]))
            else:
                tokens.append((b"=%02x" if lower else b"=%02X") % c)
        line = b""
        for token in tokens:
            if len(line) + len(token) > width - 1:
                lines.append(line + b"=")
                line = b""
            line += token
        lines.append(line)
    return lines


def exact_line(rng, length):
    """A dense text line of exactly `length` bytes, escapes everywhere, so
    that piece cuts fall inside escapes."""
    chunks = [b"=E3", b"=81", b"=82", b"a", b"=3D", b" ", b"=41", b"b=", b"=0", b"=G"]
    line = b""
    while len(line) < length:
        line += rng.choice(chunks)
    line = line[:length]
    if rng.random() < 0.4:
        line = line[:-1] + b"="
    return line


def random_boundary(rng):
    return rng.choice([b"XYZ", b"b%d" % rng.randrange(100), b"----=_Part_%d" % rng.randrange(10**6),
                       b"=_alt_=", b"with space", b"q" * rng.choice([131, 132, 140]), b"bnd;x",
                       b"===============%d==" % rng.randrange(10**12)])


def content_type_lines(rng, boundary):
    """The header lines that announce a multipart message."""
    sub = rng.choice([b"mixed", b"related", b"alternative"])
    form = rng.randrange(12)
    if form == 11:
        # A related message names its root type on a line of its own.
        return [b"Content-Type: multipart/related;", b'\ttype="multipart/alternative";',
                b'\tboundary="%s"' % boundary]
    if form == 10:
        # The piece cut falls at "boundary=" or just after it.
        start = b"Content-Type: multipart/%s;" % sub
        pad = PIECE_MAX - len(start) - len(BOUNDARY_KEY) - rng.randint(0, 2)
        return [start + b" " * pad + b'boundary="%s"' % boundary]
    if form == 0:
        return [b'Content-Type: multipart/%s; boundary="%s"' % (sub, boundary)]
    if form == 1:
        return [b"Content-Type: multipart/%s; boundary=%s" % (sub, boundary)]
    if form == 2:
        return [b"Content-Type: multipart/%s;" % sub, b'\tboundary="%s"' % boundary]
    if form == 3:
        return [b"Content-Type: multipart/%s;" % sub, b" boundary=%s; type=x" % boundary]
    if form == 4:
        return [b'Content-Type: multipart/%s; charset=us-ascii; boundary="%s"; type="a/b"' % (sub, boundary)]
    if form == 5:
        return [b"Content-Type: multipart/%s" % sub]
    if form == 6:
        return [b'Content-Type: multipart/%s; boundary="%s' % (sub, boundary)]
    if form == 7:
        return [b"Content-Type: multipart/%s; boundary=" % sub]
    if form == 8:
        return [b'X-Note: boundary="%s" then multipart/%s' % (boundary, sub)]
    return [b'Content-Type: multipart/boundary="%s"' % boundary]


def section_lines(rng, boundary):
    """The text of one quoted-printable section."""
    lines = []
    for _ in range(rng.randint(1, 4)):
        kind = rng.randrange(6)
        if kind < 3:
            width = rng.choice([76, 76, 76, 20, 3, 4] + LONG_LENGTHS)
            lines += qp_encode(rng, payload(rng), width)
        elif kind == 3:
            lines.append(exact_line(rng, rng.choice(LONG_LENGTHS)))
            if rng.random() < 0.3:
                # Line breaks encoded as escapes, on soft-broken lines.
                lines += qp_encode(rng, payload(rng).replace(b"\n", b"\r\n") * 2, 76)
        elif kind == 4:
            # A long paragraph of dense soft-broken lines: one long line once joined.
            lines += [exact_line(rng, rng.randint(60, 76))[:-1] + b"=" for _ in range(rng.randint(10, 40))]
            lines.append(b"end of paragraph")
        else:
            lines.append(b"")
    return [mutate(rng, line, boundary) for line in lines]


def mutate(rng, line, boundary):
    if rng.random() > 0.25:
        return line
    odd = rng.choice(ODD_ESCAPES + [b"\x00", b"\r", QP, b"Quoted-Printable", boundary, b"--" + boundary,
                                    b"--" + boundary[:BOUNDARY_MAX], boundary[:-1],
                                    b"multipart/x", b"boundary=zz"])
    at = rng.randint(0, len(line))
    return line[:at] + odd + line[at:]


def multipart_body(rng, boundary, depth):
    """Delimited parts and the closing delimiter."""
    lines = []
    for _ in range(rng.randint(1, 4 if depth == 0 else 3)):
        lines.append(b"--" + boundary)
        lines += part(rng, boundary, depth)
    lines.append(b"--" + boundary + b"--")
    return lines


def nested_boundary(rng, depth):
    inner = random_boundary(rng)
    # Now and then the same as an outer one, or one that holds it.
    return inner if rng.random() < 0.1 else inner + b"_%d" % depth


def part(rng, boundary, depth=0):
    kind = rng.random() if depth < 3 else 1
    if kind < 0.2:
        # A nested multipart, announced the ways a top-level one is.
        inner = nested_boundary(rng, depth)
        header = content_type_lines(rng, inner)
        if rng.random() < 0.2:
            header.append(b"Content-Transfer-Encoding: " + rng.choice([QP, b"7bit"]))
        preamble = [mutate(rng, b"preamble", inner)] if rng.random() < 0.3 else []
        return header + [b""] + preamble + multipart_body(rng, inner, depth + 1)
    if kind < 0.3:
        # A forwarded message: its own header block, then its body.
        header = [b"Content-Type: message/rfc822", b""] + header_lines(rng)
        if rng.random() < 0.6:
            inner = nested_boundary(rng, depth)
            return header + content_type_lines(rng, inner) + [b""] + multipart_body(rng, inner, depth + 1)
        return header + [b"Content-Transfer-Encoding: " + QP, b""] + section_lines(rng, boundary)
    header = [b"Content-Type: text/plain; charset=" + rng.choice([b"iso-2022-jp", b"utf-8", b"us-ascii"])]
    cte = rng.choice([QP, QP, QP, b"7bit", b"base64", b"8bit", b"Quoted-Printable", None])
    if cte is not None:
        header.append(b"Content-Transfer-Encoding: " + cte)
    if rng.random() < 0.1:
        header.append(b'Content-Disposition: inline; filename="a=b.txt"')
    if rng.random() < 0.05:
        # Not a multipart part header: its boundary is not one.
        header.append(b'X-Note: boundary="%s"' % nested_boundary(rng, depth))
    if cte == b"base64" and rng.random() < 0.7:
        # Padding "=" at a line end, right before the next delimiter.
        return header + [b""] + [b"QUJDREVGR0hJSktMTU5PUFFSU1RVVldY" * 2] * rng.randint(0, 3) + [b"QUI="]
    return header + [b""] + section_lines(rng, boundary)


def header_lines(rng):
    subject = b"Subject: test"
    if rng.random() < 0.2:
        # A long field line: its pieces are cut near the 1,023-byte limit.
        subject = b"Subject: " + b"s" * (rng.choice(LONG_LENGTHS) - 9)
    return [b"From: sender@example.com", subject, b"MIME-Version: 1.0"]


def message_lines(rng):
    boundary = random_boundary(rng)
    lines = header_lines(rng)
    if rng.random() < 0.55:
        lines += content_type_lines(rng, boundary)
        if rng.random() < 0.1:
            lines.append(b"Content-Transfer-Encoding: " + QP)
        if rng.random() > 0.1:
            lines.append(b"")
        lines += [mutate(rng, b"This is a multi-part message in MIME format.", boundary)]
        lines += multipart_body(rng, boundary, 0)
        if rng.random() < 0.3:
            lines.append(b"epilogue =41")
    else:
        lines.append(b"Content-Type: text/plain; charset=" + rng.choice([b"iso-2022-jp", b"utf-8"]))
        cte = rng.choice([QP, QP, QP, QP, b"7bit", b"Quoted-Printable", None])
        if cte is not None:
            lines.append(b"Content-Transfer-Encoding: " + cte)
        if rng.random() > 0.1:
            lines.append(b"")
        lines += section_lines(rng, boundary)
    return lines


def message(rng):
    lines = message_lines(rng)
    style = rng.randrange(4)
    ends = {0: [b"\n"], 1: [b"\r\n"], 2: [b"\n", b"\r\n"], 3: [b"\n", b"\r\n", b"\r\r\n"]}[style]
    data = b"".join(line + rng.choice(ends) for line in lines)
    if rng.random() < 0.15:
        data = data.rstrip(b"\r\n")
    for odd in (b"\x00", b"\r", CTRL_Z):
        if rng.random() < 0.1:
            at = rng.randint(0, len(data))
            data = data[:at] + odd + data[at:]
    return data


# ---------------------------------------------------------------------------
# The comparison.

CASES = int(os.environ.get("TAVLO_MODEL_CASES", "60" if EMULATOR else "400"))
SEED = int(os.environ.get("TAVLO_MODEL_SEED", "20260105"))
EVENTS = ["held back, then decoded on", "held back, then boundary line", "held back, then marker line",
          "held back, then end of file", "long boundary", "empty boundary", "boundary cut by a piece end",
          "joined -1", "joined some", "nested boundary learned", "enclosed message header",
          "second multipart header line", "encoded CR LF", "larger than a block"]

# A message this large has its output written beside the join pass.
BLOCK = 256 * 1024


class Model(TavloCase):
    def setUp(self):
        self.box = Sandbox(self)
        self.runs = 0

    def tool_run(self, source):
        """The tool on `source`, in the one folder, with fresh file names."""
        self.runs += 1
        inp, outp = "in%d.eml" % self.runs, "out%d.eml" % self.runs
        self.box.write(inp, source)
        result = self.box.run(inp, outp)
        self.assertEqual(result.stderr, b"", "nothing goes to standard error")
        output = self.box.read(outp) if self.box.exists(outp) else None
        actual = Outcome(result.stdout, result.status, self.box.work_bytes(), output)
        os.remove(self.box.path(inp))
        if output is not None:
            os.remove(self.box.path(outp))
        model = model_run(source, inp, outp)
        return actual, model

    def mismatch(self, source):
        actual, model = self.tool_run(source)
        return actual.differs(model)

    def shrink(self, source):
        """Drops runs of lines, ever shorter, while the tool and the model still disagree."""
        lines = source.splitlines(keepends=True)
        budget = 300
        for size in (32, 8, 1):
            i = 0
            while i < len(lines) and budget > 0:
                trial = lines[:i] + lines[i + size:]
                budget -= 1
                if trial and self.mismatch(b"".join(trial)):
                    lines = trial
                else:
                    i += size
        return b"".join(lines)

    def keep(self, name, source, actual, model):
        folder = os.path.join(FAILED_DIR, name)
        os.makedirs(folder, exist_ok=True)
        files = {"input.eml": source}
        for who, result in (("tool", actual), ("model", model)):
            files[who + ".stdout"] = result.stdout
            files[who + ".status"] = b"%d\n" % result.status
            files[who + ".work"] = result.work
            if result.output is not None:
                files[who + ".out"] = result.output
        for file_name, data in files.items():
            with open(os.path.join(folder, file_name), "wb") as f:
                f.write(data)
        return folder

    def test_random_messages(self):
        rng = random.Random(SEED)
        failures = []
        seen = set()
        for case in range(CASES):
            source = message(rng)
            if case % 40 == 39:
                # Messages one after the other, as in a mailbox file.
                while len(source) <= BLOCK:
                    source += message(rng)
            if len(source) > BLOCK:
                seen.add("larger than a block")
            actual, model = self.tool_run(source)
            seen |= model.events
            if actual.differs(model):
                failures.append((len(source), case, source))
        if failures:
            _, case, source = min(failures)
            small = self.shrink(source)
            actual, model = self.tool_run(small)
            folder = self.keep("model-case-%d" % case, small, actual, model)
            self.fail("%d of %d cases differ (%s); the smallest, case %d shrunk to %d bytes, is kept in %s"
                      % (len(failures), CASES, ", ".join(actual.differs(model)), case, len(small), folder))
        if CASES >= 400:
            # The generator must keep reaching the rare paths, or this suite
            # would quietly stop comparing them.
            self.assertEqual([e for e in EVENTS if e not in seen], [])


if __name__ == "__main__":
    unittest.main()
