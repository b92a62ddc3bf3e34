#include "passes/scan_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavlo::passes {
namespace {

TEST(CaptureBoundary, TakesTheValueAfterTheKey)
{
	ScanState scan;
	struct Row {
		const char *name;
		std::string piece;
		std::string boundary;
	};
	const std::string long_value(200, 'b');
	const Row rows[] = {
		{"quoted", "Content-Type: multipart/mixed; boundary=\"XYZ\"\n", "XYZ"},
		{"quoted with blanks and semicolons", "\tboundary=\"a b;c\"; x=y\n", "a b;c"},
		{"quoted, no closing quote", "\tboundary=\"abc\n", "abc"},
		{"unquoted", "\tboundary=abc\n", "abc"},
		{"unquoted before a parameter", "boundary=abc; charset=x\n", "abc"},
		{"unquoted before a blank", "boundary=abc def\n", "abc"},
		{"unquoted before a tab", "boundary=abc\tdef\n", "abc"},
		{"unquoted at the end of the file", "boundary=abc", "abc"},
		{"unquoted keeps quotes inside", "boundary=ab\"c\n", "ab\"c"},
		{"empty quoted", "boundary=\"\"\n", ""},
		{"nothing after the key", "boundary=", ""},
		{"first key counts", "boundary=one boundary=two\n", "one"},
		{"too long keeps its first bytes", "boundary=" + long_value + "\n", long_value.substr(0, boundary_max)},
		{"quoted too long", "boundary=\"" + long_value + "\"\n", long_value.substr(0, boundary_max)},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		reset(scan);
		capture_boundary(scan, row.piece);
		EXPECT_EQ(scan.boundary(), row.boundary);
		EXPECT_EQ(std::string(scan.msg.boundary_text.text), row.boundary);
	}
}

TEST(CaptureBoundary, LaterCaptureReplacesAndNoKeyKeeps)
{
	ScanState scan;
	reset(scan);
	capture_boundary(scan, "boundary=\"first-long-value\"\n");
	capture_boundary(scan, "no key here\n");
	EXPECT_EQ(scan.boundary(), "first-long-value");
	capture_boundary(scan, "boundary=two\n");
	EXPECT_EQ(scan.boundary(), "two");
}

TEST(BoundaryLine, NeedsMultipartOrANestedBoundary)
{
	ScanState scan;
	reset(scan);
	capture_boundary(scan, "boundary=abc\n");
	EXPECT_FALSE(is_boundary_line(scan, "--abc\n")) << "single-part messages have no boundary lines";
	scan.msg.multipart_seen = true;
	EXPECT_TRUE(is_boundary_line(scan, "--abc\n"));
	EXPECT_TRUE(is_boundary_line(scan, "--abc--\n"));
	EXPECT_FALSE(is_boundary_line(scan, "--ab\n"));
	EXPECT_FALSE(is_boundary_line(scan, "--ABC\n")) << "boundaries compare in their own case";
	clear_sections(scan);
	scan.msg.multipart_seen = true;
	EXPECT_TRUE(is_boundary_line(scan, "any text\n")) << "an empty boundary is in every piece";
}

// The field of each piece of a header block, as one letter: c
// Content-Type, e Content-Transfer-Encoding, o any other field, n no field,
// x a line that is no field.
TEST(FollowField, TellsThePiecesOfAHeaderBlockByField)
{
	struct Row {
		const char *name;
		std::vector<std::string> pieces;
		std::string fields;
	};
	const Row rows[] = {
		{"names in any case, blanks before the colon",
			{"CONTENT-TYPE: a\n", "content-transfer-encoding : b\n", "Content-Type\t: c\n",
				"Content-Typo: d\n", "Content-Type-X: e\n"},
			"cecoo"},
		{"continuation lines", {"Content-Type: a;\n", "\tb\n", " c\n", "X: d\n", " e\n"}, "cccoo"},
		{"a field cut by the piece",
			{"Content-Type: a", "; boundary=b\n", "Subject: " + std::string(20, 's'), "Content-Type: y\n"},
			"ccoo"},
		{"lines that are no field",
			{"no colon here\n", " goes on\n", ":no name\n", "Two words: x\n", "X:\n", "X\x01: y\n"},
			"xnxxox"},
		{"a blank line before any field", {" lead\n", "X: y\n"}, "no"},
		{"a name cut by the piece", {"Content-Type", ": a\n"}, "xn"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		FieldCursor cursor;
		std::string fields;
		for (const std::string &piece : row.pieces) {
			FieldPiece p = follow_field(cursor, piece);
			constexpr char letter[] = {'n', 'c', 'e', 'o'};
			fields += p.text ? 'x' : letter[static_cast<int>(p.field)];
			EXPECT_TRUE(!p.text || p.field == Field::none);
		}
		EXPECT_EQ(fields, row.fields);
	}
}

TEST(FollowTopHeader, MarkersCountOnlyInTheirFields)
{
	ScanState scan;
	struct Row {
		const char *name;
		std::vector<std::string> pieces;
		bool multipart, encloses;
		std::string markers; // "m" for each quoted-printable marker
	};
	const Row rows[] = {
		{"the words in other fields",
			{"X-MIME-Autoconverted: from quoted-printable to 8bit by mx\n",
				"X-Spamd-Result: MIME_GOOD(-0.10)[multipart/alternative]\n",
				"Subject: message/rfc822\n", "Content-Transfer-Encoding: 8bit\n"},
			false, false, "...."},
		{"the words in their fields, any case but the marker's",
			{"Content-Type: MULTIPART/Mixed;\n", "content-transfer-encoding: quoted-printable\n",
				"Content-Transfer-Encoding: QUOTED-PRINTABLE\n"},
			true, false, ".m."},
		{"a continuation line and a cut piece",
			{"Content-Type: text/plain;\n", "\ttype=\"Message/RFC822\"\n", "Content-Transfer-Encoding: x-",
				"quoted-printable\n"},
			false, true, "...m"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		reset(scan);
		std::string markers;
		for (const std::string &piece : row.pieces)
			markers += is_qp_marker(follow_top_header(scan, piece), piece) ? 'm' : '.';
		EXPECT_EQ(markers, row.markers);
		EXPECT_EQ(scan.msg.multipart_seen, row.multipart);
		EXPECT_EQ(scan.msg.encloses_message, row.encloses);
	}
}

// What follow_body_piece makes of each piece, as one letter: B a boundary
// line, h a part-header piece, m a part header's quoted-printable marker,
// t text.
char kind_letter(BodyPiece kind)
{
	constexpr char letter[] = {'t', 'B', 'h', 'm'};
	return letter[static_cast<int>(kind)];
}

// The body's part structure as the join and decode passes follow it, in a
// multipart message whose own boundary is OUT.
TEST(FollowBodyPiece, FollowsPartHeadersAndLearnsTheirBoundaries)
{
	ScanState scan;
	struct Row {
		const char *name;
		std::vector<std::string> pieces;
		std::string kinds;
		std::vector<std::string> learned;
	};
	const std::string cut(40, 'c');
	const Row rows[] = {
		{"type and boundary on folded lines",
			{"--OUT\n", "Content-Type: multipart/mixed;\n", "\tboundary=\"IN\"\n", "\n", "--IN\n"}, "BhhhB",
			{"IN"}},
		{"unquoted, cut at the parameter",
			{"--OUT\n", "Content-Type: multipart/related; boundary=R1; type=x\n", "\n", "--R1--\n"}, "BhhB",
			{"R1"}},
		{"names and words in other letter case",
			{"--OUT\n", "content-type : MULTIPART/Mixed; Boundary=IN\n", "\n", "--IN\n"}, "BhhB", {"IN"}},
		{"a part header that is not multipart",
			{"--OUT\n", "Content-Type: text/plain; boundary=\"IN\"\n", "\n", "--IN\n"}, "Bhht", {}},
		{"multipart only from its own piece on",
			{"--OUT\n", "Content-Type: text/plain; boundary=\"IN\"\n", "Content-Type: multipart/mixed\n",
				"\n", "--IN\n"},
			"Bhhht", {}},
		{"multipart outside the Content-Type field",
			{"--OUT\n", "X-Note: multipart/mixed; boundary=IN\n", "\n", "--IN\n"}, "Bhht", {}},
		{"a boundary outside the Content-Type field",
			{"--OUT\n", "Content-Type: multipart/mixed;\n", "X-Note: boundary=IN\n", "\n", "--IN\n"},
			"Bhhht", {}},
		{"a blank line before the first field is in no field",
			{"--OUT\n", "\tboundary=\"IN\"\n", "Content-Type: multipart/mixed\n", "\n", "--IN\n"}, "Bhhht",
			{}},
		{"not in a part header",
			{"--OUT\n", "\n", "Content-Type: multipart/mixed; boundary=\"IN\"\n", "--IN\n"}, "Bhtt", {}},
		{"preamble is no part header", {"Content-Type: multipart/mixed; boundary=\"IN\"\n", "--IN\n"}, "tt",
			{}},
		{"the learning piece is no boundary line, a repeat is",
			{"--OUT\n", "Content-Type: multipart/mixed; boundary=\"IN\"\n",
				"X: multipart/x; boundary=\"IN\"\n"},
			"BhB", {"IN"}},
		{"empty value", {"--OUT\n", "Content-Type: multipart/mixed; boundary=\"\"\n", "\n"}, "Bhh", {}},
		{"the marker only in its own field",
			{"--OUT\n", "Subject: quoted-printable\n", "Content-Transfer-Encoding: quoted-printable\n",
				"X: 5vMb+oo==\n", "\n", "quoted-printable\n"},
			"Bhmhht", {}},
		{"a part header ended by a line of text",
			{"--OUT\n", "Content-Type: text/plain\n", "plain text\n",
				"Content-Type: multipart/mixed; boundary=IN\n", "\n", "--IN\n"},
			"Bhtttt", {}},
		{"a field cut by the piece goes on",
			{"--OUT\n", "Content-Type: multipart/mixed; x=" + cut, "; boundary=IN\n", "\n", "--IN\n"},
			"BhhhB", {"IN"}},
		{"a piece after a cut starts no line",
			{"--OUT\n", "X-Long: " + cut, "Content-Type: multipart/mixed; boundary=IN\n", "\n", "--IN\n"},
			"Bhhht", {}},
		{"a boundary line cut by the piece",
			{"--OUT" + cut, "Content-Type: multipart/mixed; boundary=IN\n", "\n", "--IN\n"}, "Bhht", {}},
		{"an empty piece ends the header where it stands",
			{"--OUT\n", "X: " + cut, "\n", "Content-Type: multipart/mixed; boundary=IN\n", "--IN\n"},
			"Bhhtt", {}},
		{"enclosed message's header follows its part header, a From line first",
			{"--OUT\n", "Content-Type: message/rfc822\n", "\n", "From a@b Mon Jan  1\n", " more\n",
				"Content-Type: multipart/mixed; boundary=\"FWD\"\n", "\n", "--FWD\n"},
			"BhhhhhhB", {"FWD"}},
		{"a From line only as the first piece",
			{"--OUT\n", "X: y\n", "From a@b\n", "Content-Type: multipart/mixed; boundary=F\n", "\n",
				"--F\n"},
			"Bhtttt", {}},
		{"message/rfc822 outside the Content-Type field",
			{"--OUT\n", "X-Note: message/rfc822\n", "\n", "Content-Type: multipart/mixed; boundary=F\n",
				"\n", "--F\n"},
			"Bhhttt", {}},
		{"only one header after it",
			{"--OUT\n", "Content-Type: message/rfc822\n", "\n", "\n",
				"Content-Type: multipart/mixed; boundary=F\n", "--F\n"},
			"Bhhhtt", {}},
		{"a header ended by text encloses no message",
			{"--OUT\n", "Content-Type: message/rfc822\n", "text\n", "\n",
				"Content-Type: multipart/mixed; boundary=F\n", "--F\n"},
			"Bhtttt", {}},
		{"a boundary line starts a new part header",
			{"--OUT\n", "Content-Type: multipart/mixed;\n", "--OUT\n", "\tboundary=\"IN\"\n", "\n",
				"--IN\n"},
			"BhBhht", {}},
		{"a nested boundary opens part headers too",
			{"--OUT\n", "Content-Type: multipart/mixed; boundary=A\n", "\n", "--A\n",
				"Content-Type: multipart/related; boundary=B\n", "\n", "--B\n"},
			"BhhBhhB", {"A", "B"}},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		reset(scan);
		capture_boundary(scan, "boundary=\"OUT\"\n");
		scan.msg.multipart_seen = true;
		std::string kinds;
		for (const std::string &piece : row.pieces)
			kinds += kind_letter(follow_body_piece(scan, piece));
		EXPECT_EQ(kinds, row.kinds);
		std::vector<std::string> learned;
		for (std::size_t i = 0; i < scan.nested_count; ++i)
			learned.emplace_back(scan.nested[i].view());
		EXPECT_EQ(learned, row.learned);
	}
}

TEST(FollowBodyPiece, AnEnclosedMessageAtTheTopIsFollowedWithoutMultipart)
{
	ScanState scan;
	reset(scan);
	for (std::string_view piece : {"Content-Type: message/rfc822\n", "Subject: x\n"})
		(void)follow_top_header(scan, piece);
	start_body(scan);
	const std::vector<std::string> pieces = {"From list@example.org Mon Jan  1 00:00:00 2024\n",
		"Content-Type: multipart/mixed; boundary=F\n", "\n", "--F\n",
		"Content-Transfer-Encoding: quoted-printable\n", "\n", "a=\n", "--F--\n"};
	std::string kinds;
	for (const std::string &piece : pieces)
		kinds += kind_letter(follow_body_piece(scan, piece));
	EXPECT_EQ(kinds, "hhhBmhtB");
	EXPECT_FALSE(scan.msg.multipart_seen);
	reset(scan);
	for (std::string_view piece : {"Content-Type: message/rfc822\n", "Content-Type: multipart/mixed; boundary=F\n"})
		(void)follow_top_header(scan, piece);
	start_body(scan);
	EXPECT_FALSE(scan.msg.in_part_header) << "a multipart message's body starts with its preamble";
}

TEST(FollowBodyPiece, KeepsAtMostSixtyThreeAndForgetsOnClear)
{
	ScanState scan;
	reset(scan);
	capture_boundary(scan, "boundary=OUT\n");
	scan.msg.multipart_seen = true;
	auto name = [](std::size_t i) { return std::string(1, 'N').append(std::to_string(100 + i)); };
	for (std::size_t i = 0; i < nested_max + 2; ++i) {
		EXPECT_EQ(follow_body_piece(scan, "--OUT\n"), BodyPiece::boundary_line);
		EXPECT_EQ(follow_body_piece(scan, "Content-Type: multipart/mixed; boundary=" + name(i) + "\n"),
			BodyPiece::part_header);
	}
	ASSERT_EQ(scan.nested_count, nested_max);
	EXPECT_EQ(scan.nested[nested_max - 1].view(), name(nested_max - 1));
	EXPECT_TRUE(is_boundary_line(scan, "--" + name(nested_max - 1) + "--\n"));
	EXPECT_FALSE(is_boundary_line(scan, "--" + name(nested_max) + "\n")) << "the 64th is not learned";
	const std::string long_value(140, 'L');
	reset(scan);
	capture_boundary(scan, "boundary=OUT\n");
	scan.msg.multipart_seen = true;
	(void)follow_body_piece(scan, "--OUT\n");
	(void)follow_body_piece(scan, "Content-Type: multipart/mixed; boundary=\"" + long_value + "\"\n");
	ASSERT_EQ(scan.nested_count, 1u);
	EXPECT_EQ(scan.nested[0].view(), long_value.substr(0, boundary_max));
	clear_sections(scan);
	EXPECT_EQ(scan.nested_count, 0u);
	EXPECT_FALSE(scan.msg.in_part_header);
}

TEST(Mark7bit, ReplacesTheFirstMarkerOnly)
{
	struct Row {
		std::string piece, marked;
	};
	const Row rows[] = {
		{"Content-Transfer-Encoding: quoted-printable\n", "Content-Transfer-Encoding: 7bit\n"},
		{"quoted-printable quoted-printable\n", "7bit quoted-printable\n"},
		{"quoted-printable", "7bit"},
		{"Quoted-Printable\n", "Quoted-Printable\n"},
		{"no marker\n", "no marker\n"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.piece);
		char buf[64] = {};
		row.piece.copy(buf, row.piece.size());
		std::size_t n = mark_7bit(buf, row.piece.size());
		EXPECT_EQ(std::string(buf, n), row.marked);
	}
}

} // namespace
} // namespace tavlo::passes
