#include "textio/out_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/text_streams.h"

namespace tavlo::textio {
namespace {

using testing::written;
using Pieces = std::vector<std::string>;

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

// Reserved bytes are put only as far as committed, converted as put_text
// converts them, after what was put before; a reservation that does not
// fit in what is left of the block writes the block out first.
TEST(Reserve, CommitsOnlyWhatWasFilledIn)
{
	struct Row {
		const char *name;
		std::size_t before; // bytes put first
		std::size_t reserved;
		std::string filled; // committed
	};
	const Row rows[] = {
		{"into an empty block", 0, 10, "ab\ncd"},
		{"nothing committed", 5, 10, ""},
		{"all of it committed", 5, 4, "wxy\n"},
		{"at the end of a full block", block_size - 3, 10, "tail\n"},
		{"a whole block", 1, block_size, std::string(block_size, 'z')},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		std::string text(row.before, 'p');
		std::string bytes;
		auto out = std::make_unique<OutStream>();
		attach(*out, &bytes);
		put_text(*out, text);
		char *room = reserve(*out, row.reserved);
		row.filled.copy(room, row.filled.size());
		commit(*out, row.filled.size());
		ASSERT_TRUE(close(*out));
		EXPECT_EQ(bytes, written(text + row.filled));
	}
}

// A stream on a device that takes no byte, or none where there is no such
// device.
std::unique_ptr<OutStream> stream_on_full_device()
{
	int fd = ::open("/dev/full", O_WRONLY);
	if (fd < 0)
		return nullptr;
	auto out = std::make_unique<OutStream>();
	attach(*out, platform::Handle{fd});
	return out;
}

TEST(Reserve, AFailedStreamCommitsNothing)
{
	auto out = stream_on_full_device();
	if (!out)
		GTEST_SKIP() << "no /dev/full here";
	put_text(*out, "some text\n");
	EXPECT_FALSE(flush(*out));
	char *room = reserve(*out, 10);
	std::string_view("more text\n").copy(room, 10);
	commit(*out, 10);
	EXPECT_EQ(out->msg.len, 0u);
	EXPECT_FALSE(close(*out));
}

TEST(OutStream, ReportsWriteFailure)
{
	auto out = stream_on_full_device();
	if (!out)
		GTEST_SKIP() << "no /dev/full here";
	put_text(*out, "some text\n");
	EXPECT_FALSE(close(*out));
	EXPECT_TRUE(out->msg.failed);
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
		platform::WorkStatus work_status;
		platform::Handle lock = platform::open_work_locked(path, work_status);
		ASSERT_NE(lock, platform::no_handle);
		auto out = std::make_unique<OutStream>();
		if (row.over)
			attach_over(*out, platform::duplicate(lock));
		else
			attach(*out, platform::duplicate(lock));
		put_text(*out, row.text);
		EXPECT_TRUE(close(*out));
		platform::close_work_lock(lock);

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
