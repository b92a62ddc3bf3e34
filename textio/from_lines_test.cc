// The unquoting of `>From ` lines as a stream reads them, and the quoting
// of `From ` lines as a stream writes them.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "tests/random_text.h"
#include "tests/text_streams.h"
#include "textio/in_stream.h"
#include "textio/out_stream.h"

namespace tavlo::textio {
namespace {

// Every byte a stream reads, as the passes would see it.
std::string read_all(InStream &in)
{
	std::string text;
	for (refill(in); buffered(in) > 0; refill(in)) {
		text.append(in.msg.pos, buffered(in));
		in.msg.pos = in.msg.end;
	}
	return text;
}

std::string unquote_read(std::string_view bytes)
{
	auto in = std::make_unique<InStream>();
	attach(*in, bytes);
	in->msg.unquote_from = true;
	return read_all(*in);
}

// text put in pieces short enough to go through the stream's blocks, which
// then meet the quoting at block_size edges as a file's do.
std::string quote_written(std::string_view text)
{
	std::string bytes;
	auto out = std::make_unique<OutStream>();
	attach(*out, &bytes);
	out->msg.quote_from = true;
	for (std::size_t at = 0; at < text.size(); at += 300)
		put_text(*out, text.substr(at, 300));
	EXPECT_TRUE(close(*out));
	return bytes;
}

// A line of filler that makes the next text start cut bytes before the
// end of the first block (cut 0: at the start of the second).
std::string filler(std::size_t cut) { return std::string(block_size - cut - 1, 'x') + "\n"; }

struct Row {
	const char *name;
	std::string text, expected;
};

TEST(UnquoteFrom, DropsOneQuoteWhereverTheBlockEdgeFalls)
{
	const Row rows[] = {
		{"From line passes", "From a\n", "From a\n"},
		{"one quote", ">From a\n", "From a\n"},
		{"three quotes", ">>>From a\n", ">>From a\n"},
		{"several lines", ">From a\nx\n>>From b\n", "From a\nx\n>From b\n"},
		{"From without the space", ">From\n", ">From\n"},
		{"part of From at the end", ">Fro", ">Fro"},
		{"quotes alone at the end", ">>", ">>"},
		{"quotes alone on a line", ">>\n>\n", ">>\n>\n"},
		{"other word", ">Frog a\n>from a\n", ">Frog a\n>from a\n"},
		{"not at a line start", "a>From a\n", "a>From a\n"},
		{"CR LF", ">From a\r\n\r\n>>From b\r\n", "From a\n\n>From b\n"},
		{"CR within the From", ">Fr\rom a\n", "From a\n"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		EXPECT_EQ(unquote_read(row.text), row.expected);
		for (std::size_t cut = 0; cut <= row.text.size() + 1; ++cut) {
			SCOPED_TRACE(cut);
			std::string lead = filler(cut);
			EXPECT_EQ(unquote_read(lead + row.text + "\n" + row.text),
				lead + row.expected + "\n" + row.expected);
		}
	}
	// A Ctrl-Z ends the text within a line start held back.
	for (std::size_t cut = 0; cut <= 5; ++cut) {
		SCOPED_TRACE(cut);
		EXPECT_EQ(unquote_read(filler(cut) + ">Fr\x1aom a\n"), filler(cut) + ">Fr");
	}
}

TEST(QuoteFrom, AddsOneQuoteWhereverTheBlockEdgeFalls)
{
	const Row rows[] = {
		{"From line", "From a\n", ">From a\r\n"},
		{"quoted From line", ">From a\n", ">>From a\r\n"},
		{"three quotes", ">>>From a\n", ">>>>From a\r\n"},
		{"From with the space at the end", "From ", ">From "},
		{"From without the space", "From\nFrom", "From\r\nFrom"},
		{"part of From at the end", "Fro", "Fro"},
		{"other lines", "x From a\n>x\nFrog\n>\n", "x From a\r\n>x\r\nFrog\r\n>\r\n"},
		{"several lines", "From a\n\nFrom b\n", ">From a\r\n\r\n>From b\r\n"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		EXPECT_EQ(quote_written(row.text), row.expected);
		for (std::size_t cut = 0; cut <= row.text.size() + 1; ++cut) {
			SCOPED_TRACE(cut);
			std::string lead = filler(cut);
			EXPECT_EQ(quote_written(lead + row.text + "\n" + row.text),
				testing::written(lead) + row.expected + "\r\n" + row.expected);
		}
	}
}

TEST(QuoteFrom, OffByDefaultAndClearedByAttach)
{
	std::string bytes;
	auto out = std::make_unique<OutStream>();
	attach(*out, &bytes);
	out->msg.quote_from = true;
	attach(*out, &bytes);
	put_text(*out, "From a\n");
	EXPECT_TRUE(close(*out));
	EXPECT_EQ(bytes, "From a\r\n");
}

// Text as an mbox holds it: lines from a small set, so that `From ` and
// quoted `From ` lines fall at every place, with no line `From ` unquoted.
std::string quoted_text(std::size_t size)
{
	const std::string_view lines[] = {"From a", ">From b", ">>From c", "From", ">Fro", "Fr", ">", "", "x",
		std::string_view("From a b c d e f g h i j k l m n o p q r s t u v w x y z")};
	std::uint32_t state = 36;
	std::string text;
	while (text.size() < size) {
		std::string_view line = lines[testing::next_random(state) % std::size(lines)];
		if (line.starts_with("From "))
			text += '>';
		text += line;
		text += '\n';
	}
	return text;
}

TEST(FromLines, QuotingUndoesUnquoting)
{
	std::string text = quoted_text(3 * block_size + 500);
	EXPECT_EQ(quote_written(unquote_read(text)), testing::written(text));
}

// The same through files, with the range's read-ahead and the output's
// write-behind threads, each filter run on a thread of its own.
TEST(FromLines, QuotingUndoesUnquotingThroughFiles)
{
	std::string text = quoted_text(3 * block_size + 500);
	const char *in_path = "textio_from_lines_in.tmp";
	const char *out_path = "textio_from_lines_out.tmp";
	std::ofstream(in_path, std::ios::binary) << "leading bytes\n" << text << "trailing bytes\n";

	auto in = std::make_unique<InStream>();
	attach_range(*in, platform::open_read(in_path), 14, text.size());
	in->msg.unquote_from = true;
	platform::WorkStatus work_status;
	platform::Handle lock = platform::open_work_locked(out_path, work_status);
	ASSERT_NE(lock, platform::no_handle);
	auto out = std::make_unique<OutStream>();
	attach_over(*out, platform::duplicate(lock));
	out->msg.quote_from = true;
	for (refill(*in); buffered(*in) > 0; refill(*in)) {
		put_text(*out, std::string_view(in->msg.pos, buffered(*in)));
		in->msg.pos = in->msg.end;
	}
	EXPECT_FALSE(in->msg.failed);
	release(*in);
	ASSERT_TRUE(close(*out));
	EXPECT_EQ(out->msg.written, testing::written(text).size());

	std::string bytes(out->msg.written + 1, '\0');
	EXPECT_EQ(
		platform::read_at(lock, 0, bytes.data(), bytes.size()), static_cast<std::ptrdiff_t>(out->msg.written));
	bytes.resize(out->msg.written);
	EXPECT_EQ(bytes, testing::written(text));
	platform::close_work_lock(lock);
	(void)std::remove(in_path);
	(void)std::remove(out_path);
}

} // namespace
} // namespace tavlo::textio
