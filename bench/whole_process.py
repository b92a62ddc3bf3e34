#!/usr/bin/env python3
"""Times whole tavlo runs side by side with the floor of their cost and with
reformime, on four message shapes and on a loop of small messages, and
measures peak memory.

    python3 bench/whole_process.py build/tavlo [--shape a|b|c|d|all] [--loop] [--nested]
                                   [--size-mib 64] [--runs 10] [--before OTHER/tavlo]

The shapes, generated once and kept in a cache folder (--cache):
  a  CR LF multipart/mixed: short hand-broken Japanese quoted-printable lines
     (UTF-8 and ISO-2022-JP parts) and a base64 attachment of a quarter of
     the size, what stored Japanese mail looks like;
  b  LF multipart/mixed: long paragraphs of dense escapes, soft-broken at 76
     columns;
  c  LF single part: mostly plain ASCII prose, soft-broken, a few escapes;
  d  CR LF single part: long soft-broken lines of dense escapes.
For each shape one hyperfine run times, side by side,
  tavlo      tavlo msg out (its own copy, so the work file sits beside it)
  before     the --before build the same way, when given
  floor      cat msg > a; cat a > b: copying the message twice, as tavlo does
  reformime  reformime -r8 < msg > out (MIME-aware, quoted-printable to 8bit)
each command's files of the run before removed untimed before each run
(hyperfine's --prepare), the work file kept from run to run as users keep
it (--fresh-work removes it too), wall medians and CPU (user + system)
means reported; reformime is timed only on messages it converts whole (at
most 250 MIME parts, decoded lines within 998 bytes). --loop (or --shape all) also times 300
conversions of a 4 KiB message in a shell loop, each iteration
`rm -f o.eml; ./tavlo in.eml o.eml >/dev/null` with the work file kept from
run to run, against `rm -f r.eml; reformime -r8 <in.eml >r.eml`, a loop
of /bin/true and one of `rm -f t.eml; /bin/true`. --nested times shape a
beside the same message with its parts three nested multiparts deep (four
boundaries to follow instead of one), and with --before both in that build
too, each removing its work file before each run as the single one does.
Peak resident memory comes from /usr/bin/time -v. With --before
both builds must write the same bytes, messages and status on every shape.
Prints the per-shape table of medians and ratios and the worst ratios.
--folder times tavlo-folder over 2,000 small messages made with Python's
email package from a fixed seed (Japanese and UTF-8 quoted-printable text
of 10-400 words, a third with an HTML alternative, a tenth with a small
attachment, half with CR LF), in one hyperfine run beside
  xargs      ls | xargs -P P, reformime -r8 on each file (P: processors)
  loop       a shell loop running reformime -r8 on each file
  script     the shell tavlo-folder it replaced (--old-folder, or taken
             from the repository's history), -j P
  before     another tavlo-folder build (--folder-before), -j P
each DEST removed before each run untimed (hyperfine's --prepare), and
rm -rf of 2,000 files timed on its own, so that the -j P ratio is also
given with that removal in both commands as before; with -j P against
xargs and -j 1 against the loop, and then its peak
memory with -j P on 2,000 and 20,000 small messages and on 20 of
--size-mib MiB, TMPDIR in the scratch folder.
--folder-large times tavlo-folder -j P over 4 x P copies of a 3 MiB message
of shape a (few enough parts that reformime converts it whole), beside the
one-copy floor, ls | xargs -P P -n 1 sh -c 'cat $0 > DEST/$0', and the same
xargs loop of reformime -r8, each into a new DEST, the one of its run before
removed untimed (--prepare); wall medians and CPU (user + system) means,
and tavlo-folder's peak memory.
--mbox times tavlo-folder over one mbox of 4,000 messages made as the 2,000
small ones are (mboxrd, each after a separator line and before an empty
line), beside `formail -s reformime -r8 < in > out` (procmail's formail
starting reformime for each message), each output removed untimed before
each run, and then its peak memory; where formail is missing it says so and
times tavlo-folder alone.
--shards (also part of --folder) reports how evenly --shard K/N shares out
the 20,000-message folder for N = 4, 16 and 64: each share as tavlo-folder
itself lists it (-n -r --shard K/N into a DEST that does not exist, so the
listing and the hash are the tool's own), the largest share against the
mean, in entries and in bytes; no message is converted for it.
Needs hyperfine, reformime (maildrop) and /usr/bin/time, but for --shards
alone.
"""

import argparse
import base64
import binascii
import email
import email.message
import email.policy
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
PROSE_WORDS = ("the message was sent to all of our members before meeting and a copy is kept in "
               "archive with notes about schedule for next week please reply if you cannot attend").split()
ACCENTED = ["café", "naïve", "résumé", "Zürich", "“quoted”", "déjà"]
LOOP_COUNT = 300
SHAPES = "abcd"
NESTED = "a3"  # shape a, its parts three nested multiparts deep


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


def prose_text(rng, words):
    out = []
    for _ in range(words):
        r = rng.random()
        out.append(rng.choice(ACCENTED) if r < 0.01 else rng.choice(PROSE_WORDS))
        if rng.random() < 0.08:
            out[-1] += "."
    return " ".join(out)


def qp_lines(data):
    """Quoted-printable with soft breaks at 76 columns, LF line ends."""
    return binascii.b2a_qp(data, istext=True)


