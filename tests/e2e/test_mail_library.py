"""Messages composed by Python's email package, whose encoder picks the soft
breaks and boundaries; the same package parses the converted result."""

import email
import email.policy
import random
import unittest
from email.message import EmailMessage

from harness import Sandbox, TavloCase, fixture

JAPANESE = "日本語のテキストです。メールの本文として十分に長い段落を作ります。"
SAMPLES = [
    JAPANESE * 3 + "\n二行目。\n",
    "Plain ASCII with = signs, trailing blanks   \nand a very long line " + "word " * 60 + "\n",
    "Caf\u00e9 cr\u00e8me, na\u00efve \u00fcber \u00e6\u00f8\u00e5 \u20ac 100\n" * 20,
    "\tTabs\tand = and == and =41 written literally\n",
]


def compose(rng):
    """A multipart/mixed message with quoted-printable, 7bit and base64 parts."""
    msg = EmailMessage()
    msg["From"] = "sender@example.com"
    msg["To"] = "rcpt@example.com"
    msg["Subject"] = "test " + str(rng.randrange(10**6))
    msg.set_content("7bit part\nplain text =41 kept\n", cte="7bit")
    for text in rng.sample(SAMPLES, rng.randint(1, len(SAMPLES))):
        charset = "iso-2022-jp" if text is SAMPLES[0] and rng.random() < 0.5 else "utf-8"
        msg.add_attachment(text, subtype="plain", charset=charset, cte="quoted-printable")
        if rng.random() < 0.5:
            data = bytes(rng.randrange(256) for _ in range(rng.randint(1, 3000)))
            msg.add_attachment(data, maintype="application", subtype="octet-stream", filename="data.bin")
    return msg


def lf(data):
    return data.replace(b"\r\n", b"\n")


HTML = ("<html><body><p style=\"color: red\">" + JAPANESE * 2 + "</p><img src=\"cid:img1\" alt=\"a=b\">" +
        " text " * 30 + "</body></html>\n")


def binary(rng):
    # A length that is no multiple of 3, so the base64 ends in padding.
    return bytes(rng.randrange(256) for _ in range(rng.choice([1, 2, 4, 5]) + 3 * rng.randint(10, 700)))


def leaf(rng, kind):
    part = EmailMessage()
    if kind == "plain":
        part.set_content(rng.choice(SAMPLES), cte="quoted-printable")
    elif kind == "html":
        part.set_content(HTML, subtype="html", cte="quoted-printable")
    elif kind == "image":
        part.set_content(binary(rng), maintype="image", subtype="png", cid="<img1>")
    else:
        part.set_content(binary(rng), maintype="application", subtype="pdf", filename="doc.pdf",
                         disposition="attachment")
    return part


def multipart(subtype, parts):
    msg = EmailMessage()
    msg.make_mixed() if subtype == "mixed" else None
    msg.set_type("multipart/" + subtype)
    for part in parts:
        msg.attach(part)
    return msg


def nested(rng, shape):
    """The message a mail program composes for one of the shapes below."""
    if shape == "mixed[alternative[plain, html], attachment]":
        msg = multipart("mixed", [multipart("alternative", [leaf(rng, "plain"), leaf(rng, "html")]),
                                  leaf(rng, "attachment")])
    elif shape == "mixed[related[html, image], attachment]":
        msg = multipart("mixed", [multipart("related", [leaf(rng, "html"), leaf(rng, "image")]),
                                  leaf(rng, "attachment")])
    elif shape == "alternative[plain, related[html, image]]":
        msg = multipart("alternative", [leaf(rng, "plain"), multipart("related", [leaf(rng, "html"),
                                                                                    leaf(rng, "image")])])
    else:
        inner = multipart("mixed", [leaf(rng, "plain"), leaf(rng, "attachment")])
        inner["From"] = "first@example.com"
        inner["Subject"] = "forwarded"
        forward = EmailMessage()
        forward.set_content(inner)
        msg = multipart("mixed", [leaf(rng, "plain"), forward])
    msg["From"] = "sender@example.com"
    msg["To"] = "rcpt@example.com"
    msg["Subject"] = shape
    return msg


SHAPES = ["mixed[alternative[plain, html], attachment]", "mixed[related[html, image], attachment]",
          "alternative[plain, related[html, image]]", "mixed[plain, message/rfc822[mixed[plain, attachment]]]"]


