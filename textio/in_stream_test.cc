#include "textio/in_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/text_streams.h"
#include "textio/out_stream.h"
#include "textio/pieces.h"

namespace tavlo::textio {
namespace {

using testing::pieces_of;
using testing::written;
using Pieces = std::vector<std::string>;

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

// Memory is read as a file is, a whole block at a time: the first refill
// buffers a block, and the next one moves its unread end in front of the
// second block.
TEST(InStream, MemoryFillsWholeBlocks)
{
	std::string text(2 * block_size + 100, 'x');
	auto in = std::make_unique<InStream>();
	attach(*in, text);
	refill(*in);
	EXPECT_EQ(buffered(*in), block_size);
	EXPECT_FALSE(in->msg.at_end);
	in->msg.pos = in->msg.end - 10;
	refill(*in);
	EXPECT_EQ(buffered(*in), 10 + block_size);
	in->msg.pos = in->msg.end - 10;
	refill(*in);
	EXPECT_EQ(buffered(*in), 10u + 100u);
	EXPECT_TRUE(in->msg.at_end);
	EXPECT_FALSE(in->msg.failed);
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
	EXPECT_TRUE(in->msg.failed);
	release(*in);
}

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
	platform::WorkStatus work_status;
	platform::Handle lock = platform::open_work_locked(path, work_status);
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
	EXPECT_FALSE(in->msg.failed);
	release(*in);
	EXPECT_EQ(pieces, pieces_of(bytes));
	platform::close_work_lock(lock);
	(void)std::remove(path);
}

// A range of a file is read exactly (its handle's position left alone
// where the system reads at an offset of its own), within a block and across several (read ahead), from the start again
// after a restart, and only as far as the file goes.
TEST(InStream, ReadsARangeOfAFile)
{
	std::string text;
	for (std::size_t i = 0; text.size() < 3 * block_size + 300; ++i)
		text += "line " + std::to_string(i) + (i % 3 == 0 ? "\r\n" : "\n");
	const char *path = "textio_range.tmp";
	std::ofstream(path, std::ios::binary) << text;
	struct Row {
		const char *name;
		std::uint64_t offset, length;
	};
	const Row rows[] = {
		{"within a block", 1000, 5000},
		{"larger than a block", 77, 2 * block_size + 1234},
		{"past the file's end", 3 * block_size, block_size},
		{"empty", 10, 0},
	};
	auto in = std::make_unique<InStream>();
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		std::string range = text.substr(row.offset, row.length);
		platform::Handle h = platform::open_read(path);
		ASSERT_NE(h, platform::no_handle);
		attach_range(*in, h, row.offset, row.length);
		for (int round = 0; round < 2; ++round) {
			SCOPED_TRACE(round);
			Pieces pieces;
			char buf[line_buf_size];
			while (std::size_t n = read_piece(*in, buf))
				pieces.emplace_back(buf, n);
			EXPECT_FALSE(in->msg.failed);
			EXPECT_EQ(pieces, pieces_of(range));
#if !defined(_WIN32)
			EXPECT_EQ(platform::position(h), 0) << "the handle's position";
#endif
			ASSERT_TRUE(restart(*in));
		}
		release(*in);
	}
	(void)std::remove(path);
}

} // namespace
} // namespace tavlo::textio
