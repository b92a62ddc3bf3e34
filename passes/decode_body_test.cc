#include <gtest/gtest.h>

#include "passes/passes.h"
#include "tests/pass_runs.h"
#include "tests/text_streams.h"

namespace tavlo::passes {
namespace {

using testing::decode_section;
using testing::join;
using testing::new_pass_state;
using testing::rewrite;
using testing::written;
using textio::piece_max;

TEST(DecodeBody, DecodesEscapesInASection)
{
	auto state = new_pass_state();
	struct Row {
		const char *name;
		std::string body;
		std::string decoded; // as text: each LF reaches the file as CR LF
		std::int64_t count;
	};
	const Row rows[] = {
		{"two escapes", "=41=42\n", "AB\n", 2},
		{"escaped =", "=3D\n", "=\n", 1},
		{"decoded bytes are not examined again", "=3D41\n", "=41\n", 1},
		{"lower case", "=e3=81=82\n", "\xe3\x81\x82\n", 3},
		{"mixed case", "=Ab=aB\n", "\xab\xab\n", 2},
		{"zero value kept", "=00\n", "=00\n", 0},
		{"one digit before lf", "=0\n", "=0\n", 0},
		{"non-digit second", "=1G\n", "=1G\n", 0},
		{"non-digit first", "=G1\n", "=G1\n", 0},
		{"8-bit byte is no digit", std::string("=\xe3") + "1\n", std::string("=\xe3") + "1\n", 0},
		{"charset parameter", "charset=iso-2022-jp\n", "charset=iso-2022-jp\n", 0},
		{"format parameter", "format=flowed\n", "format=flowed\n", 0},
		{"= before an escape", "==41\n", "=A\n", 1},
		{"= and one digit keep their line end", "=4\nnext\n", "=4\nnext\n", 0},
		{"text = text keeps its line end", "a=b\n", "a=b\n", 0},
		{"trailing = kept", "=41=\n", "A=\n", 1},
		{"= alone", "=\n", "=\n", 0},
		{"digit then escape", "=4=41\n", "=4A\n", 1},
		{"encoded line break: one CR LF", "=0D=0A\n", "\n\n", 2},
		{"encoded line break, lower case, inside a line", "a=0d=0ab\n", "a\nb\n", 2},
		{"encoded line break, mixed case", "a=0D=0ab=0d=0Ac\n", "a\nb\nc\n", 4},
		{"encoded CR alone", "a=0Db\n", "a\rb\n", 1},
		{"encoded CR before a real line end: one CR LF", "a=0D\n", "a\n", 1},
		{"encoded CR before an encoded CR before a line end", "a=0D=0D\n", "a\r\n", 2},
		{"encoded CR at the end of the file", "x=0D", "x\r", 1},
		{"encoded CR before an encoded CR LF", "=0D=0D=0A\n", "\r\n\n", 3},
		{"encoded CR before an unfinished escape", "=0D=0\n", "\r=0\n", 1},
		{"encoded CR before a zero escape", "=0D=00\n", "\r=00\n", 1},
		{"encoded CR before an encoded LF at the end of the file", "x=0D=0A", "x\n", 2},
		{"escape at the end of the file", "x=41", "xA", 1},
		{"= at the end of the file", "x=", "x=", 0},
		{"= and a digit at the end of the file", "x=4", "x=4", 0},
		{"nul byte decoded around", std::string("\0=41\n", 5), std::string("\0A\n", 3), 1},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		EXPECT_EQ(decode_section(*state, row.body), written(row.decoded));
		EXPECT_EQ(state->scan.msg.decoded_count, row.count);
	}
}

// An escape decodes the same wherever the 1,023-byte piece cut falls.
TEST(DecodeBody, EscapeSplitByAPieceCut)
{
	struct Row {
		const char *name;
		std::string text, decoded;
	};
	const Row rows[] = {
		{"escape", "=E3", "\xe3"},
		{"escape then escape", "=E3=81", "\xe3\x81"},
		{"zero escape", "=00", "=00"},
		{"= before an escape", "==41", "=A"},
		{"bad second digit", "=4G", "=4G"},
		{"bad first digit", "=G4", "=G4"},
		{"digit then escape", "=4=41", "=4A"},
	};
	for (const Row &row : rows) {
		for (std::size_t cut = 1; cut <= 5 + row.text.size(); ++cut) {
			// The cut runs from two bytes before the text to two bytes past it.
			for (std::size_t line_cut : {piece_max, 2 * piece_max}) {
				SCOPED_TRACE(std::string(row.name) + " cut " + std::to_string(cut) + " at " +
					std::to_string(line_cut));
				std::string lead(line_cut + 3 - cut, 'x');
				std::string line = lead + row.text + "tail\n";
				EXPECT_EQ(decode_section(line), written(lead + row.decoded + "tail\n"));
			}
		}
	}
}

// A decoded CR is dropped before a line break wherever the 1,023-byte
// piece cut falls: in the piece after it, after a held-back escape put in
// front, or within a held-back escape of the CR itself.
TEST(DecodeBody, EncodedCrAtAPieceCut)
{
	auto state = new_pass_state();
	struct Row {
		const char *name;
		std::size_t lead; // bytes before text on the line
		std::string text, decoded;
		std::int64_t count;
	};
	const Row rows[] = {
		{"CR LF escapes, CR escape ends the piece", piece_max - 3, "=0D=0Atail\n", "\ntail\n", 2},
		{"CR LF escapes, LF escape cut after its =", piece_max - 4, "=0D=0Atail\n", "\ntail\n", 2},
		{"CR LF escapes, LF escape cut after its 0", piece_max - 5, "=0D=0atail\n", "\ntail\n", 2},
		{"CR LF escapes in the first piece", piece_max - 6, "=0D=0Atail\n", "\ntail\n", 2},
		{"CR LF escapes, CR escape held back as =0", piece_max - 2, "=0D=0Atail\n", "\ntail\n", 2},
		{"CR LF escapes, CR escape held back as =", piece_max - 1, "=0D=0Atail\n", "\ntail\n", 2},
		{"CR escape ends the piece, the LF the next", piece_max - 3, "=0D\nnext\n", "\nnext\n", 1},
		{"CR escape held back, then the LF", piece_max - 2, "=0D\nnext\n", "\nnext\n", 1},
		{"CR escape ends the piece, text follows", piece_max - 3, "=0Dtail\n", "\rtail\n", 1},
		{"CR escape ends the piece, an escape follows", piece_max - 3, "=0D=41\n", "\rA\n", 2},
		{"a held-back = that is text", piece_max - 4, "=0D=\n", "\r=\n", 1},
		{"a held-back =0 that is a zero escape", piece_max - 5, "=0D=00\n", "\r=00\n", 1},
		{"a held-back =0 that ends the file", piece_max - 5, "=0D=0", "\r=0", 1},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		std::string lead(row.lead, 'x');
		EXPECT_EQ(decode_section(*state, lead + row.text), written(lead + row.decoded));
		EXPECT_EQ(state->scan.msg.decoded_count, row.count);
	}
}

// A memory stream fills whole blocks as a file does: over a few blocks,
// lines whose lengths shift the escapes (and an escaped CR LF) across
// every offset of the 256 KiB block edges, each decoded as if alone.
TEST(DecodeBody, EscapesAcrossBlockEdges)
{
	auto state = new_pass_state();
	std::string body;
	std::string decoded;
	std::int64_t escapes = 0;
	for (std::size_t i = 0; body.size() < 2 * textio::block_size + 5000; ++i) {
		std::string lead(i % 41, 'a');
		body += lead + "=C3=A9=41" + (i % 3 == 0 ? "=0D=0A" : "") + "\n";
		decoded += lead + "\xc3\xa9" + "A" + (i % 3 == 0 ? "\n" : "") + "\n";
		escapes += i % 3 == 0 ? 5 : 3;
	}
	EXPECT_EQ(decode_section(*state, body), written(decoded));
	EXPECT_EQ(state->scan.msg.decoded_count, escapes);
}

// The word in a section's text is text: a held-back escape is completed by
// the piece holding it, and nothing is relabelled.
TEST(DecodeBody, HeldBackEscapeBeforeTheMarkerWord)
{
	std::string lead(piece_max - 1, 'x');
	std::string line = lead + "=4quoted-printable =41\n";
	EXPECT_EQ(decode_section(line), written(lead + "=4quoted-printable A\n"));
}

// Before a boundary line, which closes the section, what a piece cut held
// back comes out ahead of it as it stands, none lost: a CR, then an
// unfinished escape.
TEST(DecodeBody, HeldBackBeforeABoundaryPiece)
{
	const std::string head = "Content-Type: multipart/mixed; boundary=\"XYZ\"\n\n--XYZ\n"
				 "Content-Transfer-Encoding: quoted-printable\n\n";
	const std::string head_out = "Content-Type: multipart/alternative;\n\tboundary=\"XYZ\"\n\n--XYZ\n"
				     "Content-Transfer-Encoding: 7bit\n\n";
	struct Row {
		std::string held, out;
	};
	const Row rows[] = {{"=", "="}, {"=4", "=4"}, {"=0D", "\r"}, {"=0D=", "\r="}, {"=0D=0", "\r=0"}};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.held);
		std::string lead(piece_max - row.held.size(), 'x');
		std::string work = head + lead + row.held + "--XYZ\n=41\n";
		EXPECT_EQ(rewrite(work), written(head_out + lead + row.out + "--XYZ\n=41\n"));
	}
}

