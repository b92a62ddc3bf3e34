#include "textio/pieces.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/random_text.h"
#include "tests/text_streams.h"

namespace tavlo::textio {
namespace {

using testing::pieces_of;
using Pieces = std::vector<std::string>;

using testing::next_random;
using testing::random_text;

TEST(ReadPiece, ConvertsAndCutsPieces)
{
	struct Row {
		const char *name;
		std::string input;
		Pieces pieces;
	};
	const Row rows[] = {
		{"lf lines", "ab\ncd\n", {"ab\n", "cd\n"}},
		{"cr lf lines read as lf", "ab\r\ncd\r\n", {"ab\n", "cd\n"}},
		{"lone cr dropped", "a\rb\n\r", {"ab\n"}},
		{"only cr bytes", "\r\r\r", {}},
		{"ctrl-z ends the file",
			"ab\ncd\x1a"
			"ef\n",
			{"ab\n", "cd"}},
		{"ctrl-z first",
			"\x1a"
			"abc\n",
			{}},
		{"cr and ctrl-z together", "a\r\n\r\x1a\r\n", {"a\n"}},
		{"last line without lf", "ab\ncd", {"ab\n", "cd"}},
		{"empty file", "", {}},
		{"empty lines", "\n\n", {"\n", "\n"}},
		{"nul is an ordinary byte", std::string("a\0b\n", 4), {std::string("a\0b\n", 4)}},
		{"other control and 8-bit bytes kept", "\x01\x7f\x80\xff\n", {"\x01\x7f\x80\xff\n"}},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		EXPECT_EQ(pieces_of(row.input), row.pieces);
	}
}

TEST(ReadPiece, CutsLongLinesAtPieceMax)
{
	struct Row {
		std::size_t line; // bytes before the LF
		std::vector<std::size_t> sizes;
	};
	const Row rows[] = {
		{1021, {1022}},
		{1022, {1023}},
		{1023, {1023, 1}},
		{1024, {1023, 2}},
		{2500, {1023, 1023, 455}},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.line);
		std::string line(row.line, 'x');
		line += '\n';
		Pieces pieces = pieces_of(line);
		ASSERT_EQ(pieces.size(), row.sizes.size());
		std::string joined;
		for (std::size_t i = 0; i < pieces.size(); ++i) {
			EXPECT_EQ(pieces[i].size(), row.sizes[i]);
			EXPECT_EQ(pieces[i].back() == '\n', i + 1 == pieces.size());
			joined += pieces[i];
		}
		EXPECT_EQ(joined, line);
	}
}

TEST(TakePlainLines, StopsAtTheLineOfTheFirstCandidate)
{
	Sieve sieve;
	add_text(sieve, "quoted-printable");
	add_text(sieve, "=\n");
	struct Row {
		const char *name;
		std::string text;
		std::string plain;
	};
	const Row rows[] = {
		{"no candidate: every whole line", "ab\ncd\nef", "ab\ncd\n"},
		{"marker on the second line", "ab\nx quoted-printable\ncd\n", "ab\n"},
		{"soft break first", "ab=\ncd\n", ""},
		{"= not at a line end is plain", "a=b\n=\n", "a=b\n"},
		{"cr lf read as lf", "ab\r\ncd=\r\n", "ab\n"},
		{"a long plain line is whole", std::string(3000, 'p') + "\nq=\n", std::string(3000, 'p') + "\n"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		auto in = std::make_unique<InStream>();
		attach(*in, row.text);
		use_sieve(*in, &sieve);
		EXPECT_EQ(take_plain_lines(*in), row.plain);
		std::string rest;
		char buf[line_buf_size];
		while (std::size_t n = read_piece(*in, buf))
			rest.append(buf, n);
		std::string expected;
		for (const std::string &p : testing::pieces_of(row.text))
			expected += p;
		EXPECT_EQ(row.plain + rest, expected);
	}
	Sieve everything;
	add_text(everything, "");
	auto in = std::make_unique<InStream>();
	attach(*in, "ab\ncd\n");
	use_sieve(*in, &everything);
	EXPECT_EQ(take_plain_lines(*in), "");
	EXPECT_FALSE(next_piece(*in).plain);
}

TEST(NextPiece, PlainPiecesHoldNoText)
{
	const std::string texts[] = {"quoted-printable", "--b0", "==z=="};
	std::uint32_t state = 5;
	std::string text;
	while (text.size() < 2 * block_size + 5000) {
		std::uint32_t r = next_random(state) % 100;
		if (r < 3)
			text += texts[next_random(state) % std::size(texts)];
		else if (r < 6)
			text += std::string(next_random(state) % 1500, 'L');
		else
			text += random_text(state, next_random(state) % 40, "=-zb0qd\n");
		text += r % 2 == 0 ? "\n" : "";
	}
	Sieve one;
	add_text(one, texts[0]);
	Sieve all;
	for (const std::string &t : texts)
		add_text(all, t);
	auto in = std::make_unique<InStream>();
	attach(*in, text);
	const Sieve *sieve = &one;
	use_sieve(*in, sieve);
	// Whether bytes hold a text of the sieve in use.
	auto holds_text = [&](std::string_view bytes) {
		return std::ranges::any_of(texts, [&](const std::string &t) {
			return (sieve == &all || t == texts[0]) && bytes.find(t) != std::string_view::npos;
		});
	};
	// Whether every line of a run is one piece.
	auto whole_pieces = [](std::string_view run) {
		return std::ranges::all_of(
			testing::pieces_of(run), [](const std::string &p) { return p.back() == '\n'; });
	};
	std::string got;
	for (int i = 0;; ++i) {
		std::string_view run;
		if (i % 3 == 0)
			run = take_plain_lines(*in);
		else if (i % 3 == 1)
			run = take_plain_pieces(*in);
		ASSERT_FALSE(holds_text(run)) << "run at " << got.size();
		ASSERT_TRUE(i % 3 != 1 || whole_pieces(run)) << "run at " << got.size();
		got += run;
		if (i % 101 == 0) {
			sieve = sieve == &one ? &all : &one;
			use_sieve(*in, sieve);
		}
		Piece piece = next_piece(*in);
		if (piece.text.empty())
			break;
		ASSERT_FALSE(piece.plain && holds_text(piece.text)) << "piece at " << got.size();
		got += piece.text;
	}
	std::string expected;
	for (const std::string &p : testing::pieces_of(text))
		expected += p;
	EXPECT_EQ(got, expected);
}

} // namespace
} // namespace tavlo::textio
