#include "textio/escape_rule.h"

#include <gtest/gtest.h>

namespace tavlo::textio {
namespace {

struct Row {
	const char *name;
	const char *text; // escape_len bytes
	int byte;         // -1: no escape
};

const Row rows[] = {
	{"upper case", "=C3", 0xc3},
	{"lower case", "=c3", 0xc3},
	{"mixed case", "=aF", 0xaf},
	{"lowest", "=01", 0x01},
	{"highest", "=FF", 0xff},
	{"CR is an escape; the pass decides its fate", "=0D", '\r'},
	{"zero stays text", "=00", -1},
	{"a letter past F", "=G0", -1},
	{"a second digit missing", "=4 ", -1},
	{"no mark", "A41", -1},
	{"a byte past ASCII",
		"=\xc3"
		"1",
		-1},
};

TEST(EscapeRule, RowsOfEscapes)
{
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		EXPECT_EQ(escape_byte(row.text), row.byte);
	}
}

TEST(EscapeRule, HexDigitsAreExactlyTheSixteenOfEitherCase)
{
	int digits = 0;
	for (int c = 0; c < 256; ++c)
		if (hex_value(static_cast<char>(c)) >= 0)
			++digits;
	EXPECT_EQ(digits, 22);
	EXPECT_EQ(hex_value('9'), 9);
	EXPECT_EQ(hex_value('f'), 15);
	EXPECT_EQ(hex_value('/'), -1);
	EXPECT_EQ(hex_value(':'), -1);
	EXPECT_EQ(hex_value('@'), -1);
	EXPECT_EQ(hex_value('`'), -1);
}

} // namespace
} // namespace tavlo::textio