class MailLibrary(TavloCase):
    def test_round_trip(self):
        rng = random.Random(20261222)
        for i in range(12):
            msg = compose(rng)
            linesep = "\r\n" if i % 2 else "\n"
            source = msg.as_bytes(policy=email.policy.default.clone(linesep=linesep))
            original = email.message_from_bytes(source, policy=email.policy.default)
            with self.subTest(message=i, linesep=repr(linesep)):
                box = Sandbox(self)
                box.write("in.eml", source)
                result = box.run("in.eml", "out.eml")
                self.assertEqual(result.status, 0, result.stdout)
                converted = email.message_from_bytes(box.read("out.eml"), policy=email.policy.default)
                self.assertEqual(converted.get_content_type(), "multipart/alternative")
                before = list(original.iter_parts())
                after = list(converted.iter_parts())
                self.assertEqual(len(before), len(after))
                for old, new in zip(before, after):
                    if old["Content-Transfer-Encoding"] == "quoted-printable":
                        self.assertEqual(new["Content-Transfer-Encoding"], "7bit")
                        self.assertEqual(lf(new.get_payload(decode=True)), lf(old.get_payload(decode=True)))
                    else:
                        self.assertEqual(str(new["Content-Transfer-Encoding"]),
                                         str(old["Content-Transfer-Encoding"]))
                        self.assertEqual(lf(new.get_payload(decode=True)), lf(old.get_payload(decode=True)))

    def test_nested_parts(self):
        rng = random.Random(20261223)
        for shape in SHAPES:
            for linesep in ("\n", "\r\n"):
                msg = nested(rng, shape)
                source = msg.as_bytes(policy=email.policy.default.clone(linesep=linesep))
                original = email.message_from_bytes(source, policy=email.policy.default)
                with self.subTest(shape=shape, linesep=repr(linesep)):
                    box = Sandbox(self)
                    box.write("in.eml", source)
                    result = box.run("in.eml", "out.eml")
                    self.assertEqual(result.status, 0, result.stdout)
                    converted = email.message_from_bytes(box.read("out.eml"), policy=email.policy.default)
                    before, after = list(original.walk()), list(converted.walk())
                    self.assertEqual(["multipart/alternative"] + [p.get_content_type() for p in before[1:]],
                                     [p.get_content_type() for p in after], "every part keeps its type and place")
                    for old, new in zip(before, after):
                        self.assertEqual(new.defects, [], new.get_content_type())
                        if old.is_multipart() or old.get_content_type() == "message/rfc822":
                            continue
                        cte = str(old["Content-Transfer-Encoding"])
                        self.assertEqual(str(new["Content-Transfer-Encoding"]),
                                         "7bit" if cte == "quoted-printable" else cte)
                        self.assertEqual(lf(new.get_payload(decode=True)), lf(old.get_payload(decode=True)),
                                         old.get_content_type())

    def test_real_mail_shapes(self):
        """A related message naming its root type on a continuation line, and
        a text whose line breaks are encoded as escapes."""
        cases = [("related_type_param", ["multipart/alternative", "multipart/alternative", "text/plain",
                                         "text/html", "image/gif"]),
                 ("encoded_line_breaks", ["text/plain"])]
        for name, types in cases:
            with self.subTest(name=name):
                source = fixture(name + ".eml")
                original = email.message_from_bytes(source, policy=email.policy.default)
                box = Sandbox(self)
                box.write("in.eml", source)
                result = box.run("in.eml", "out.eml")
                self.assertEqual(result.status, 0, result.stdout)
                output = box.read("out.eml")
                self.assertNotIn(b"\r\r", output)
                converted = email.message_from_bytes(output, policy=email.policy.default)
                self.assertEqual([p.get_content_type() for p in converted.walk()], types)
                for old, new in zip(original.walk(), converted.walk()):
                    self.assertEqual(new.defects, [])
                    if not old.is_multipart():
                        self.assertEqual(lf(new.get_payload(decode=True)), lf(old.get_payload(decode=True)))


# Messages as real mail carries them, each the smallest shape of a fault in
# telling markers apart: a word naming an encoding or a type outside the
# field that makes it one, a field name or value in another letter case, a
# part header line ending in "=", an encoded CR before a line break, and a
# forwarded message as the whole of its wrapper.
# Boundaries as mail programs make them: no text of the parts holds them.
OUTER, INNER = "----=_Part_0_1", "----=_Sig_2"
SOFT_BROKEN = ["Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: quoted-printable", "",
               "caf=C3=A9 au=", " lait"]
