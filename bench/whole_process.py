#!/usr/bin/env python3
"""Times a whole tavlo run on a large, realistic message side by side with
the floor of its cost and with the tools a user would pick instead, and
measures peak memory.

    python3 bench/whole_process.py build/tavlo [--size-mib 256] [--runs 10]

The message is multipart/mixed with CR LF line ends: quoted-printable UTF-8
and ISO-2022-JP text parts soft-broken at 76 columns, and a base64
attachment. In one hyperfine run it times
  tavlo      tavlo msg out (its own copy, so the work file sits beside it)
  floor      cat msg > a; cat a > b: copying the message twice, as tavlo does
  reformime  reformime -r8 < msg > out (MIME-aware, quoted-printable to 8bit)
  qprint     qprint -d -n msg out
Before every run each command's files from the run before are removed, so
each one starts from the same clean folder. Peak resident memory comes from
/usr/bin/time -v, for tavlo on a 4 KiB and on the large message.
Prints a table of medians and ratios. Needs hyperfine, reformime (maildrop),
qprint and /usr/bin/time.
"""

import argparse
import base64
import binascii
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

BOUNDARY = "===============5036453838475867393=="
KANA = "".join(chr(c) for c in range(0x3042, 0x3094))
# Common kanji, all in JIS X 0208, so the same text also encodes as ISO-2022-JP.
KANJI = "日本語文章会議資料送付確認予定連絡事項添付内容変更担当者参加申込期限返信願今週来月年度報告書作成開始終了時間場所東京大阪名古屋"
ASCII_WORDS = ["2024", "PDF", "OK", "Web", "ID", "A-101", "mail", "Tokyo"]


def japanese_text(rng, chars):
    out = []
    for _ in range(chars):
        r = rng.random()
        if r < 0.55:
            out.append(rng.choice(KANA))
        elif r < 0.90:
            out.append(rng.choice(KANJI))
        elif r < 0.95:
            out.append(rng.choice(ASCII_WORDS))
        else:
            out.append(rng.choice("、。"))
    return "".join(out)


def qp_lines(data):
    """Quoted-printable with soft breaks at 76 columns, LF line ends."""
    return binascii.b2a_qp(data, istext=True)


def text_part(rng, charset, paragraphs):
    """A text part as Japanese mail is written: short lines broken by hand,
    now and then a long unbroken one."""
    out = []
    for _ in range(rng.randint(1, paragraphs)):
        lines = []
        for _ in range(rng.randint(1, 8)):
            chars = rng.randint(10, 40) if rng.random() < 0.9 else rng.randint(60, 120)
            lines.append(japanese_text(rng, chars))
        out.append("\n".join(lines))
    text = "\n\n".join(out) + "\n"
    body = qp_lines(text.encode(charset))
    head = ('Content-Type: text/plain; charset="%s"\n'
            "Content-Transfer-Encoding: quoted-printable\n\n" % charset).encode()
    return head + body


def make_message(path, size, seed=1):
    """Writes a multipart/mixed message of about size bytes, CR LF line ends:
    three quarters text parts, one quarter a base64 attachment."""
    rng = random.Random(seed)
    header = ("From: Sender <sender@example.org>\n"
              "To: List <list@example.org>\n"
              "Subject: =?utf-8?b?5Lya6K2w6LOH5paZ?=\n"
              "Date: Mon, 4 Mar 2024 09:00:00 +0900\n"
              "Message-ID: <bench.1@example.org>\n"
              "MIME-Version: 1.0\n"
              'Content-Type: multipart/mixed; boundary="%s"\n\n'
              "This is a multi-part message in MIME format.\n" % BOUNDARY).encode()
    delimiter = ("--%s\n" % BOUNDARY).encode()
    # A pool of distinct parts, repeated in a shuffled order: varied text
    # without spending minutes writing it.
    paragraphs = 24 if size >= 1 << 20 else 2
    pool = [text_part(rng, "utf-8" if i % 3 else "iso-2022-jp", paragraphs) for i in range(48)]
    # base64 makes 4 bytes of 3, and 78 of every 76 with the CR LF.
    raw = rng.randbytes(size // 4 * 3 // 4 * 76 // 78)
    b64 = base64.encodebytes(raw)  # lines of 76 columns
    attachment = (b'Content-Type: application/octet-stream; name="data.bin"\n'
                  b"Content-Transfer-Encoding: base64\n"
                  b'Content-Disposition: attachment; filename="data.bin"\n\n' + b64)
    closing = ("--%s--\n" % BOUNDARY).encode()
    # Sizes are counted as written, CR LF line ends included.
    crlf = lambda b: b.replace(b"\n", b"\r\n")
    header, delimiter, attachment, closing = map(crlf, (header, delimiter, attachment, closing))
    pool = [crlf(part) for part in pool]
    with open(path, "wb") as f:
        f.write(header)
        written = len(header)
        text_budget = size - len(attachment) - len(closing) - len(delimiter)
        while True:
            part = rng.choice(pool)
            if written + len(delimiter) + len(part) > text_budget and written > len(header):
                break
            f.write(delimiter + part)
            written += len(delimiter) + len(part)
        f.write(delimiter + attachment + closing)


def fs_type(path):
    return subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True).stdout.strip()


