#include <gtest/gtest.h>

#include "passes/passes.h"
#include "tests/memory_streams.h"

namespace tavlo::passes {
namespace {

using testing::decode_section;
using testing::rewrite;
using testing::written;
using textio::piece_max;

TEST(DecodeBody, DecodesEscapesInASection)
{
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
		{"cr and lf escapes", "=0D=0A\n", "\r\n\n", 2},
		{"escape at the end of the file", "x=41", "xA", 1},
		{"= at the end of the file", "x=", "x=", 0},
		{"= and a digit at the end of the file", "x=4", "x=4", 0},
		{"nul byte decoded around", std::string("\0=41\n", 5), std::string("\0A\n", 3), 1},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		EXPECT_EQ(decode_section(row.body), written(row.decoded));
		EXPECT_EQ(scan.decoded_count, row.count);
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

// A held-back "=" meets a piece that is not decoded: it stays text.
TEST(DecodeBody, HeldBackEscapeBeforeAMarkerPiece)
{
	std::string lead(piece_max - 1, 'x');
	std::string line = lead + "=4quoted-printable\n";
	EXPECT_EQ(decode_section(line), written(lead + "=4" + "7bit\n"));
}

// The same before a boundary line, which closes the section: the held-back
// bytes come out ahead of it, none lost.
TEST(DecodeBody, HeldBackEscapeBeforeABoundaryPiece)
{
	const std::string head = "Content-Type: multipart/mixed; boundary=\"XYZ\"\n\n--XYZ\n"
				 "Content-Transfer-Encoding: quoted-printable\n\n";
	const std::string head_out = "Content-Type: multipart/alternative;\n\tboundary=\"XYZ\"\n\n--XYZ\n"
				     "Content-Transfer-Encoding: 7bit\n\n";
	for (std::string held : {"=", "=4"}) {
		SCOPED_TRACE(held);
		std::string lead(piece_max - held.size(), 'x');
		std::string work = head + lead + held + "--XYZ\n=41\n";
		EXPECT_EQ(rewrite(work), written(head_out + lead + held + "--XYZ\n=41\n"));
	}
}

TEST(DecodeBody, SectionsFollowBoundariesAndMarkers)
{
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
		{"part header after the marker is decoded",
			mp + "--XYZ\nContent-Transfer-Encoding: quoted-printable\nX-A: =41\n\n=42\n--XYZ--\n",
			mp_out + "--XYZ\nContent-Transfer-Encoding: 7bit\nX-A: A\n\nB\n--XYZ--\n", 2},
		{"boundary line with marker is copied and closes",
			mp + "--XYZ\nX: quoted-printable\n=41\n--XYZ quoted-printable =41\n=42\n",
			mp_out + "--XYZ\nX: 7bit\nA\n--XYZ quoted-printable =41\n=42\n", 1},
		{"body marker relabelled and opens", "S: x\n\nsay quoted-printable =41\n=42\n",
			"S: x\n\nsay 7bit =41\nB\n", 1},
		{"multipart without boundary: body copied",
			"Content-Type: multipart/mixed\n\nX: quoted-printable\n=41\n",
			"Content-Type: multipart/alternative;\n\nX: quoted-printable\n=41\n", 0},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		EXPECT_EQ(rewrite(row.work), written(row.expected));
		EXPECT_EQ(scan.decoded_count, row.count);
	}
}

} // namespace
} // namespace tavlo::passes
