#include "passes/scan_state.h"

#include <gtest/gtest.h>

namespace tavlo::passes {
namespace {

TEST(CaptureBoundary, TakesTheValueAfterTheKey)
{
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
		reset_scan_state();
		capture_boundary(row.piece);
		EXPECT_EQ(scan.boundary(), row.boundary);
		EXPECT_EQ(std::string(scan.boundary_text), row.boundary);
	}
}

TEST(CaptureBoundary, LaterCaptureReplacesAndNoKeyKeeps)
{
	reset_scan_state();
	capture_boundary("boundary=\"first-long-value\"\n");
	capture_boundary("no key here\n");
	EXPECT_EQ(scan.boundary(), "first-long-value");
	capture_boundary("boundary=two\n");
	EXPECT_EQ(scan.boundary(), "two");
}

TEST(BoundaryLine, NeedsMultipartAndTheBoundary)
{
	reset_scan_state();
	capture_boundary("boundary=abc\n");
	EXPECT_FALSE(is_boundary_line("--abc\n")) << "single-part messages have no boundary lines";
	scan.multipart_seen = true;
	EXPECT_TRUE(is_boundary_line("--abc\n"));
	EXPECT_TRUE(is_boundary_line("--abc--\n"));
	EXPECT_FALSE(is_boundary_line("--ab\n"));
	clear_sections();
	scan.multipart_seen = true;
	EXPECT_TRUE(is_boundary_line("any text\n")) << "an empty boundary is in every piece";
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

TEST(FindBytes, FindsTheFirstExactRun)
{
	EXPECT_EQ(find_bytes("xxquoted-printable", qp_marker), 2u);
	EXPECT_EQ(find_bytes("quoted-printabl", qp_marker), std::string_view::npos);
	EXPECT_EQ(find_bytes("aab", "ab"), 1u);
	EXPECT_EQ(find_bytes(std::string_view("\0ab", 3), "ab"), 1u);
	EXPECT_EQ(find_bytes("abc", ""), 0u);
	EXPECT_EQ(find_bytes("", "a"), std::string_view::npos);
}

} // namespace
} // namespace tavlo::passes