def text_head(charset):
    return ('Content-Type: text/plain; charset="%s"\n'
            "Content-Transfer-Encoding: quoted-printable\n\n" % charset).encode()


def short_lines_part(rng, charset, paragraphs):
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
    return text_head(charset) + qp_lines(text.encode(charset))


def long_paragraphs_part(rng, paragraphs):
    """Japanese paragraphs of hundreds of characters with no hand break, so
    quoted-printable soft-breaks them at every 76th column."""
    text = "\n\n".join(japanese_text(rng, rng.randint(200, 1500)) for _ in range(paragraphs)) + "\n"
    return text_head("utf-8") + qp_lines(text.encode("utf-8"))


def crlf(b):
    return b.replace(b"\n", b"\r\n")


def header_block(content_type):
    return ("From: Sender <sender@example.org>\n"
            "To: List <list@example.org>\n"
            "Subject: =?utf-8?b?5Lya6K2w6LOH5paZ?=\n"
            "Date: Mon, 4 Mar 2024 09:00:00 +0900\n"
            "Message-ID: <bench.1@example.org>\n"
            "MIME-Version: 1.0\n" + content_type).encode()


def nested_boundary(level):
    """The boundary of a nested multipart, as mail libraries make them: the
    same form and length as the message's own, other digits."""
    return "===============%019d==" % (5036453838475867393 + 1111111111111111 * level)


def write_multipart(path, size, rng, pool, attachment_share, line_end, nested=0):
    """A multipart/mixed message of about size bytes: parts drawn from the
    pool in a shuffled order (varied text without spending minutes writing
    it), then a base64 attachment of attachment_share of the size. With
    nested levels, the parts sit that many multiparts deep instead, each the
    only part of the one around it; the rest is the same."""
    header = header_block('Content-Type: multipart/mixed; boundary="%s"\n\n'
                          "This is a multi-part message in MIME format.\n" % BOUNDARY)
    inner = BOUNDARY
    opening = closing_around = ""
    for level in range(1, nested + 1):
        boundary = nested_boundary(level)
        opening += '--%s\nContent-Type: multipart/%s; boundary="%s"\n\n' % (
            inner, ("alternative", "related", "mixed")[level % 3], boundary)
        closing_around = "--%s--\n" % inner + closing_around
        inner = boundary
    header += opening.encode()
    delimiter = ("--%s\n" % inner).encode()
    attachment = b""
    if attachment_share > 0:
        # base64 makes 4 bytes of 3, and 78 of every 76 with the CR LF.
        raw = rng.randbytes(int(size * attachment_share) * 3 // 4 * 76 // 78)
        attachment = (b'Content-Type: application/octet-stream; name="data.bin"\n'
                      b"Content-Transfer-Encoding: base64\n"
                      b'Content-Disposition: attachment; filename="data.bin"\n\n' + base64.encodebytes(raw))
    closing = ("--%s--\n" % inner + closing_around).encode()
    header, delimiter, attachment, closing = map(line_end, (header, delimiter, attachment, closing))
    pool = [line_end(part) for part in pool]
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
        if attachment:
            f.write(delimiter + attachment)
        f.write(closing)


def write_single(path, size, rng, pool, line_end):
    """A single-part quoted-printable message of about size bytes, its body
    paragraphs drawn from the pool."""
    header = line_end(header_block('Content-Type: text/plain; charset="utf-8"\n'
                                   "Content-Transfer-Encoding: quoted-printable\n\n"))
    pool = [line_end(p) for p in pool]
    with open(path, "wb") as f:
        f.write(header)
        written = len(header)
        while written < size:
            p = rng.choice(pool)
            f.write(p)
            written += len(p)


def make_message(path, shape, size, seed=1):
    rng = random.Random(seed)
    small = size < 1 << 20
    if shape in ("a", NESTED):
        paragraphs = 2 if small else 24
        pool = [short_lines_part(rng, "utf-8" if i % 3 else "iso-2022-jp", paragraphs) for i in range(48)]
        write_multipart(path, size, rng, pool, 0.25, crlf, nested=3 if shape == NESTED else 0)
    elif shape == "b":
        pool = [long_paragraphs_part(rng, 1 if small else 12) for _ in range(48)]
        write_multipart(path, size, rng, pool, 0, lambda b: b)
    elif shape == "c":
        pool = [qp_lines((prose_text(rng, rng.randint(40, 200)) + "\n\n").encode()) for _ in range(200)]
        write_single(path, size, rng, pool, lambda b: b)
    else:
        pool = [qp_lines((japanese_text(rng, rng.randint(300, 2000)) + "\n").encode()) for _ in range(200)]
        write_single(path, size, rng, pool, crlf)


def fs_type(path):
    return subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True).stdout.strip()


def on_disk(base):
    """base, or the current folder when base is in memory: tmpfs would take
    the disk out of what is measured."""
    return os.getcwd() if fs_type(base) in ("tmpfs", "ramfs") else base


def cached_message(cache, shape, size):
    """The message of that shape and size, generated on first use."""
    os.makedirs(cache, exist_ok=True)
    path = os.path.join(cache, "shape-%s-%d.eml" % (shape, size))
    if not os.path.exists(path):
        make_message(path + ".part", shape, size)
        os.replace(path + ".part", path)
    return path