def pick_folder(requested):
    """A scratch folder on a real disk: tmpfs would take the disk out of
    what is measured."""
    if requested:
        return tempfile.mkdtemp(prefix="tavlo-bench-", dir=requested)
    base = tempfile.gettempdir()
    if fs_type(base) in ("tmpfs", "ramfs"):
        base = os.getcwd()
    return tempfile.mkdtemp(prefix="tavlo-bench-", dir=base)


def peak_rss_kib(command, cwd):
    """Maximum resident set size of one run, from /usr/bin/time -v."""
    r = subprocess.run(["/usr/bin/time", "-v", "sh", "-c", command], cwd=cwd,
                       capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("failed: %s\n%s" % (command, r.stderr))
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr)
    return int(m.group(1))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("tavlo", help="the built tavlo executable")
    ap.add_argument("--size-mib", type=int, default=256)
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--before", help="another tavlo build, timed beside the first as tavlo-before")
    ap.add_argument("--dir", help="folder for the scratch files (default: the temp folder unless it is tmpfs)")
    args = ap.parse_args()
    for tool in ("hyperfine", "reformime", "qprint", "/usr/bin/time"):
        if shutil.which(tool) is None:
            sys.exit("needs %s" % tool)

    folder = pick_folder(args.dir)
    try:
        print("scratch folder %s (%s)" % (folder, fs_type(folder)))
        shutil.copy2(args.tavlo, os.path.join(folder, "tavlo"))
        if args.before:
            # A folder of its own, so that it has its own work file.
            os.mkdir(os.path.join(folder, "before"))
            shutil.copy2(args.before, os.path.join(folder, "before", "tavlo"))
        msg = os.path.join(folder, "msg.eml")
        small = os.path.join(folder, "small.eml")
        make_message(msg, args.size_mib << 20)
        make_message(small, 4 << 10)
        print("message %s: %d bytes" % (msg, os.path.getsize(msg)))

        # Each command with the files it writes, removed before every run.
        commands = [
            ("tavlo", "./tavlo msg.eml out.eml >/dev/null", "rm -f out.eml tavlo.tmp"),
            ("floor", "cat msg.eml > a; cat a > b", "rm -f a b"),
            ("reformime", "reformime -r8 < msg.eml > r.eml", "rm -f r.eml"),
            # qprint reads the whole message as quoted-printable and ends
            # with status 1 at the first "=" that is not an escape (the
            # boundary has many), decoding on regardless.
            ("qprint", "qprint -d -n msg.eml q.eml || true", "rm -f q.eml"),
        ]
        if args.before:
            commands.insert(1, ("tavlo-before", "./before/tavlo msg.eml out-before.eml >/dev/null",
                                "rm -f out-before.eml before/tavlo.tmp"))
        hf = ["hyperfine", "--style", "basic", "--warmup", "1", "--runs", str(args.runs),
              "--export-json", os.path.join(folder, "times.json")]
        for name, command, prepare in commands:
            hf += ["--prepare", prepare]
        for name, command, prepare in commands:
            hf += ["--command-name", name, command]
        subprocess.run(hf, cwd=folder, check=True)
        with open(os.path.join(folder, "times.json")) as f:
            results = {r["command"]: r for r in json.load(f)["results"]}
        median = {name: results[name]["median"] for name, _, _ in commands}

        rss = {}
        for name, command, prepare in commands:
            subprocess.run(["sh", "-c", prepare], cwd=folder, check=True)
            rss[name] = peak_rss_kib(command, folder)
        subprocess.run(["sh", "-c", "rm -f out.eml tavlo.tmp"], cwd=folder, check=True)
        rss_small = peak_rss_kib("./tavlo small.eml out.eml >/dev/null", folder)

        if args.before:
            # Faster must not mean different: both builds, the same bytes.
            runs = []
            for exe, out in (("./tavlo", "out.eml"), ("./before/tavlo", "out-before.eml")):
                subprocess.run(["rm", "-f", out], cwd=folder, check=True)
                r = subprocess.run([exe, "msg.eml", out], cwd=folder, capture_output=True)
                with open(os.path.join(folder, out), "rb") as f:
                    runs.append((r.returncode, r.stdout.replace(b"out-before", b"out"), f.read()))
            same = runs[0] == runs[1]
            print("tavlo and tavlo-before: %s output, messages and status" % ("the same" if same else "DIFFERENT"))
            if not same:
                sys.exit(1)

        size = os.path.getsize(msg) / (1 << 20)
        print()
        print("%d MiB message, medians of %d runs" % (round(size), args.runs))
        print("| command | median (s) | MiB/s | tavlo / command | peak RSS (KiB) |")
        print("|---|---:|---:|---:|---:|")
        for name, _, _ in commands:
            print("| %s | %.3f | %.0f | %.2f | %d |" % (
                name, median[name], size / median[name], median["tavlo"] / median[name], rss[name]))
        print()
        print("tavlo peak RSS: %d KiB on a 4 KiB message, %d KiB on the %d MiB message (difference %d KiB)" % (
            rss_small, rss["tavlo"], round(size), rss["tavlo"] - rss_small))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
