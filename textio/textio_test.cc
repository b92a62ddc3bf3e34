#include "textio/textio.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include "tests/memory_streams.h"

namespace tavlo::textio {
namespace {

using testing::pieces_of;
using testing::written;
using Pieces = std::vector<std::string>;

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

// A line is cut every piece_max bytes; only its last piece ends in LF.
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

// CR bytes dropped and a Ctrl-Z found far from the start, past the first
// block the stream reads, give the same pieces as a small input.
TEST(ReadPiece, ConversionsHoldAcrossBlocks)
{
	std::string lf, crlf;
	for (int i = 0; i < 20000; ++i) {
		std::string line = "line " + std::to_string(i);
		lf += line + "\n";
		crlf += line + "\r\n";
	}
	EXPECT_EQ(pieces_of(crlf), pieces_of(lf));
	Pieces cut = pieces_of(crlf + "\x1a" + crlf);
	EXPECT_EQ(cut, pieces_of(lf));
}

TEST(PutText, WritesLfAsCrLf)
{
	struct Row {
		const char *name;
		std::string text, bytes;
	};
	const Row rows[] = {
		{"lf", "a\nb\n", "a\r\nb\r\n"},
		{"cr and ctrl-z unchanged", "\r\x1a\n", "\r\x1a\r\n"},
		{"no lf", "abc", "abc"},
		{"nul written", std::string("a\0\n", 3), std::string("a\0\r\n", 4)},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		EXPECT_EQ(written(row.text), row.bytes);
	}
	// Longer than a block, so the buffer is flushed on the way.
	std::string many(3 * block_size, '\n');
	EXPECT_EQ(written(many).size(), 2 * many.size());
}

// What put_piece writes of the pieces of text, one call each.
std::string written_as_pieces(const Pieces &pieces)
{
	std::string bytes;
	auto out = std::make_unique<OutStream>();
	attach(*out, &bytes);
	for (const std::string &piece : pieces)
		put_piece(*out, piece);
	(void)close(*out);
	return bytes;
}

// A piece writes as its text does: with and without its LF, empty, and
// a CR LF whose CR fills the block and whose LF starts the next.
TEST(PutPiece, WritesLikePutText)
{
	EXPECT_EQ(written_as_pieces({"ab\n", "", "cd", "\n", "\r\x1a\n"}), "ab\r\ncd\r\n\r\x1a\r\n");
	for (std::size_t lead : {block_size - 3, block_size - 2, block_size - 1, block_size, block_size + 1}) {
		SCOPED_TRACE(lead);
		std::string text(lead, 'x');
		text += "\nab\n";
		std::string bytes = std::string(lead, 'x') + "\r\nab\r\n";
		EXPECT_EQ(written(text), bytes);
		EXPECT_EQ(written_as_pieces({std::string(lead, 'x') + "\n", "ab\n"}), bytes);
	}
}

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

// A name cannot forge console lines: each control byte is shown as "?",
// while the format's own LF and every byte from 0x80 on pass.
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
	}
}

// A full device fails the write; the stream says so on flush and close.
TEST(OutStream, ReportsWriteFailure)
{
	int fd = ::open("/dev/full", O_WRONLY);
	if (fd < 0)
		GTEST_SKIP() << "no /dev/full here";
	auto out = std::make_unique<OutStream>();
	attach(*out, platform::Handle{fd});
	put_text(*out, "some text\n");
	EXPECT_FALSE(close(*out));
	EXPECT_TRUE(out->failed);
}

TEST(InStream, ReportsReadFailure)
{
	// A handle open only for writing cannot be read.
	int fd = ::open("/dev/null", O_WRONLY);
	ASSERT_GE(fd, 0);
	auto in = std::make_unique<InStream>();
	attach(*in, platform::Handle{fd});
	char buf[line_buf_size];
	EXPECT_EQ(read_piece(*in, buf), 0u);
	EXPECT_TRUE(in->failed);
	close(*in);
}