def peak_rss_kib(command, cwd):
    """Maximum resident set size of one run, from /usr/bin/time -v."""
    r = subprocess.run(["/usr/bin/time", "-v", "sh", "-c", command], cwd=cwd, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("failed: %s\n%s" % (command, r.stderr))
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr).group(1))


def hyperfine(folder, commands, runs, name, prepare=None):
    """Times the (name, command) pairs side by side; returns their medians
    (cpu_means gives their processor time from the same run).
    prepare: a command for each, run untimed before each of its runs."""
    out = os.path.join(folder, "times-%s.json" % name)
    hf = ["hyperfine", "--style", "basic", "--warmup", "1", "--runs", str(runs), "--export-json", out]
    for p in prepare or []:
        hf += ["--prepare", p]
    for label, command in commands:
        hf += ["--command-name", label, command]
    subprocess.run(hf, cwd=folder, check=True)
    with open(out) as f:
        return {r["command"]: r["median"] for r in json.load(f)["results"]}


def cpu_means(folder, name):
    """The mean processor time (user + system) of each command of the
    hyperfine run called name."""
    with open(os.path.join(folder, "times-%s.json" % name)) as f:
        return {r["command"]: r["user"] + r["system"] for r in json.load(f)["results"]}


# What reformime converts whole: it keeps at most about 300 MIME parts, and
# leaves quoted-printable undecoded where a decoded line would pass 998
# bytes, exiting 0 either way; a comparison with it holds only on messages
# within both.
REFORMIME_PARTS = 250
REFORMIME_LINE = 998


def reformime_limits(msg):
    """None when reformime converts msg whole, else why not."""
    with open(msg, "rb") as f:
        m = email.message_from_binary_file(f, policy=email.policy.compat32)
    parts = 0
    longest = 0
    for part in m.walk():
        parts += 1
        if part.get("Content-Transfer-Encoding", "").lower() == "quoted-printable":
            body = part.get_payload(decode=True) or b""
            longest = max([longest] + [len(l) for l in body.replace(b"\r\n", b"\n").split(b"\n")])
    if parts > REFORMIME_PARTS:
        return "%d MIME parts, more than %d" % (parts, REFORMIME_PARTS)
    if longest > REFORMIME_LINE:
        return "a decoded line of %d bytes, more than %d" % (longest, REFORMIME_LINE)
    return None


def same_results(folder, msg):
    """Runs both builds on msg; true when they write the same work file,
    output, messages and status."""
    runs = []
    for exe, out, work in (("./tavlo", "cmp.eml", "tavlo.tmp"), ("./before/tavlo", "cmp.eml", "before/tavlo.tmp")):
        for old in (out, work):
            if os.path.exists(os.path.join(folder, old)):
                os.remove(os.path.join(folder, old))
        r = subprocess.run([exe, msg, out], cwd=folder, capture_output=True)
        with open(os.path.join(folder, out), "rb") as f, open(os.path.join(folder, work), "rb") as w:
            runs.append((r.returncode, r.stdout, f.read(), w.read()))
    os.remove(os.path.join(folder, "cmp.eml"))
    return runs[0] == runs[1]


def time_shape(folder, msg, args, with_reformime):
    """Medians and processor times of one shape. Each command's files of the
    run before are removed untimed (hyperfine's --prepare): removing a large
    file costs the kernel time that is no part of either tool's work. The
    work file is kept from run to run, as users keep it, unless --fresh-work."""
    commands = [("tavlo", "./tavlo %s out.eml >/dev/null" % msg)]
    prepare = ["rm -f out.eml" + (" tavlo.tmp" if args.fresh_work else "")]
    if args.before:
        commands.append(("before", "./before/tavlo %s out-b.eml >/dev/null" % msg))
        prepare.append("rm -f out-b.eml" + (" before/tavlo.tmp" if args.fresh_work else ""))
    commands.append(("floor", "cat %s > a; cat a > b" % msg))
    prepare.append("rm -f a b")
    if with_reformime:
        commands.append(("reformime", "reformime -r8 < %s > r.eml" % msg))
        prepare.append("rm -f r.eml")
    name = os.path.basename(msg)
    return hyperfine(folder, commands, args.runs, name, prepare), cpu_means(folder, name)


def time_loop(folder, small, args):
    """300 conversions of the small message in a shell loop as a user writes
    one: each removes the output of the one before and converts in.eml to
    the same name, and the work file stays from one run to the next (the
    first timed loop finds it from the warmup). Beside it the same loop of
    reformime; one that only starts /bin/true, what starting 300 programs
    from the shell costs at least; and one that starts rm and /bin/true, as
    both converting loops start rm before their tool."""
    shutil.copyfile(small, os.path.join(folder, "in.eml"))
    loop = "for i in $(seq %d); do %%s; done" % LOOP_COUNT
    commands = [("tavlo", loop % "rm -f o.eml; ./tavlo in.eml o.eml >/dev/null")]
    if args.before:
        commands.append(("before", loop % "rm -f o-b.eml; ./before/tavlo in.eml o-b.eml >/dev/null"))
    commands += [("reformime", loop % "rm -f r.eml; reformime -r8 <in.eml >r.eml"),
                 ("true", loop % "/bin/true"),
                 ("rm+true", loop % "rm -f t.eml; /bin/true")]
    return hyperfine(folder, commands, args.runs, "loop")


FOLDER_COUNT = 2000
# The shell script tavlo-folder was before it became a program.
OLD_FOLDER_COMMIT = "d7bd475"


