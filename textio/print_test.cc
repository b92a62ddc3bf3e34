#include "textio/print.h"

#include <gtest/gtest.h>

#include <string>

namespace tavlo::textio {
namespace {

TEST(Print, FillsPlaceholders)
{
	std::string bytes;
	auto out = std::make_unique<OutStream>();
	attach(*out, &bytes);
	print(*out, "%s=%d;%d %d\n", {"in.eml", std::int64_t{-1}, std::int64_t{0}, std::int64_t{1234567890123}});
	print(*out, "100%\n");
	ASSERT_TRUE(close(*out));
	EXPECT_EQ(bytes, "in.eml=-1;0 1234567890123\r\n100%\r\n");
}

// As print shows them, and as shown_name does for a caller's own lines.
TEST(Print, ShowsControlBytesOfNamesAsQuestionMarks)
{
	struct Row {
		std::string name, shown;
	};
	const Row rows[] = {
		{"x\r\nOK\r\n\x1b[2J.eml", "x??OK???[2J.eml"},
		{std::string("a\0b\tc\x7f\x1f", 7), "a?b?c??"},
		{"caf\xc3\xa9 \x95\x5c\x83\x5c.eml", "caf\xc3\xa9 \x95\x5c\x83\x5c.eml"},
		{" ~", " ~"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.shown);
		std::string bytes;
		auto out = std::make_unique<OutStream>();
		attach(*out, &bytes);
		print(*out, "[%s]\n", {std::string_view(row.name)});
		ASSERT_TRUE(close(*out));
		EXPECT_EQ(bytes, "[" + row.shown + "]\r\n");
		EXPECT_EQ(shown_name(row.name), row.shown) << "a name shown outside print";
	}
}

} // namespace
} // namespace tavlo::textio
