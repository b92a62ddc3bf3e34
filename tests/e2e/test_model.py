"""A differential test: a plain reference model of a whole run, written from
the tool's documented behaviour alone, against the built tool, over a few
hundred random mail-like messages. Every case compares the standard output,
the exit status, the work file and the output (or its absence) byte for byte."""

import os
import random
import re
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
# A field name, then blanks before its colon.
FIELD_NAME = re.compile(rb"([\x21-\x39\x3b-\x7e]+)[ \t]*:")
CTE = b"content-transfer-encoding"
CT = b"content-type"
# A header block's piece that ends it, and one that ends a part header by
# being the first of the part's text.
EMPTY = "empty piece"
TEXT = "text"
# What a body piece is besides text.
BOUNDARY = "boundary line"
HEADER = "part header"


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


class Block:
    """A header block being read: the top-level header or a part header."""

    def __init__(self, top):
        self.top = top
        self.first = True
        # The field of the last piece: its name in lower case, or None.
        self.field = None
        self.multipart = False
        self.message = False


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
        # The part header being read, or None outside one.
        self.part = None
        # Whether the next piece of the stream the pass reads starts a line.
        self.line_start = True
        # What the decoder held back at a piece cut: "=" or "=" and one hex digit.
        self.held = b""
        # A decoded CR whose next bytes are in the next piece.
        self.cr_pending = False
        # Which rare paths this run took, so the suite can tell it exercised them.
        self.events = set()

    def field_of(self, block, piece):
        """The field a piece of the block belongs to (a lower-case name or
        None), EMPTY for the piece that ends the block, or TEXT for a piece
        that ends a part header without belonging to it."""
        first, block.first = block.first, False
        if piece.startswith(b"\n"):
            if not self.line_start:
                self.events.add("header ended inside a line")
            return EMPTY
        if not self.line_start:
            if block.field in (CT, CTE):
                self.events.add("field cut by the piece")
            return block.field
        if piece[:1] in (b" ", b"\t"):
            return block.field
        name = FIELD_NAME.match(piece)
        if name:
            block.field = name.group(1).lower()
        elif block.top or (first and piece.startswith(b"From ")):
            block.field = None
        else:
            return TEXT
        return block.field

    def header_piece(self, block, field, piece):
        """What a piece of a header block teaches the block; True when it
        is a quoted-printable marker, which opens the section."""
        lower = piece.lower()
        if field == CT:
            if MULTIPART in lower:
                block.multipart = True
            if MESSAGE in lower:
                block.message = True
        if field == CTE and QP in piece:
            self.in_qp = True
            return True
        if QP in piece or (MULTIPART in lower and field != CT):
            self.events.add("marker outside its field")
        return False

    def open_body(self, top):
        """After the top-level header: a forwarded message alone in its
        wrapper starts the body with the enclosed message's header."""
        self.multipart = top.multipart
        if top.message and not top.multipart:
            self.events.add("top-level message/rfc822")
            self.part = Block(top=False)

    def is_boundary_line(self, piece):
        return (self.multipart and self.boundary in piece) or any(b in piece for b in self.nested)

    def follow_body_piece(self, piece):
        """BOUNDARY, HEADER or TEXT, and whether the piece is a marker. A
        boundary line (by the texts known before the piece) opens a part
        header; a piece of a part header can make it multipart, teach a
        nested boundary, or end it."""
        if self.is_boundary_line(piece):
            self.part = Block(top=False)
            self.in_qp = False
            return BOUNDARY, False
        block = self.part
        if block is None:
            return TEXT, False
        field = self.field_of(block, piece)
        if field is TEXT:
            self.events.add("part header ended by text")
            self.part = None
            return TEXT, False
        marker = self.header_piece(block, field, piece)
        if block.multipart and field == CT:
            value = boundary_value(self, piece)
            if value:
                if value == self.boundary or value in self.nested:
                    self.events.add("known boundary again")
                elif len(self.nested) == NESTED_MAX:
                    self.events.add("nested boundary past the last")
                else:
                    self.nested.append(value)
                    self.events.add("nested boundary learned")
        if field is EMPTY:
            if block.message:
                self.events.add("enclosed message header")
                self.part = Block(top=False)
            else:
                self.part = None
        return HEADER, marker

    def forget(self):
        self.multipart = False
        self.in_qp = False
        self.boundary = b""
        self.nested = []
        self.part = None
        self.line_start = True