def folder_message(rng, index):
    """One small message as a mail program writes it."""
    policy = email.policy.SMTP if index % 2 == 0 else email.policy.default
    msg = email.message.EmailMessage(policy=policy)
    msg["From"] = "Sender %d <sender%d@example.org>" % (index, index)
    msg["To"] = "archive@example.org"
    msg["Subject"] = "message %d" % index
    msg["Message-ID"] = "<folder.%d@example.org>" % index
    words = rng.randint(10, 400)
    if index % 2:
        body = japanese_text(rng, words * 2)
        body = "\n".join(body[i:i + 38] for i in range(0, len(body), 38)) + "\n"
    else:
        body = prose_text(rng, words) + "\n"
    msg.set_content(body, cte="quoted-printable")
    if index % 3 == 0:
        msg.add_alternative("<html><body><p>%s</p></body></html>\n" % body.replace("\n", "<br>\n"),
                            subtype="html", cte="quoted-printable")
    if index % 10 == 7:
        msg.add_attachment(rng.randbytes(rng.randint(200, 4000)), maintype="application",
                           subtype="octet-stream", filename="data%d.bin" % index)
    return msg.as_bytes()


def folder_of_messages(cache, count):
    """count small messages, generated once into a cache folder."""
    folder = os.path.join(cache, "folder-%d" % count)
    if not os.path.isdir(folder):
        rng = random.Random(23)
        part = folder + ".part"
        shutil.rmtree(part, ignore_errors=True)
        os.makedirs(part)
        for i in range(count):
            with open(os.path.join(part, "msg-%05d.eml" % i), "wb") as f:
                f.write(folder_message(rng, i))
        os.replace(part, folder)
    return folder


def folder_of_big(cache, size, count=20):
    folder = os.path.join(cache, "folder-big-%d-%d" % (size, count))
    if not os.path.isdir(folder):
        os.makedirs(folder + ".part", exist_ok=True)
        msg = cached_message(cache, "a", size)
        for i in range(count):
            target = os.path.join(folder + ".part", "big-%02d.eml" % i)
            if not os.path.exists(target):
                shutil.copyfile(msg, target)
        os.replace(folder + ".part", folder)
    return folder


MBOX_COUNT = 4000


def mbox_of_messages(cache, count):
    """One mbox of count small messages, made as the folder's are, generated
    once into a folder of its own in the cache; its path."""
    folder = os.path.join(cache, "mbox-%d" % count)
    path = os.path.join(folder, "inbox")
    if not os.path.exists(path):
        os.makedirs(folder, exist_ok=True)
        rng = random.Random(23)
        with open(path + ".part", "wb") as f:
            for i in range(count):
                # Quoted as mboxrd writers quote: a From line gains a ">".
                msg = re.sub(rb"(?m)^(>*From )", rb">\1", folder_message(rng, i))
                f.write(b"From sender%d@example.org Mon Jan  1 00:00:00 2024\n" % i + msg + b"\n")
        os.replace(path + ".part", path)
    return path


def time_mbox(folder, cache, args):
    """tavlo-folder over one mbox beside formail starting reformime for each
    of its messages, in one hyperfine run, then its peak memory. Returns
    the medians and the peak."""
    box = mbox_of_messages(cache, MBOX_COUNT)
    src = os.path.dirname(box)
    print("mbox: %s, %d messages, %d bytes" % (box, MBOX_COUNT, os.path.getsize(box)))
    exe = args.folder_exe or os.path.join(os.path.dirname(os.path.abspath(args.tavlo)), "folder", "tavlo-folder")
    shutil.copy2(exe, os.path.join(folder, "tavlo-folder"))
    tmp = os.path.join(folder, "tmp")
    os.makedirs(tmp, exist_ok=True)
    env = "TMPDIR=%s " % tmp
    commands = [("folder", "%s./tavlo-folder %s m1 >/dev/null" % (env, src))]
    prepare = ["rm -rf m1"]
    if shutil.which("formail"):
        commands.append(("formail", "formail -s reformime -r8 < %s > m2.mbox" % box))
        prepare.append("rm -f m2.mbox")
    else:
        print("mbox: formail (procmail) is missing: tavlo-folder is timed alone, with no peer to compare")
    medians = hyperfine(folder, commands, args.runs, "mbox", prepare)
    if os.path.getsize(os.path.join(folder, "m1", "inbox")) == 0:
        sys.exit("mbox: tavlo-folder wrote no mbox")
    rss = peak_rss_kib("rm -rf mm; %s./tavlo-folder %s mm >/dev/null" % (env, src), folder)
    return medians, rss


LARGE_SIZE = 3 << 20


def processors():
    """The processors this process may run on, as nproc counts them."""
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1