REAL_MAIL = {
    "encoding named outside its field": [
        "From: a@example.com", "Subject: Re: which one is quoted-printable?", "MIME-Version: 1.0",
        'Content-Type: multipart/mixed; boundary="%s"' % OUTER, "", "--" + OUTER,
        "X-MIME-Autoconverted: from quoted-printable to 8bit by mx.example.com id 1A2B",
        "Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: 8bit", "",
        "Grüße, http://e.com/?mc=021201", "--" + OUTER,
        "Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: quoted-printable", "",
        "Caf=C3=A9 is sent as quoted-printable.=0A=", "See you.", "--%s--" % OUTER],
    "type named outside its field": [
        "From: a@example.com",
        "X-Spamd-Result: default: False [-0.10 / 15.00]; MIME_GOOD(-0.10)[multipart/alternative,text/plain]",
        "MIME-Version: 1.0"] + SOFT_BROKEN,
    "boundary key in capitals": [
        'Content-Type: multipart/mixed; Boundary="%s"' % OUTER, "", "--" + OUTER] + SOFT_BROKEN + [
        "--%s--" % OUTER],
    "type in capitals": [
        'Content-Type: MULTIPART/MIXED; boundary="%s"' % OUTER, "", "--" + OUTER] + SOFT_BROKEN + [
        "--" + OUTER, "Content-Type: application/octet-stream", "Content-Transfer-Encoding: base64", "",
        "QUJDREVGR0hJ", "QQ==", "--%s--" % OUTER],
    "capitalised type, its root type on a line of its own": [
        "Content-Type: Multipart/related;", '\ttype="multipart/alternative";', '\tboundary="%s"' % OUTER, "",
        "--" + OUTER, "Content-Type: text/html; charset=utf-8", "Content-Transfer-Encoding: quoted-printable",
        "", "<p>caf=C3=A9 au=", " lait</p>", "--%s--" % OUTER],
    "encoding label in capitals": [
        'Content-Type: multipart/mixed; boundary="%s"' % OUTER, "", "--" + OUTER,
        "Received: from mx by mail.example.com (convert rfc822-to-quoted-printable)",
        "Content-Type: text/plain; charset=us-ascii", "Content-Transfer-Encoding: QUOTED-PRINTABLE", "",
        "a=3D41 costs=", " more", "--" + OUTER] + SOFT_BROKEN + ["--%s--" % OUTER],
    "encoded CR before a line break": [
        "Content-Type: text/plain; charset=us-ascii", "Content-Transfer-Encoding: quoted-printable", "",
        # The second line's pair is cut apart by the 1,023-byte piece.
        "line one=0D", "a" * 1020 + "=0D=0Athird line"],
    "part header line ending in =": [
        'Content-Type: multipart/mixed; boundary="%s"' % OUTER, "", "--" + OUTER,
        "Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: quoted-printable",
        "X-Message-Info: 5vMb+oo==", 'Content-Disposition: attachment; filename="a.txt"', "",
        "caf=C3=A9", "--%s--" % OUTER],
    "forwarded message as the whole message": [
        "From: list@example.com", "Subject: [list] wrapped", "MIME-Version: 1.0", "Content-Type: message/rfc822",
        "", "From: a@example.com", "Subject: signed", "MIME-Version: 1.0",
        'Content-Type: multipart/signed; protocol="application/pgp-signature"; boundary="%s"' % INNER, "",
        "--" + INNER] + SOFT_BROKEN + [
        "--" + INNER, 'Content-Type: application/pgp-signature; name="signature.asc"', "",
        "-----BEGIN PGP SIGNATURE-----", "", "iQEzBAEBCAAdFiEE", "QQ=", "-----END PGP SIGNATURE-----",
        "--%s--" % INNER],
}
# The fields the conversion relabels.
RELABELLED = ("content-type", "content-transfer-encoding")


def reading(msg):
    """What a reader gets from each part: its type, the fields the
    conversion leaves alone, its transfer encoding, the parser's complaints
    and a leaf's decoded content."""
    parts = []
    for part in msg.walk():
        fields = [(name, str(value)) for name, value in part.items() if name.lower() not in RELABELLED]
        content = None if part.is_multipart() else lf(part.get_payload(decode=True))
        parts.append((part.get_content_type(), fields, str(part.get("Content-Transfer-Encoding", "")),
                      [type(d).__name__ for d in part.defects], content))
    return parts


def converted_reading(msg):
    """What the converted message must read as: a multipart relabelled as
    alternative, each quoted-printable part as 7bit, all else as it was."""
    parts = reading(msg)
    if msg.get_content_maintype() == "multipart":
        parts[0] = ("multipart/alternative",) + parts[0][1:]
    return [(kind, fields, "7bit" if cte == "quoted-printable" else cte, defects, content)
            for kind, fields, cte, defects, content in parts]


class RealMail(TavloCase):
    def test_markers_where_mime_puts_them(self):
        for name, lines in REAL_MAIL.items():
            # Read from the LF form: the tool reads CR LF as LF, where the
            # parser would keep a CR LF after an encoded CR.
            original = email.message_from_bytes("".join(line + "\n" for line in lines).encode(),
                                                policy=email.policy.default)
            expected = converted_reading(original)
            for linesep in ("\n", "\r\n"):
                with self.subTest(name, linesep=repr(linesep)):
                    box = Sandbox(self)
                    box.write("in.eml", "".join(line + linesep for line in lines).encode())
                    result = box.run("in.eml", "out.eml")
                    self.assertEqual(result.status, 0, result.stdout)
                    output = box.read("out.eml")
                    self.assertNotIn(b"\r\r", output)
                    self.assertEqual(reading(email.message_from_bytes(output, policy=email.policy.default)),
                                     expected)


if __name__ == "__main__":
    unittest.main()