def boundary_value(scan, piece):
    """The value of the first "boundary=" (in any case) in the piece, or None."""
    at = piece.lower().find(BOUNDARY_KEY)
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
    top = Block(top=True)
    for piece in rest:
        field = scan.field_of(top, piece)
        if scan.header_piece(top, field, piece):
            scan.markers += 1
        if field == CT:
            capture_boundary(scan, piece)
        work.append(piece)
        scan.line_start = piece.endswith(b"\n")
        if field is EMPTY:
            break
    scan.open_body(top)
    for piece in rest:
        kind, marker = scan.follow_body_piece(piece)
        scan.markers += marker
        # Lines are told apart on the input, before the join.
        scan.line_start = piece.endswith(b"\n")
        if kind is TEXT and scan.in_qp and b"=\n" in piece:
            piece = piece[:piece.find(b"=\n")]
            scan.joined += 1
        work.append(piece)
    scan.forget()
    if scan.joined == 0 and scan.markers > 0:
        scan.joined = -1
    return b"".join(work)


def rewrite_header(scan, pieces, out):
    """Consumes the header pieces from the iterator `pieces`. Only the first
    multipart marker is rewritten."""
    top = Block(top=True)
    for piece in pieces:
        field = scan.field_of(top, piece)
        scan.line_start = piece.endswith(b"\n")
        first_type = field == CT and not top.multipart
        marker = scan.header_piece(top, field, piece)
        at = piece.lower().find(MULTIPART) if field == CT else -1
        if at >= 0 and not first_type:
            scan.events.add("second multipart header line")
        if at >= 0 and first_type:
            out += piece[:at + len(b"multipart")] + b"/alternative;\n"
            remainder = piece[at + len(MULTIPART):]
            key = remainder.lower().find(BOUNDARY_KEY)
            piece = b"\t" + remainder[key:] if key >= 0 else b""
        if field == CT:
            capture_boundary(scan, piece)
        if marker:
            piece = mark_7bit(piece)
        out += piece
        if field is EMPTY:
            break
    scan.open_body(top)


def flush_held(scan, out, why):
    """Before a piece that is not decoded on: a CR still waiting for its
    next byte is written, then what was held back, as text."""
    if scan.cr_pending:
        scan.events.add("CR undecided, then " + why)
        out += b"\r"
        scan.cr_pending = False
    if scan.held:
        scan.events.add("held back, then " + why)
        out += scan.held
        scan.held = b""


def breaks_line(text):
    """Whether decoded text that goes on with `text` goes on with a line break."""
    return text[:1] == b"\n" or text[:3] in (b"=0A", b"=0a")


def decode(scan, piece, out):
    """Decodes a piece of a section as if its line were whole: an escape that
    a piece cut leaves incomplete is held back for the next piece, and so is
    a decoded CR that the cut parts from what follows it."""
    if scan.held:
        scan.events.add("held back, then decoded on")
    text = scan.held + piece
    cut = not piece.endswith(b"\n")
    if scan.cr_pending:
        if cut and text in (b"=", b"=0"):
            scan.held = text
            return
        scan.cr_pending = False
        if breaks_line(text):
            scan.events.add("CR before a line break in the next piece" + (", held back" if scan.held else ""))
        else:
            out += b"\r"
    scan.held = b""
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
            rest = text[eq + 3:]
            if value != 0x0D:
                out.append(value)
            elif rest[:1] == b"\n":
                scan.events.add("CR before a line break")
            elif rest[:3] in (b"=0A", b"=0a"):
                scan.events.add("encoded CR LF")
            elif cut and rest in (b"", b"=", b"=0"):
                scan.cr_pending = True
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
    # piece that is not decoded was never completed, so it stays text.
    for piece in pieces:
        kind, marker = scan.follow_body_piece(piece)
        scan.line_start = piece.endswith(b"\n")
        if kind is BOUNDARY:
            flush_held(scan, out, "boundary line")
            out += piece
        elif kind is HEADER:
            flush_held(scan, out, "part header")
            out += mark_7bit(piece) if marker else piece
        elif not scan.in_qp:
            flush_held(scan, out, "text outside a section")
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
               b"=4", b"=", b"=0D=0A", b"=e3=81=82", b"=1A", b"=0a", b"=\x00A", b"=4\x00", b"=0D", b"=0d=0D"]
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