def time_folder_large(folder, cache, args):
    """tavlo-folder -j P over 4 x P copies of a 3 MiB message of shape a,
    beside the one-copy floor (cat of each file into DEST, xargs -P P) and
    the same xargs loop of reformime, in one hyperfine run; each DEST is
    made afresh by its command, the one of its run before removed untimed
    (--prepare). Returns P, the medians, the CPU means and peak memory."""
    p = processors()
    count = 4 * p
    msg = cached_message(cache, "a", LARGE_SIZE)
    limit = reformime_limits(msg)
    if limit:
        sys.exit("folder-large: reformime would not convert the message whole: %s" % limit)
    src = folder_of_big(cache, LARGE_SIZE, count)
    print("folder-large: %s, %d copies of %s (%d bytes), P = %d" % (src, count, msg, os.path.getsize(msg), p))
    exe = args.folder_exe or os.path.join(os.path.dirname(os.path.abspath(args.tavlo)), "folder", "tavlo-folder")
    shutil.copy2(exe, os.path.join(folder, "tavlo-folder"))
    tmp = os.path.join(folder, "tmp")
    os.makedirs(tmp, exist_ok=True)
    env = "TMPDIR=%s " % tmp
    xargs = "mkdir %s; cd %s && ls | xargs -P %d -n 1 sh -c '%s' "
    commands = [
        ("folder -j P", "%s./tavlo-folder -j %d %s L1 >/dev/null" % (env, p, src)),
        ("floor", xargs % ("L2", src, p, "cat \"$0\" > %s/L2/\"$0\"" % folder)),
        ("reformime", xargs % ("L3", src, p, "reformime -r8 < \"$0\" > %s/L3/\"$0\"" % folder)),
    ]
    prepare = ["rm -rf L1", "rm -rf L2", "rm -rf L3"]
    if args.folder_before:
        os.makedirs(os.path.join(folder, "before-folder"), exist_ok=True)
        shutil.copy2(args.folder_before, os.path.join(folder, "before-folder", "tavlo-folder"))
        commands.append(("before -j P", "%s./before-folder/tavlo-folder -j %d %s L4 >/dev/null" % (env, p, src)))
        prepare.append("rm -rf L4")
    medians = hyperfine(folder, commands, args.runs, "folder-large", prepare)
    cpu = cpu_means(folder, "folder-large")
    for d in ("L1", "L2", "L3") + (("L4",) if args.folder_before else ()):
        if len(os.listdir(os.path.join(folder, d))) != count:
            sys.exit("folder-large: %s does not hold every message" % d)
    rss = peak_rss_kib("rm -rf Lm; %s./tavlo-folder -j %d %s Lm >/dev/null" % (env, p, src), folder)
    return p, medians, cpu, rss


def time_folder(folder, cache, args):
    """tavlo-folder beside reformime and the old script over 2,000 small
    messages, all in one hyperfine run, then its peak memory."""
    p = os.cpu_count() or 1
    src = folder_of_messages(cache, FOLDER_COUNT)
    size = sum(os.path.getsize(os.path.join(src, n)) for n in os.listdir(src))
    print("folder: %s, %d messages, %d bytes, P = %d" % (src, FOLDER_COUNT, size, p))
    exe = args.folder_exe or os.path.join(os.path.dirname(os.path.abspath(args.tavlo)), "folder", "tavlo-folder")
    shutil.copy2(exe, os.path.join(folder, "tavlo-folder"))
    tmp = os.path.join(folder, "tmp")
    os.makedirs(tmp, exist_ok=True)
    env = "TMPDIR=%s " % tmp
    # Each command makes its DEST afresh; the DEST of its run before is
    # removed untimed (--prepare), as it is no part of either tool's work:
    # 2,000 files take rm -rf some 40 ms on ext4, near half of a -j P run.
    commands = [
        ("folder -j P", "%s./tavlo-folder -j %d %s d1 >/dev/null" % (env, p, src)),
        ("xargs -P P", "mkdir d2; cd %s && ls | xargs -P %d -n 50 sh -c "
         "'for f; do reformime -r8 < \"$f\" > %s/d2/\"$f\"; done' _" % (src, p, folder)),
        ("folder -j 1", "%s./tavlo-folder -j 1 %s d3 >/dev/null" % (env, src)),
        ("loop", "mkdir d4; cd %s && for f in *; do reformime -r8 < \"$f\" > %s/d4/\"$f\"; done" % (
            src, folder)),
    ]
    prepare = ["rm -rf d1", "rm -rf d2", "rm -rf d3", "rm -rf d4"]
    old = args.old_folder
    if old is None:
        repo = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
        got = subprocess.run(["git", "-C", repo, "show", OLD_FOLDER_COMMIT + ":contrib/tavlo-folder"],
                             capture_output=True)
        if got.returncode == 0:
            old = os.path.join(folder, "old-tavlo-folder.sh")
            with open(old, "wb") as f:
                f.write(got.stdout)
    if old:
        os.makedirs(os.path.join(folder, "old"), exist_ok=True)
        shutil.copy2(old, os.path.join(folder, "old", "tavlo-folder"))
        os.chmod(os.path.join(folder, "old", "tavlo-folder"), 0o755)
        shutil.copy2(args.tavlo, os.path.join(folder, "old", "tavlo"))
        commands.append(("script -j P", "%s./old/tavlo-folder -j %d %s d5 >/dev/null" % (env, p, src)))
        prepare.append("rm -rf d5")
    if args.folder_before:
        os.makedirs(os.path.join(folder, "before-folder"), exist_ok=True)
        shutil.copy2(args.folder_before, os.path.join(folder, "before-folder", "tavlo-folder"))
        commands.append(("before -j P", "%s./before-folder/tavlo-folder -j %d %s d6 >/dev/null" % (env, p, src)))
        prepare.append("rm -rf d6")
    commands.append(("rm -rf", "rm -rf d7"))
    prepare.append("cp -r d1 d7")
    medians = hyperfine(folder, commands, args.runs, "folder", prepare)
    # The runs above must have agreed: every message is in each DEST.
    for d in ("d1", "d3") + (("d5",) if old else ()) + (("d6",) if args.folder_before else ()):
        if len(os.listdir(os.path.join(folder, d))) != FOLDER_COUNT:
            sys.exit("folder: %s does not hold every message" % d)

    memory = []
    many = folder_of_messages(cache, 10 * FOLDER_COUNT)
    big = folder_of_big(cache, args.size_mib << 20)
    for label, where in (("%d small" % FOLDER_COUNT, src), ("%d small" % (10 * FOLDER_COUNT), many),
                         ("20 of %d MiB" % args.size_mib, big)):
        kib = peak_rss_kib("rm -rf dm; %s./tavlo-folder -j %d %s dm >/dev/null" % (env, p, where), folder)
        memory.append((label, kib))
    return p, medians, memory


