"""Messages composed by Python's email package, whose encoder picks the soft
breaks and boundaries; the same package parses the converted result."""

import email
import email.policy
import random
import unittest
from email.message import EmailMessage

from harness import Sandbox, TavloCase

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


if __name__ == "__main__":
    unittest.main()
