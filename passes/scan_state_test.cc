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

TEST(SkipSearch, FindsWhatFindBytesFinds)
{
	struct Row {
		const char *name;
		std::string piece, needle;
		std::size_t at;
	};
	const std::string qp = "=E3=81=82=E3=81=84=E3=81=86=E3=81=88=E3=81=8A=E3=81=8B";
	const std::string python_boundary = "===============5036453838475867393==";
	const std::string long_needle = std::string(130, '=') + "x";
	const Row rows[] = {
		{"at the start", python_boundary + "\n", python_boundary, 0},
		{"after encoded text", qp + "--" + python_boundary + "--\n", python_boundary, qp.size() + 2},
		{"at the very end", qp + python_boundary, python_boundary, qp.size()},
		{"one byte short", qp + python_boundary.substr(1), python_boundary, std::string_view::npos},
		{"last pair seen but no match", "xx==yy==zz==\n", python_boundary, std::string_view::npos},
		{"repeated bytes", "aaaaaaab", "aab", 5},
		{"two-byte needle", "=E3=81==\n", "==", 6},
		{"one-byte needle", "abc\n", "c", 2},
		{"empty needle", "abc", "", 0},
		{"needle longer than piece", "ab", "abc", std::string_view::npos},
		{"first of two", "-x--x--x", "--x", 2},
		{"longest boundary", qp + long_needle + "\n", long_needle, qp.size()},
		{"longest boundary, one byte off", qp + long_needle.substr(1) + "\n", long_needle,
			std::string_view::npos},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		EXPECT_EQ(skip_search(row.piece, row.needle), row.at);
		EXPECT_EQ(find_bytes(row.piece, row.needle), row.at);
	}
	// Every window of a text full of the needle's own bytes: each slide
	// of the search must stop where a match can start.
	const std::string text = qp + "=" + python_boundary.substr(0, 20) + "===" + python_boundary + "=3D";
	for (std::size_t from = 0; from < text.size(); ++from) {
		for (std::size_t len : {2, 3, 5, 16, 36}) {
			std::string_view needle = std::string_view(text).substr(from, len);
			for (std::size_t start = 0; start <= from; start += 7) {
				std::string_view piece = std::string_view(text).substr(start);
				ASSERT_EQ(skip_search(piece, needle), find_bytes(piece, needle))
					<< from << " " << len << " " << start;
			}
		}
	}
}

} // namespace
} // namespace tavlo::passes