def cr_at_cut(rng, boundary):
    """An encoded CR with the piece cut just before, inside or just after
    it or the escape of LF that follows it, or what follows being a line
    end, a boundary line or the end of the message."""
    after = rng.choice([b"=0A", b"=0A", b"=0a", b"=0A=", b"", b"", b"x", b"=41", b"=0=", b"--" + boundary])
    tail = b"=0D" + after
    # Mostly the cut right after the CR's escape or inside the next one.
    before = rng.choice([3, 3, 4, 5, rng.randint(0, len(tail))])
    head = b"=41=E3=81=82 " * rng.randint(0, 3)
    line = head + b"a" * (PIECE_MAX - before - len(head)) + tail
    # The empty line ends any soft-broken line before, so the cut falls
    # where it is meant to in the joined text too.
    return [b"", line]


def random_boundary(rng):
    return rng.choice([b"XYZ", b"b%d" % rng.randrange(100), b"----=_Part_%d" % rng.randrange(10**6),
                       b"=_alt_=", b"with space", b"q" * rng.choice([131, 132, 140]), b"bnd;x",
                       b"===============%d==" % rng.randrange(10**12)])


def field_name(rng, name):
    """A field name as mail programs write it: mostly as is, else in
    another letter case or with blanks before its colon."""
    form = rng.randrange(10)
    if form == 0:
        return name.lower() + b":"
    if form == 1:
        return name.upper() + b":"
    if form == 2:
        return name + rng.choice([b" ", b"\t", b" \t "]) + b":"
    return name + b":"


def cased(rng, word):
    form = rng.randrange(6)
    return word.upper() if form == 0 else word.capitalize() if form == 1 else word


def long_field(rng, name, value):
    """A field whose line the piece cuts: `value` falls after the cut, across
    it or before it."""
    start = name + b" x-pad="
    pad = PIECE_MAX - len(start) - rng.randint(-20, len(value) + 20)
    return start + b"p" * max(pad, 0) + b"; " + value


def cte_lines(rng, value):
    """The lines that name a part's transfer encoding."""
    name = field_name(rng, b"Content-Transfer-Encoding")
    form = rng.randrange(12)
    if form == 0:
        # Folded: the value on a continuation line.
        return [name, rng.choice([b" ", b"\t"]) + value]
    if form == 1:
        return [long_field(rng, name, value)]
    if form == 2:
        # Names that only look like it.
        return [rng.choice([b"Content-Transfer-Encodings: ", b"X-Content-Transfer-Encoding: ",
                            b"Content Transfer Encoding: "]) + value]
    return [name + b" " + value]


# Header lines that name an encoding or a type outside the field that would
# make it a marker, as mail servers, spam filters and people write them, and
# a field that ends in "=".
STRAY_FIELDS = [
    [b"X-MIME-Autoconverted: from quoted-printable to 8bit by mx.example.com id 1A2B"],
    [b"Subject: Re: quoted-printable or multipart/mixed?"],
    [b"X-Spamd-Result: default: False [-0.10 / 15.00]; MIME_GOOD(-0.10)[multipart/alternative,text/plain]"],
    [b"Received: from mx (convert rfc822-to-quoted-printable)", b"\tby mail; Mon, 1 Jan 2024"],
    [b"X-Mailer: a", b" quoted-printable multipart/related message/rfc822 boundary=\"zz\""],
    [b"Comments: Content-Type: multipart/mixed; boundary=zz"],
    [b"Content Transfer Encoding: quoted-printable"],
    [b"X-Message-Info: 5vMb+oo=="],
]


def stray_lines(rng):
    """None to two such fields, now and then one that the piece cuts."""
    lines = []
    for _ in range(rng.choice([0, 0, 1, 1, 2])):
        if rng.random() < 0.15:
            lines.append(long_field(rng, b"X-Spamd-Result:", b"MIME_GOOD[multipart/alternative] quoted-printable"))
        else:
            lines += rng.choice(STRAY_FIELDS)
    return lines