TEST(DecodeBody, SectionsFollowBoundariesAndMarkers)
{
	auto state = new_pass_state();
	struct Row {
		const char *name;
		std::string work, expected;
		std::int64_t count;
	};
	const std::string mp = "Content-Type: multipart/mixed; boundary=\"XYZ\"\n\n";
	const std::string mp_out = "Content-Type: multipart/alternative;\n\tboundary=\"XYZ\"\n\n";
	const Row rows[] = {
		{"single part: the whole body", "Content-Transfer-Encoding: quoted-printable\n\n=41\n=42\n",
			"Content-Transfer-Encoding: 7bit\n\nA\nB\n", 2},
		{"no section: copied", "Subject: x\n\n=41\n", "Subject: x\n\n=41\n", 0},
		{"qp part, 7bit part, base64 part",
			mp +
				"pre=41\n--XYZ\nContent-Transfer-Encoding: quoted-printable\n\n=41\n--XYZ\n"
				"Content-Transfer-Encoding: 7bit\n\n=41\n--XYZ\nContent-Transfer-Encoding: base64\n\nQUI=\n--XYZ--\n",
			mp_out +
				"pre=41\n--XYZ\nContent-Transfer-Encoding: 7bit\n\nA\n--XYZ\n"
				"Content-Transfer-Encoding: 7bit\n\n=41\n--XYZ\nContent-Transfer-Encoding: base64\n\nQUI=\n--XYZ--\n",
			1},
		{"part header after the marker is not decoded",
			mp + "--XYZ\nContent-Transfer-Encoding: quoted-printable\nX-A: =41\n\n=42\n--XYZ--\n",
			mp_out + "--XYZ\nContent-Transfer-Encoding: 7bit\nX-A: =41\n\nB\n--XYZ--\n", 1},
		{"a part header ended by text; a marker on a boundary line is text",
			mp +
				"--XYZ\nContent-Transfer-Encoding: quoted-printable\n=41\n"
				"--XYZ Content-Transfer-Encoding: quoted-printable =41\n=42\n",
			mp_out +
				"--XYZ\nContent-Transfer-Encoding: 7bit\nA\n"
				"--XYZ Content-Transfer-Encoding: quoted-printable =41\n=42\n",
			1},
		{"the word in the body is text", "S: x\n\nsay quoted-printable =41\n=42\n",
			"S: x\n\nsay quoted-printable =41\n=42\n", 0},
		{"the word in its own case only, and only in its field",
			"Received: convert rfc822-to-quoted-printable\nContent-Transfer-Encoding: QUOTED-PRINTABLE\n\n=41\n",
			"Received: convert rfc822-to-quoted-printable\nContent-Transfer-Encoding: QUOTED-PRINTABLE\n\n=41\n",
			0},
		{"multipart without boundary: body copied",
			"Content-Type: multipart/mixed\n\nX: quoted-printable\n=41\n",
			"Content-Type: multipart/alternative;\n\nX: quoted-printable\n=41\n", 0},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		EXPECT_EQ(rewrite(*state, row.work), written(row.expected));
		EXPECT_EQ(state->scan.msg.decoded_count, row.count);
	}
}