SHARD_COUNTS = (4, 16, 64)


def shard_balance(folder, cache, args):
    """For each N, the largest share of the 20,000 messages against the
    mean, in entries and bytes, each share as `tavlo-folder -n -r --shard
    K/N` lists it. The shares must be disjoint and hold every message."""
    src = folder_of_messages(cache, 10 * FOLDER_COUNT)
    exe = args.folder_exe or os.path.join(os.path.dirname(os.path.abspath(args.tavlo)), "folder", "tavlo-folder")
    sizes = {n: os.path.getsize(os.path.join(src, n)) for n in os.listdir(src)}
    rows = []
    for n in SHARD_COUNTS:
        entries, nbytes, seen = [], [], set()
        for k in range(n):
            got = subprocess.run([exe, "-n", "-r", "--shard", "%d/%d" % (k, n), src,
                                  os.path.join(folder, "no-such-dest")], capture_output=True)
            if got.returncode != 0:
                sys.exit("shards: tavlo-folder -n --shard %d/%d failed: %s" % (k, n, got.stderr.decode()))
            names = [line[len("convert: "):] for line in got.stdout.decode().splitlines()]
            if seen & set(names):
                sys.exit("shards: share %d/%d holds names of another share" % (k, n))
            seen |= set(names)
            entries.append(len(names))
            nbytes.append(sum(sizes[name] for name in names))
        if seen != set(sizes):
            sys.exit("shards: the shares of N = %d do not hold every message" % n)
        rows.append((n, max(entries) / (sum(entries) / n), max(nbytes) / (sum(nbytes) / n)))
    return len(sizes), rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("tavlo", help="the built tavlo executable")
    ap.add_argument("--shape", choices=list(SHAPES) + ["all"], help="message shape (default: all)")
    ap.add_argument("--loop", action="store_true", help="the small-message loop (only it, unless --shape)")
    ap.add_argument("--nested", action="store_true",
                    help="shape a against the same message with its parts three nested multiparts deep "
                         "(only it, unless --shape or --loop)")
    ap.add_argument("--size-mib", type=int, default=64)
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--folder", action="store_true", help="tavlo-folder over a folder (only it, unless --shape)")
    ap.add_argument("--folder-large", action="store_true",
                    help="tavlo-folder over 4 x P copies of a 3 MiB message (only it, unless --shape)")
    ap.add_argument("--mbox", action="store_true",
                    help="tavlo-folder over one mbox of 4,000 messages beside formail (only it, unless --shape)")
    ap.add_argument("--shards", action="store_true",
                    help="how evenly --shard shares out 20,000 messages (only it, unless --shape)")
    ap.add_argument("--folder-exe", help="the built tavlo-folder (default: folder/tavlo-folder beside tavlo)")
    ap.add_argument("--folder-before", help="another tavlo-folder build, timed beside it with -j P")
    ap.add_argument("--old-folder", help="the shell tavlo-folder to time beside it (default: from git history)")
    ap.add_argument("--before", help="another tavlo build, timed beside the first as before")
    ap.add_argument("--fresh-work", action="store_true",
                    help="remove each build's work file before each run (default: kept, as users keep it)")
    ap.add_argument("--cache", default=os.path.join(os.path.expanduser("~"), ".cache", "tavlo-bench"),
                    help="folder for the generated messages (default ~/.cache/tavlo-bench)")
    ap.add_argument("--dir", help="folder for the scratch files (default: the temp folder unless it is tmpfs)")
    args = ap.parse_args()
    timed = args.shape or args.loop or args.nested or args.folder or args.folder_large or args.mbox or \
        not args.shards
    for tool in ("hyperfine", "reformime", "/usr/bin/time") if timed else ():
        if shutil.which(tool) is None:
            sys.exit("needs %s" % tool)
    if (args.shape is None and not args.loop and not args.nested and not args.folder and not args.folder_large and
            not args.mbox and not args.shards):
        args.shape = "all"
    shapes = [] if args.shape is None else list(SHAPES) if args.shape == "all" else [args.shape]
    loop = args.loop or args.shape == "all"

    cache = os.path.abspath(args.cache)
    folder = tempfile.mkdtemp(prefix="tavlo-bench-", dir=os.path.abspath(args.dir or on_disk(tempfile.gettempdir())))
    try:
        print("scratch folder %s (%s), cache %s (%s)" % (folder, fs_type(folder), cache, fs_type(os.path.dirname(cache))))
        shutil.copy2(args.tavlo, os.path.join(folder, "tavlo"))
        if args.before:
            # A folder of its own, so that it has its own work file.
            os.mkdir(os.path.join(folder, "before"))
            shutil.copy2(args.before, os.path.join(folder, "before", "tavlo"))
        size = args.size_mib << 20
        small = cached_message(cache, "a", 4 << 10)
        rows = []
        for shape in shapes:
            msg = cached_message(cache, shape, size)
            print("shape %s: %s, %d bytes" % (shape, msg, os.path.getsize(msg)))
            if args.before and not same_results(folder, msg):
                sys.exit("shape %s: tavlo and before write DIFFERENT bytes, messages or status" % shape)
            limit = reformime_limits(msg)
            if limit:
                print("shape %s: not timed beside reformime, which would not convert it whole: %s" % (shape, limit))
            median, cpu = time_shape(folder, msg, args, limit is None)
            rows.append((shape, median, cpu))
        if args.before:
            if not same_results(folder, small):
                sys.exit("the 4 KiB message: tavlo and before write DIFFERENT bytes, messages or status")
            print("tavlo and before: the same work file, output, messages and status on every message")
        loop_median = time_loop(folder, small, args) if loop else None
        folder_result = time_folder(folder, cache, args) if args.folder else None
        large_result = time_folder_large(folder, cache, args) if args.folder_large else None
        mbox_result = time_mbox(folder, cache, args) if args.mbox else None
        shards_result = shard_balance(folder, cache, args) if args.shards or args.folder else None
        nested_median = None
        if args.nested:
            single = cached_message(cache, "a", size)
            nested = cached_message(cache, NESTED, size)
            print("nested: %s, %d bytes, beside %s, %d bytes" % (
                nested, os.path.getsize(nested), single, os.path.getsize(single)))
            if args.before and not same_results(folder, nested):
                sys.exit("the nested message: tavlo and before write DIFFERENT bytes, messages or status")
            commands = [("single", "rm -f out.eml tavlo.tmp; ./tavlo %s out.eml >/dev/null" % single),
                        ("nested", "rm -f out.eml tavlo.tmp; ./tavlo %s out.eml >/dev/null" % nested)]
            if args.before:
                before = "rm -f out-b.eml before/tavlo.tmp; ./before/tavlo %s out-b.eml >/dev/null"
                commands += [("before single", before % single), ("before nested", before % nested)]
            nested_median = hyperfine(folder, commands, args.runs, "nested")

        print()
        if rows:
            print("%d MiB messages, wall medians and CPU (user + system) means of %d runs, one hyperfine run "
                  "per shape, the work file %s; reformime only on messages it converts whole (at most %d parts, "
                  "decoded lines within %d bytes)" % (
                      args.size_mib, args.runs, "removed before each run" if args.fresh_work else "kept",
                      REFORMIME_PARTS, REFORMIME_LINE))
            cols = ["tavlo (s)", "tavlo CPU (s)"]
            if args.before:
                cols += ["before (s)", "before CPU (s)", "wall tavlo/before", "CPU tavlo/before"]
            cols += ["floor (s)", "floor CPU (s)", "wall tavlo/floor", "CPU tavlo/floor",
                     "wall tavlo/reformime", "CPU tavlo/reformime"]
            print("| shape | " + " | ".join(cols) + " |")
            print("|---|" + "---:|" * len(cols))
            for shape, m, c in rows:
                cells = [m["tavlo"], c["tavlo"]]
                if args.before:
                    cells += [m["before"], c["before"], m["tavlo"] / m["before"], c["tavlo"] / c["before"]]
                cells += [m["floor"], c["floor"], m["tavlo"] / m["floor"], c["tavlo"] / c["floor"]]
                peer = ["%.2f" % (m["tavlo"] / m["reformime"]), "%.2f" % (c["tavlo"] / c["reformime"])] \
                    if "reformime" in m else ["-", "-"]
                print("| %s | " % shape + " | ".join("%.3f" % x for x in cells) + " | " + " | ".join(peer) + " |")
            worst_floor = max(rows, key=lambda r: r[1]["tavlo"] / r[1]["floor"])
            print()
            print("worst wall tavlo/floor %.2f (shape %s)" % (
                worst_floor[1]["tavlo"] / worst_floor[1]["floor"], worst_floor[0]))
            peers = [r for r in rows if "reformime" in r[1]]
            if peers:
                worst_peer = max(peers, key=lambda r: r[1]["tavlo"] / r[1]["reformime"])
                print("worst wall tavlo/reformime %.2f (shape %s)" % (
                    worst_peer[1]["tavlo"] / worst_peer[1]["reformime"], worst_peer[0]))
            if args.before:
                worst_before = max(rows, key=lambda r: r[1]["tavlo"] / r[1]["before"])
                worst_cpu = max(rows, key=lambda r: r[2]["tavlo"] / r[2]["before"])
                print("worst wall tavlo/before %.2f (shape %s), worst CPU tavlo/before %.2f (shape %s)" % (
                    worst_before[1]["tavlo"] / worst_before[1]["before"], worst_before[0],
                    worst_cpu[2]["tavlo"] / worst_cpu[2]["before"], worst_cpu[0]))
        if loop_median:
            m = loop_median
            print()
            print("%d conversions of a 4 KiB message in a shell loop, the work file kept, medians of %d runs" % (
                LOOP_COUNT, args.runs))
            print("| loop | median (s) | tavlo / loop | loop / true |")
            print("|---|---:|---:|---:|")
            for name in m:
                print("| %s | %.3f | %.2f | %.2f |" % (name, m[name], m["tavlo"] / m[name], m[name] / m["true"]))
        if nested_median:
            m = nested_median
            print()
            print("shape a with one boundary and with three nested ones, medians of %d runs" % args.runs)
            print("| message | tavlo (s) | / single |")
            print("|---|---:|---:|")
            for name in m:
                print("| %s | %.3f | %.3f |" % (name, m[name], m[name] / m["single"]))
            if "before nested" in m:
                print()
                print("wall tavlo/before: single %.3f, nested %.3f" % (
                    m["single"] / m["before single"], m["nested"] / m["before nested"]))
        if folder_result:
            p, m, memory = folder_result
            print()
            print("tavlo-folder over %d small messages, medians of %d runs (P = %d)" % (FOLDER_COUNT, args.runs, p))
            print("| command | median (s) |")
            print("|---|---:|")
            for name in m:
                print("| %s | %.3f |" % (name, m[name]))
            print()
            print("folder -j P / xargs -P P: %.3f (target <= 0.2)" % (m["folder -j P"] / m["xargs -P P"]))
            print("folder -j 1 / loop: %.3f (target <= 0.1)" % (m["folder -j 1"] / m["loop"]))
            if "script -j P" in m:
                print("folder -j P / script -j P: %.3f" % (m["folder -j P"] / m["script -j P"]))
            if "before -j P" in m:
                print("folder -j P / before -j P: %.3f" % (m["folder -j P"] / m["before -j P"]))
            print("with the rm -rf of a DEST timed in each: folder -j P / xargs -P P %.3f" % (
                (m["folder -j P"] + m["rm -rf"]) / (m["xargs -P P"] + m["rm -rf"])))
            limit = 16 * 1024 + 6 * 1024 * p
            print()
            print("tavlo-folder -j %d peak RSS (limit 16 MiB + 6 MiB per worker = %d KiB):" % (p, limit))
            for label, kib in memory:
                print("  %s: %d KiB (%s)" % (label, kib, "within" if kib <= limit else "OVER"))
        if large_result:
            p, m, c, rss = large_result
            print()
            print("tavlo-folder over %d copies of a %d MiB message of shape a (P = %d), wall medians and CPU "
                  "(user + system) means of %d runs, each DEST new, removed untimed before the next run" % (
                      4 * p, LARGE_SIZE >> 20, p, args.runs))
            print("| command | wall (s) | CPU (s) | wall / floor | CPU / floor |")
            print("|---|---:|---:|---:|---:|")
            for name in m:
                print("| %s | %.3f | %.3f | %.2f | %.2f |" % (
                    name, m[name], c[name], m[name] / m["floor"], c[name] / c["floor"]))
            print()
            print("folder -j P / floor: wall %.2f (target <= 1.25), CPU %.2f (target <= 2.5)" % (
                m["folder -j P"] / m["floor"], c["folder -j P"] / c["floor"]))
            print("folder -j P / reformime: wall %.2f, CPU %.2f" % (
                m["folder -j P"] / m["reformime"], c["folder -j P"] / c["reformime"]))
            if "before -j P" in m:
                print("folder -j P / before -j P: wall %.2f, CPU %.2f" % (
                    m["folder -j P"] / m["before -j P"], c["folder -j P"] / c["before -j P"]))
            limit = 16 * 1024 + 6 * 1024 * p
            print("tavlo-folder -j %d peak RSS: %d KiB (limit %d KiB, %s)" % (
                p, rss, limit, "within" if rss <= limit else "OVER"))
        if mbox_result:
            m, rss = mbox_result
            print()
            print("tavlo-folder over one mbox of %d messages, medians of %d runs" % (MBOX_COUNT, args.runs))
            print("| command | median (s) |")
            print("|---|---:|")
            for name in m:
                print("| %s | %.3f |" % (name, m[name]))
            print()
            if "formail" in m:
                print("folder / formail -s reformime: %.3f (target <= 0.2)" % (m["folder"] / m["formail"]))
            else:
                print("folder / formail -s reformime: not measured, formail (procmail) is missing")
            limit = 16 * 1024 + 6 * 1024
            print("tavlo-folder peak RSS: %d KiB (limit %d KiB, %s)" % (rss, limit, "within" if rss <= limit else "OVER"))
        if shards_result:
            count, balance = shards_result
            print()
            print("--shard K/N over %d messages, as tavlo-folder -n lists each share: the largest share / the mean"
                  % count)
            print("| N | entries | bytes |")
            print("|---:|---:|---:|")
            for n, by_entries, by_bytes in balance:
                print("| %d | %.2f | %.2f |" % (n, by_entries, by_bytes))
        if rows:
            big = cached_message(cache, rows[0][0], size)
            rss_big = peak_rss_kib("rm -f out.eml tavlo.tmp; ./tavlo %s out.eml >/dev/null" % big, folder)
            rss_small = peak_rss_kib("rm -f out.eml tavlo.tmp; ./tavlo %s out.eml >/dev/null" % small, folder)
            print()
            print("tavlo peak RSS: %d KiB on a 4 KiB message, %d KiB on shape %s (difference %d KiB)" % (
                rss_small, rss_big, rows[0][0], rss_big - rss_small))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