def content_type_lines(rng, boundary):
    """The header lines that announce a multipart message."""
    sub = rng.choice([b"mixed", b"related", b"alternative"])
    name = field_name(rng, b"Content-Type")
    multipart = cased(rng, b"multipart/")
    key = cased(rng, b"boundary=")
    form = rng.randrange(14)
    if form == 13:
        # The type names a forwarded message in a parameter.
        return [b'%s %s%s; type="message/rfc822"; %s"%s"' % (name, multipart, sub, key, boundary)]
    if form == 12:
        # The boundary after the piece cut, in the same field.
        return [long_field(rng, name + b" " + multipart + sub + b";", b'%s"%s"' % (key, boundary))]
    if form == 11:
        # A related message names its root type on a line of its own.
        return [b"%s %srelated;" % (name, multipart), b'\ttype="multipart/alternative";',
                b'\t%s"%s"' % (key, boundary)]
    if form == 10:
        # The piece cut falls at "boundary=" or just after it.
        start = b"%s %s%s;" % (name, multipart, sub)
        pad = PIECE_MAX - len(start) - len(BOUNDARY_KEY) - rng.randint(0, 2)
        return [start + b" " * pad + b'%s"%s"' % (key, boundary)]
    if form == 0:
        return [b'%s %s%s; %s"%s"' % (name, multipart, sub, key, boundary)]
    if form == 1:
        return [b"%s %s%s; %s%s" % (name, multipart, sub, key, boundary)]
    if form == 2:
        return [b"%s %s%s;" % (name, multipart, sub), b'\t%s"%s"' % (key, boundary)]
    if form == 3:
        return [b"%s %s%s;" % (name, multipart, sub), b" %s%s; type=x" % (key, boundary)]
    if form == 4:
        return [b'%s %s%s; charset=us-ascii; %s"%s"; type="a/b"' % (name, multipart, sub, key, boundary)]
    if form == 5:
        return [b"%s %s%s" % (name, multipart, sub)]
    if form == 6:
        return [b'%s %s%s; %s"%s' % (name, multipart, sub, key, boundary)]
    if form == 7:
        return [b"%s %s%s; %s" % (name, multipart, sub, key)]
    if form == 8:
        # Before the type, so the rewrite drops it.
        return [b'%s %s"%s" then multipart/%s' % (name, key, boundary, sub)]
    return [b'%s %s%s"%s"' % (name, multipart, key, boundary)]


def section_lines(rng, boundary):
    """The text of one quoted-printable section."""
    lines = []
    for _ in range(rng.randint(1, 4)):
        kind = rng.randrange(7)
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
        elif kind == 5:
            lines.append(b"")
        elif rng.random() < 0.5:
            lines += cr_at_cut(rng, boundary)
        else:
            # A text written with CR LF line ends, then encoded.
            lines += [b"line one=0D", b"Caf=C3=A9 is sent as quoted-printable.=0D", b"=0D"]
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


# First lines of a part's text that end its header where no empty line comes
# first: none starts with a field name and its colon.
HEADLESS_TEXT = [b"Hello, this part has no empty line =41=", b"Dear Sir: caf=C3=A9 is sent as quoted-printable=",
                 b"--not a delimiter=3D", b"=E3=81=82 Content-Transfer-Encoding: quoted-printable",
                 b"From the desk of: =41", b"\xe3\x81\x82: text"]


def end_of_header(rng, headless=0.15):
    """What ends a part header: mostly its empty line, else its text's first line."""
    return [b""] if rng.random() >= headless else [rng.choice(HEADLESS_TEXT)]


def forwarded(rng, boundary, depth):
    """A message's own header block and its body, as a forwarded message or
    its wrapper holds it."""
    lines = [b"From sender@example.com Mon Jan  1 00:00:00 2024"] if rng.random() < 0.3 else []
    lines += header_lines(rng)
    if rng.random() < 0.6:
        inner = nested_boundary(rng, depth)
        return lines + content_type_lines(rng, inner) + [b""] + multipart_body(rng, inner, depth + 1)
    return lines + cte_lines(rng, QP) + [b""] + section_lines(rng, boundary)