// Whole messages with nested parts, through the join pass and then the
// header and body passes, as a run chains them. Each row fails without the
// nested boundaries: a section would stay open across the nested delimiter.
TEST(DecodeBody, FollowsNestedParts)
{
	auto state = new_pass_state();
	struct Row {
		const char *name;
		std::string input, work; // work and output as text
		std::int64_t joined;
		std::string output;
		std::int64_t decoded;
	};
	const std::string mp = "Content-Type: multipart/mixed; boundary=\"OUT\"\n\n";
	const std::string mp_out = "Content-Type: multipart/alternative;\n\tboundary=\"OUT\"\n\n";
	const std::string qp = "Content-Transfer-Encoding: quoted-printable\n\n";
	const std::string bit7 = "Content-Transfer-Encoding: 7bit\n\n";
	const std::string b64 = "Content-Transfer-Encoding: base64\n\n";
	const std::string alt = "--OUT\nContent-Type: multipart/alternative; boundary=\"IN==\"\n\n--IN==\n";
	const std::string rel = "--OUT\nContent-Type: multipart/related; boundary=\"REL\"\n\n--REL\n";
	const std::string fwd = "--OUT\nContent-Type: message/rfc822\n\nFrom: a\nContent-Type: multipart/mixed;\n"
				"\tboundary=FWD\n\n--FWD\n";
	const Row rows[] = {
		{"alternative in mixed, boundary ending in ==",
			mp + alt + qp + "caf=C3=A9 soft=\nend\n--IN==\n" + qp + "<p>=41</p>\n--IN==--\n--OUT--\n",
			mp + alt + qp + "caf=C3=A9 softend\n--IN==\n" + qp + "<p>=41</p>\n--IN==--\n--OUT--\n", 1,
			mp_out + alt + bit7 + "caf\xc3\xa9 softend\n--IN==\n" + bit7 + "<p>A</p>\n--IN==--\n--OUT--\n",
			3},
		{"related: base64 ending in = before the nested delimiter",
			mp + rel + qp + "<img src=3D\"cid:x\">\n--REL\n" + b64 + "iVBO=\n--REL--\n--OUT\n" + b64 +
				"QUI=\n--OUT--\n",
			mp + rel + qp + "<img src=3D\"cid:x\">\n--REL\n" + b64 + "iVBO=\n--REL--\n--OUT\n" + b64 +
				"QUI=\n--OUT--\n",
			-1,
			mp_out + rel + bit7 + "<img src=\"cid:x\">\n--REL\n" + b64 + "iVBO=\n--REL--\n--OUT\n" + b64 +
				"QUI=\n--OUT--\n",
			1},
		{"forwarded message holding a multipart",
			mp + fwd + qp + "a=\nb=3D\n--FWD\n" + b64 + "QUI=\n--FWD--\n--OUT--\n",
			mp + fwd + qp + "ab=3D\n--FWD\n" + b64 + "QUI=\n--FWD--\n--OUT--\n", 1,
			mp_out + fwd + bit7 + "ab=\n--FWD\n" + b64 + "QUI=\n--FWD--\n--OUT--\n", 1},
		{"boundary= in a part header that is not multipart is not learned",
			mp + "--OUT\nContent-Type: text/plain; boundary=\"FAKE\"\n" + qp +
				"x=\n--FAKE\ny=41\n--OUT--\n",
			mp + "--OUT\nContent-Type: text/plain; boundary=\"FAKE\"\n" + qp + "x--FAKE\ny=41\n--OUT--\n",
			1,
			mp_out + "--OUT\nContent-Type: text/plain; boundary=\"FAKE\"\n" + bit7 +
				"x--FAKE\nyA\n--OUT--\n",
			1},
		{"a message enclosing a multipart message at the top",
			"Content-Type: message/rfc822\n\nFrom a@b Mon\nContent-Type: multipart/mixed; boundary=F\n\n--F\n" +
				qp + "a=\nb=3D\n--F\n" + b64 + "QQ=\n--F--\n",
			"Content-Type: message/rfc822\n\nFrom a@b Mon\nContent-Type: multipart/mixed; boundary=F\n\n--F\n" +
				qp + "ab=3D\n--F\n" + b64 + "QQ=\n--F--\n",
			1,
			"Content-Type: message/rfc822\n\nFrom a@b Mon\nContent-Type: multipart/mixed; boundary=F\n\n--F\n" +
				bit7 + "ab=\n--F\n" + b64 + "QQ=\n--F--\n",
			1},
		{"a boundary line inside a part header starts a new one",
			mp + "--OUT\nContent-Type: text/plain\n--OUT\nContent-Type: multipart/mixed; boundary=\"IN\"\n\n--IN\n" +
				qp + "a=\nb\n--IN\n" + b64 + "QUI=\n--IN--\n--OUT--\n",
			mp + "--OUT\nContent-Type: text/plain\n--OUT\nContent-Type: multipart/mixed; boundary=\"IN\"\n\n--IN\n" +
				qp + "ab\n--IN\n" + b64 + "QUI=\n--IN--\n--OUT--\n",
			1,
			mp_out +
				"--OUT\nContent-Type: text/plain\n--OUT\nContent-Type: multipart/mixed; boundary=\"IN\"\n\n--IN\n" +
				bit7 + "ab\n--IN\n" + b64 + "QUI=\n--IN--\n--OUT--\n",
			0},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		std::string work = join(*state, row.input);
		EXPECT_EQ(work, written(row.work));
		EXPECT_EQ(state->scan.msg.joined_count, row.joined);
		EXPECT_EQ(state->scan.nested_count, 0u) << "the join pass forgets what it learned";
		EXPECT_EQ(rewrite(*state, work), written(row.output));
		EXPECT_EQ(state->scan.msg.decoded_count, row.decoded);
	}
}

// Beyond 63 nested boundaries nothing more is learned: the 64th delimiter
// is text, so its section stays open.
TEST(DecodeBody, SixtyFourthNestedBoundaryIgnored)
{
	auto state = new_pass_state();
	std::string input = "Content-Type: multipart/mixed; boundary=OUT\n\n";
	for (int i = 0; i < 64; ++i)
		input += "--OUT\nContent-Type: multipart/mixed; boundary=N" + std::to_string(100 + i).append("\n\n");
	const std::string qp = "Content-Transfer-Encoding: quoted-printable\n\n";
	input += "--OUT\n" + qp + "a=\n--N162\n" + qp + "b=\n--N163\nd=\nc\n--OUT--\n";
	std::string work = join(*state, input);
	EXPECT_EQ(state->scan.msg.joined_count, 3);
	EXPECT_NE(work.find("b--N163\r\ndc\r\n"), std::string::npos);
}

} // namespace
} // namespace tavlo::passes
