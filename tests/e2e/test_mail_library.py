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


if __name__ == "__main__":
    unittest.main()