def part(rng, boundary, depth=0):
    kind = rng.random() if depth < 3 else 1
    # Lines before the first field: a mailbox separator, folded or not, or a
    # folded line.
    lead = rng.choice([[b"From someone Mon Jan  1 00:00:00 2024"], [b"From someone", b"\tMon Jan  1 2024"],
                       [b" folded before any field"]]) if rng.random() < 0.05 else []
    if kind < 0.2:
        # A nested multipart, announced the ways a top-level one is.
        inner = nested_boundary(rng, depth)
        header = lead + content_type_lines(rng, inner)
        if rng.random() < 0.2:
            header += cte_lines(rng, rng.choice([QP, b"7bit"]))
        preamble = [mutate(rng, b"preamble", inner)] if rng.random() < 0.3 else []
        return header + end_of_header(rng) + preamble + multipart_body(rng, inner, depth + 1)
    if kind < 0.3:
        # A forwarded message: its own header block, then its body.
        header = lead + [field_name(rng, b"Content-Type") + b" " + cased(rng, b"message/") + b"rfc822"]
        if rng.random() < 0.2:
            header += cte_lines(rng, rng.choice([QP, b"7bit"]))
        return header + end_of_header(rng, 0.3) + forwarded(rng, boundary, depth)
    header = lead + stray_lines(rng)
    header.append(field_name(rng, b"Content-Type") + b" text/plain; charset=" +
                  rng.choice([b"iso-2022-jp", b"utf-8", b"us-ascii"]))
    cte = rng.choice([QP, QP, QP, b"7bit", b"base64", b"8bit", b"Quoted-Printable", None])
    if cte is not None:
        header += cte_lines(rng, cte)
    if rng.random() < 0.15:
        # A line ending in "=" after the marker is no soft break.
        header.append(b"X-Message-Info: 5vMb+oo==")
    if rng.random() < 0.1:
        header.append(b'Content-Disposition: inline; filename="a=b.txt"')
    if rng.random() < 0.05:
        # Not a multipart part header: its boundary is not one.
        header.append(b'X-Note: boundary="%s"' % nested_boundary(rng, depth))
    if cte == b"base64" and rng.random() < 0.7:
        # Padding "=" at a line end, right before the next delimiter.
        return header + [b""] + [b"QUJDREVGR0hJSktMTU5PUFFSU1RVVldY" * 2] * rng.randint(0, 3) + [b"QUI="]
    return header + end_of_header(rng) + section_lines(rng, boundary)


def header_lines(rng):
    subject = b"Subject: test"
    if rng.random() < 0.2:
        # A long field line: its pieces are cut near the 1,023-byte limit.
        subject = b"Subject: " + b"s" * (rng.choice(LONG_LENGTHS) - 9)
    return [b"From: sender@example.com", subject, b"MIME-Version: 1.0"] + stray_lines(rng)


def message_lines(rng):
    boundary = random_boundary(rng)
    lines = [b"From sender@example.com Mon Jan  1 00:00:00 2024"] if rng.random() < 0.1 else []
    lines += header_lines(rng)
    kind = rng.random()
    if kind < 0.1:
        # A list's wrapper around a message it could not forward as is.
        lines.append(field_name(rng, b"Content-Type") + b" " + cased(rng, b"message/") + b"rfc822")
        if rng.random() < 0.3:
            lines += cte_lines(rng, rng.choice([QP, b"7bit"]))
        lines.append(b"")
        lines += forwarded(rng, boundary, 0)
    elif kind < 0.6:
        lines += content_type_lines(rng, boundary)
        if rng.random() < 0.1:
            lines += cte_lines(rng, QP)
        if rng.random() > 0.1:
            lines.append(b"")
        lines += [mutate(rng, b"This is a multi-part message in MIME format.", boundary)]
        lines += multipart_body(rng, boundary, 0)
        if rng.random() < 0.3:
            lines.append(b"epilogue =41")
    else:
        lines.append(field_name(rng, b"Content-Type") + b" text/plain; charset=" +
                     rng.choice([b"iso-2022-jp", b"utf-8"]))
        cte = rng.choice([QP, QP, QP, QP, b"7bit", b"Quoted-Printable", None])
        if cte is not None:
            lines += cte_lines(rng, cte)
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
EVENTS = ["held back, then decoded on", "held back, then boundary line", "held back, then end of file",
          "long boundary", "empty boundary", "boundary cut by a piece end", "joined -1", "joined some",
          "nested boundary learned", "enclosed message header", "second multipart header line",
          "encoded CR LF", "larger than a block", "marker outside its field", "field cut by the piece",
          "header ended inside a line", "part header ended by text", "CR before a line break",
          "CR before a line break in the next piece", "CR before a line break in the next piece, held back",
          "top-level message/rfc822"]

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
