/*
 * Builds hidden paths from names around the 64-byte limit and compares them byte for byte, under
 * both ways of cutting. Each row goes through the two steps a caller takes: hidden_name_keep picks
 * the length, then make_hidden_path uses it. Both cuts run on any platform, since the cut is an
 * argument.
 */
#include "platform/hidden_name.h"

#include <gtest/gtest.h>

#include <string>

namespace tavlo::platform {
namespace {

struct Row {
	const char *name;
	std::string final_name;
	NameCut cut;
	std::string hidden; // in the folder "dir/"
};

// "é" is two bytes, so 63 ASCII bytes and one "é" cross the 64th byte.
const std::string long_ascii(70, 'a');
// Byte 64 is 0xa9, a continuation byte, so the UTF-8 cut steps back to 63, while the other keeps
// 64 bytes and ends in a lone 0xc3.
const std::string cut_in_e = std::string(63, 'a') + "\xc3\xa9z";

const Row rows[] = {
	{"short name", "mail.eml", NameCut::anywhere, "dir/.mail.eml.XXXXXX"},
	{"short name, Windows", "mail.eml", NameCut::between_utf8, "dir/.mail.eml.XXXXXX"},
	{"exactly 64 bytes kept whole", std::string(64, 'b'), NameCut::anywhere,
		"dir/." + std::string(64, 'b') + ".XXXXXX"},
	{"longer name cut at 64", long_ascii, NameCut::anywhere, "dir/." + std::string(64, 'a') + ".XXXXXX"},
	{"POSIX cuts inside a character", cut_in_e, NameCut::anywhere, "dir/." + std::string(63, 'a') + "\xc3.XXXXXX"},
	{"Windows cuts before the character", cut_in_e, NameCut::between_utf8,
		"dir/." + std::string(63, 'a') + ".XXXXXX"},
	{"Windows keeps a character ending at 64", std::string(62, 'a') + "\xc3\xa9z", NameCut::between_utf8,
		"dir/." + std::string(62, 'a') + "\xc3\xa9.XXXXXX"},
};

TEST(HiddenName, RowsOfNames)
{
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		std::size_t keep = hidden_name_keep(row.final_name, row.cut);
		std::string path;
		make_hidden_path(path, "dir/", row.final_name, keep);
		EXPECT_EQ(path, row.hidden);
		// The 4 is the length of "dir/"; with 64 bytes kept, the hidden name adds 72.
		EXPECT_EQ(path.size(), 4 + hidden_name_len(keep));
	}
}

TEST(HiddenName, EmptyNameKeepsNothing)
{
	EXPECT_EQ(hidden_name_keep("", NameCut::anywhere), 0u);
	EXPECT_EQ(hidden_name_keep("", NameCut::between_utf8), 0u);
}

TEST(HiddenName, NothingButContinuationBytesKeepsNothingOnWindows)
{
	// Not UTF-8 at all: no character boundary within the first 64 bytes.
	std::string odd(70, '\x80');
	EXPECT_EQ(hidden_name_keep(odd, NameCut::between_utf8), 0u);
	EXPECT_EQ(hidden_name_keep(odd, NameCut::anywhere), 64u);
}

} // namespace
} // namespace tavlo::platform