// A file of a few blocks goes through the reading-ahead and writing-behind
// threads: it must come out as the same bytes and pieces as in memory,
// whatever falls on the block edges (a CR LF split, lone CRs, a long line).
TEST(FileStreams, ReadAheadAndWriteBehindKeepEveryByte)
{
	std::string text;
	for (std::size_t i = 0; text.size() < 3 * block_size + 777; ++i) {
		text += std::string(i % 97, static_cast<char>('a' + i % 26));
		text += i % 5 == 0 ? "\r\n" : i % 7 == 0 ? "\r" : "\n";
		if (i % 1000 == 0)
			text += std::string(2500, '=');
	}
	// Written and read back through handles of one locked file, as a
	// run's work file is.
	const char *path = "textio_file_streams.tmp";
	(void)std::remove(path);
	platform::Handle lock = platform::open_work_locked(path);
	ASSERT_NE(lock, platform::no_handle);
	auto out = std::make_unique<OutStream>();
	attach(*out, platform::duplicate(lock));
	for (std::size_t at = 0; at < text.size(); at += 1000)
		put_text(*out, std::string_view(text).substr(at, 1000));
	ASSERT_TRUE(close(*out));

	std::string bytes;
	platform::Handle h = platform::duplicate(lock);
	ASSERT_TRUE(platform::rewind(h));
	char chunk[4096];
	for (std::ptrdiff_t n; (n = platform::read(h, chunk, sizeof chunk)) > 0;)
		bytes.append(chunk, static_cast<std::size_t>(n));
	(void)platform::close(h);
	EXPECT_EQ(bytes, written(text));

	h = platform::duplicate(lock);
	ASSERT_TRUE(platform::rewind(h));
	auto in = std::make_unique<InStream>();
	attach(*in, h);
	Pieces pieces;
	char buf[line_buf_size];
	while (std::size_t n = read_piece(*in, buf))
		pieces.emplace_back(buf, n);
	EXPECT_FALSE(in->failed);
	close(*in);
	EXPECT_EQ(pieces, pieces_of(bytes));
	platform::unlock(lock);
	(void)std::remove(path);
}

// A work file written over from its start is cut at its close to what the
// stream wrote, in one block or through the writing thread, whatever an
// earlier run left; one attached plainly keeps the earlier tail.
TEST(FileStreams, WrittenOverIsCutAtClose)
{
	std::string blocks;
	while (blocks.size() < 2 * block_size + 500)
		blocks += "a line of the message\n";
	struct Row {
		const char *name;
		std::string earlier;
		std::string text;
		bool over;
		std::string bytes;
	};
	const Row rows[] = {
		{"longer earlier file", std::string(5000, 'x'), "a\nb\n", true, "a\r\nb\r\n"},
		{"shorter earlier file", "old", "a\nb\n", true, "a\r\nb\r\n"},
		{"nothing written", "old", "", true, ""},
		{"blocks over a longer file", std::string(4 * block_size, 'x'), blocks, true, written(blocks)},
		{"attached plainly", "xxxxxxxx", "ab\n", false, "ab\r\nxxxx"},
	};
	const char *path = "textio_written_over.tmp";
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		std::FILE *f = std::fopen(path, "wb");
		ASSERT_NE(f, nullptr);
		EXPECT_EQ(std::fwrite(row.earlier.data(), 1, row.earlier.size(), f), row.earlier.size());
		EXPECT_EQ(std::fclose(f), 0);
		platform::Handle lock = platform::open_work_locked(path);
		ASSERT_NE(lock, platform::no_handle);
		auto out = std::make_unique<OutStream>();
		if (row.over)
			attach_over(*out, platform::duplicate(lock));
		else
			attach(*out, platform::duplicate(lock));
		put_text(*out, row.text);
		EXPECT_TRUE(close(*out));
		platform::unlock(lock);

		std::string bytes;
		f = std::fopen(path, "rb");
		ASSERT_NE(f, nullptr);
		char chunk[4096];
		for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
			bytes.append(chunk, n);
		EXPECT_EQ(std::fclose(f), 0);
		EXPECT_EQ(bytes, row.bytes);
	}
	(void)std::remove(path);
}

} // namespace
} // namespace tavlo::textio
