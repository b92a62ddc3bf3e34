#include "passes/substring_search.h"

#include <gtest/gtest.h>

#include <string>

namespace tavlo::passes {
namespace {

TEST(FindBytes, FindsTheFirstExactRun)
{
	EXPECT_EQ(find_bytes("xxquoted-printable", "quoted-printable"), 2u);
	EXPECT_EQ(find_bytes("quoted-printabl", "quoted-printable"), std::string_view::npos);
	EXPECT_EQ(find_bytes("aab", "ab"), 1u);
	EXPECT_EQ(find_bytes(std::string_view("\0ab", 3), "ab"), 1u);
	EXPECT_EQ(find_bytes("abc", ""), 0u);
	EXPECT_EQ(find_bytes("", "a"), std::string_view::npos);
}

TEST(FindNocase, MatchesLettersOfEitherCaseOnly)
{
	EXPECT_EQ(find_nocase("Content-Type: MULTIPART/Mixed", "multipart/"), 14u);
	EXPECT_EQ(find_nocase("; Boundary=x", "boundary="), 2u);
	EXPECT_EQ(find_nocase("multipart\x0f", "multipart/"), std::string_view::npos) << "'/' is no letter";
	EXPECT_EQ(find_nocase("multipart", "multipart/"), std::string_view::npos);
	EXPECT_EQ(find_nocase("x", ""), 0u);
}

// A needle's table as a boundary has it: built where one can be, else
// left as it is, for skip_search to hand the needle to find_bytes.
SkipTable table_for(std::string_view needle)
{
	SkipTable table;
	if (skip_searchable(needle.size()))
		build_skip_table(needle, table);
	return table;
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
		EXPECT_EQ(skip_search(row.piece, row.needle, table_for(row.needle)), row.at);
		EXPECT_EQ(find_bytes(row.piece, row.needle), row.at);
	}
	// Every window of a text full of the needle's own bytes: each slide
	// of the search must stop where a match can start.
	const std::string text = qp + "=" + python_boundary.substr(0, 20) + "===" + python_boundary + "=3D";
	for (std::size_t from = 0; from < text.size(); ++from) {
		for (std::size_t len : {2, 3, 5, 16, 36}) {
			std::string_view needle = std::string_view(text).substr(from, len);
			const SkipTable table = table_for(needle);
			for (std::size_t start = 0; start <= from; start += 7) {
				std::string_view piece = std::string_view(text).substr(start);
				ASSERT_EQ(skip_search(piece, needle, table), find_bytes(piece, needle))
					<< from << " " << len << " " << start;
			}
		}
	}
}

} // namespace
} // namespace tavlo::passes
