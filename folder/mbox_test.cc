#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "folder/mbox.h"

namespace tavlo::folder {
namespace {

// An mbox in memory; `cut` pretends the file ends there, short of the
// size it was taken with.
struct Bytes {
	std::string text;
	std::size_t cut = std::string::npos;
	bool fail = false;
};

std::ptrdiff_t read_bytes(void *source, std::uint64_t offset, char *buf, std::size_t n)
{
	const Bytes &b = *static_cast<const Bytes *>(source);
	if (b.fail) {
		errno = EIO;
		return -1;
	}
	std::size_t size = std::min(b.text.size(), b.cut);
	if (offset >= size)
		return 0;
	std::size_t got = std::min<std::size_t>(n, size - offset);
	// A read gives no more than 5 bytes at a time, as a file may.
	got = std::min<std::size_t>(got, 5);
	std::memcpy(buf, b.text.data() + offset, got);
	return static_cast<std::ptrdiff_t>(got);
}

MboxReader reader_of(Bytes &b) { return MboxReader{read_bytes, &b, b.text.size()}; }

// A message as found: its separator line, its bytes, and its flags.
struct Found {
	std::string separator;
	std::string message;
	bool crlf = false;
	bool by_length = false;
	bool length_field = false;
	friend bool operator==(const Found &, const Found &) = default;
};

std::ostream &operator<<(std::ostream &os, const Found &f)
{
	return os << "{" << testing::PrintToString(f.separator) << ", " << testing::PrintToString(f.message)
		  << (f.crlf ? ", crlf" : "") << (f.by_length ? ", by length" : "")
		  << (f.length_field ? ", length field" : "") << "}";
}

std::vector<Found> split(Bytes &b, std::size_t buffer_size, ReadStatus &last)
{
	std::vector<char> buffer(buffer_size);
	MboxSplitter s;
	start_split(s, reader_of(b), buffer);
	std::vector<Found> out;
	MboxMessage m;
	while ((last = next_message(s, m)) == ReadStatus::line) {
		out.push_back({b.text.substr(m.separator, m.begin - m.separator),
			b.text.substr(m.begin, m.end - m.begin), m.crlf, m.by_length, m.length_field});
	}
	return out;
}

// Buffers from the smallest to one that holds every row whole, so that
// each line, separator and Content-Length lands at a window's edge in
// some of them.
constexpr std::size_t buffer_sizes[] = {8, 9, 10, 11, 13, 16, 17, 23, 31, 64, 4096};

TEST(MboxSplit, EachRowAtEveryBufferSize)
{
	const std::string th = "From - Mon Jan 01 00:00:00 2024\n";
	// An mboxcl2 body: an unquoted From line after an empty line.
	const std::string cl2_head = "text\nFrom here on\n";
	const std::string cl2_body = cl2_head + "\nFrom the start\n";
	const std::string n = std::to_string(cl2_body.size());
	const std::string short_n = std::to_string(cl2_body.size() - 1);
	const std::string long_n = std::to_string(cl2_body.size() + 1);
	struct Row {
		const char *name;
		std::string mbox;
		std::vector<Found> messages;
	};
	const Row rows[] = {
		{"LF, two messages", "From a\nSubject: 1\n\nbody 1\n\nFrom b\nSubject: 2\n\nbody 2\n\n",
			{{"From a\n", "Subject: 1\n\nbody 1\n"}, {"From b\n", "Subject: 2\n\nbody 2\n"}}},
		{"CR LF, two messages", "From a\r\nS: 1\r\n\r\nbody\r\n\r\nFrom b\r\nS: 2\r\n\r\nx\r\n\r\n",
			{{"From a\r\n", "S: 1\r\n\r\nbody\r\n", true}, {"From b\r\n", "S: 2\r\n\r\nx\r\n", true}}},
		{"an LF separator after a CR LF empty line", "From a\nS: 1\n\nbody\r\n\r\nFrom b\nS: 2\n\nx\n",
			{{"From a\n", "S: 1\n\nbody\r\n"}, {"From b\n", "S: 2\n\nx\n"}}},
		{"From in a body not after an empty line", "From a\nS: 1\n\nline\nFrom me\n\nFrom b\nS: 2\n\n",
			{{"From a\n", "S: 1\n\nline\nFrom me\n"}, {"From b\n", "S: 2\n"}}},
		{"mboxrd quoted lines stay in the message",
			"From a\nS: 1\n\n>From x\n\n>>From y\n\nFrom b\nS: 2\n\nz\n",
			{{"From a\n", "S: 1\n\n>From x\n\n>>From y\n"}, {"From b\n", "S: 2\n\nz\n"}}},
		{"a From line not at a line start", "From a\nS: 1\n\n From x\n\nx From y\n",
			{{"From a\n", "S: 1\n\n From x\n\nx From y\n"}}},
		{"Thunderbird's separator", th + "S: 1\n\nbody\n\n" + th + "S: 2\n\nbody\n",
			{{th, "S: 1\n\nbody\n"}, {th, "S: 2\n\nbody\n"}}},
		{"the last message without a final empty line", "From a\nS: 1\n\nbody\n",
			{{"From a\n", "S: 1\n\nbody\n"}}},
		{"the last message without a line end", "From a\nS: 1\n\nbody", {{"From a\n", "S: 1\n\nbody"}}},
		{"only one final empty line dropped", "From a\nS: 1\n\nbody\n\n\n", {{"From a\n", "S: 1\n\nbody\n\n"}}},
		{"a header with no body, its empty line the framing one", "From a\nS: 1\n\nFrom b\nS: 2\n",
			{{"From a\n", "S: 1\n"}, {"From b\n", "S: 2\n"}}},
		{"a header to the end of the file", "From a\nS: 1\nT: 2", {{"From a\n", "S: 1\nT: 2"}}},
		{"an empty message", "From a\nS: 1\n\nx\n\nFrom b\n\nFrom c\nS: 3\n",
			{{"From a\n", "S: 1\n\nx\n"}, {"From b\n", ""}, {"From c\n", "S: 3\n"}}},
		{"Content-Length lands at a framing line",
			"From a\nContent-Length: " + n + "\nS: 1\n\n" + cl2_body + "\nFrom b\nS: 2\n\nx\n",
			{{"From a\n", "Content-Length: " + n + "\nS: 1\n\n" + cl2_body, false, true, true},
				{"From b\n", "S: 2\n\nx\n"}}},
		{"Content-Length lands at the end of the file", "From a\ncontent-length:  " + n + " \n\n" + cl2_body,
			{{"From a\n", "content-length:  " + n + " \n\n" + cl2_body, false, true, true}}},
		{"Content-Length lands at a final empty line",
			"From a\nContent-Length: " + n + "\n\n" + cl2_body + "\n",
			{{"From a\n", "Content-Length: " + n + "\n\n" + cl2_body, false, true, true}}},
		{"Content-Length of CR LF lines", "From a\r\nContent-Length: 6\r\n\r\nFrom\r\n\r\nFrom b\r\nS: 2\r\n",
			{{"From a\r\n", "Content-Length: 6\r\n\r\nFrom\r\n", true, true, true},
				{"From b\r\n", "S: 2\r\n", true}}},
		{"Content-Length of an empty body", "From a\nContent-Length: 0\n\n\nFrom b\nS: 2\n",
			{{"From a\n", "Content-Length: 0\n\n", false, true, true}, {"From b\n", "S: 2\n"}}},
		{"Content-Length one short: the default split",
			"From a\nContent-Length: " + short_n + "\n\n" + cl2_body + "\nFrom b\nS: 2\n",
			{{"From a\n", "Content-Length: " + short_n + "\n\n" + cl2_head, false, false, true},
				{"From the start\n", ""}, {"From b\n", "S: 2\n"}}},
		{"Content-Length one too many: the default split",
			"From a\nContent-Length: " + long_n + "\n\n" + cl2_body,
			{{"From a\n", "Content-Length: " + long_n + "\n\n" + cl2_head, false, false, true},
				{"From the start\n", ""}}},
		{"Content-Length past the end", "From a\nContent-Length: 999\n\nx\n",
			{{"From a\n", "Content-Length: 999\n\nx\n", false, false, true}}},
		{"Content-Length at an empty line not before a separator", "From a\nContent-Length: 2\n\nx\n\ny\n",
			{{"From a\n", "Content-Length: 2\n\nx\n\ny\n", false, false, true}}},
		{"Content-Length in the middle of a CR LF", "From a\nContent-Length: 2\n\nx\r\n\nFrom b\nS: 2\n",
			{{"From a\n", "Content-Length: 2\n\nx\r\n", false, false, true}, {"From b\n", "S: 2\n"}}},
		{"two Content-Length fields: the default split",
			"From a\nContent-Length: " + n + "\nContent-Length: " + n + "\n\n" + cl2_body,
			{{"From a\n", "Content-Length: " + n + "\nContent-Length: " + n + "\n\n" + cl2_head},
				{"From the start\n", ""}}},
		{"a folded Content-Length still splits, but is no field to set",
			"From a\nContent-Length:\n " + n + "\n\n" + cl2_body,
			{{"From a\n", "Content-Length:\n " + n + "\n\n" + cl2_body, false, true, false}}},
		{"a Content-Length that is no count", "From a\nContent-Length: 5x\n\nFrom b\n",
			{{"From a\n", "Content-Length: 5x\n", false, false, true}, {"From b\n", ""}}},
		{"Content-Length in the body is no field", "From a\nS: 1\n\nContent-Length: 0\n\nFrom b\nS: 2\n",
			{{"From a\n", "S: 1\n\nContent-Length: 0\n"}, {"From b\n", "S: 2\n"}}},
	};
	for (const Row &row : rows) {
		for (std::size_t size : buffer_sizes) {
			SCOPED_TRACE(std::string(row.name) + ", buffer " + std::to_string(size));
			Bytes b{row.mbox};
			ReadStatus last = ReadStatus::line;
			EXPECT_EQ(split(b, size, last), row.messages);
			EXPECT_EQ(last, ReadStatus::end);
		}
	}
}

// A separator-looking line, a line end and an empty line at every offset
// around a window's edge: each split as with a window that holds it all.
TEST(MboxSplit, LinesAtTheWindowEdge)
{
	for (std::size_t pad = 0; pad < 70; ++pad) {
		std::string first = "From a\nS: 1\n\n" + std::string(pad, 'x') + "\n";
		std::string second = "S: 2\r\n\r\nz" + std::string(pad, 'y') + "\nFrom c\n";
		Bytes b{first + "\nFrom b\r\n" + second + "\n"};
		const std::vector<Found> expected = {{"From a\n", first.substr(7)}, {"From b\r\n", second, true}};
		for (std::size_t size : {8, 16, 32, 64}) {
			SCOPED_TRACE("pad " + std::to_string(pad) + ", buffer " + std::to_string(size));
			ReadStatus last = ReadStatus::line;
			EXPECT_EQ(split(b, size, last), expected);
		}
	}
}

// A line longer than the buffer keeps its head: a separator and a
// Content-Length field are still seen.
TEST(MboxSplit, LinesLongerThanTheBuffer)
{
	std::string body = std::string(100, 'z') + "\n\nFrom " + std::string(90, 'q') + "\n";
	Bytes b{"From " + std::string(80, 's') + "\r\nContent-Length: " + std::to_string(body.size()) +
		std::string(60, ' ') + "\n\n" + body + "\nFrom b\nS: 2\n"};
	ReadStatus last = ReadStatus::line;
	std::vector<Found> found = split(b, 16, last);
	ASSERT_EQ(found.size(), 2u);
	EXPECT_EQ(found[0].separator, "From " + std::string(80, 's') + "\r\n");
	EXPECT_TRUE(found[0].crlf);
	EXPECT_TRUE(found[0].by_length);
	EXPECT_TRUE(found[0].message.ends_with(body));
	EXPECT_EQ(found[1], (Found{"From b\n", "S: 2\n"}));
}

// A read that fails, or a file that ends before its size, ends the split
// with that status.
TEST(MboxSplit, ReadFailures)
{
	Bytes failing{"From a\nS: 1\n\n", std::string::npos, true};
	ReadStatus last = ReadStatus::line;
	EXPECT_TRUE(split(failing, 64, last).empty());
	EXPECT_EQ(last, ReadStatus::failed);

	Bytes cut{"From a\nS: 1\n\nbody\n\nFrom b\nS: 2\n\nmore body\n", 30};
	std::vector<Found> found = split(cut, 8, last);
	EXPECT_EQ(last, ReadStatus::cut_short);
	EXPECT_LE(found.size(), 1u);
}

TEST(MboxSplit, LooksLikeAnMbox)
{
	struct Row {
		const char *name;
		std::string head;
		bool mbox;
	};
	const Row rows[] = {
		{"a separator and a field", "From a@b Mon Jan 1 00:00:00 2024\nReturn-Path: <a@b>\n", true},
		{"CR LF", "From a\r\nX-Y:z\r\n", true},
		{"Thunderbird's separator", "From - Mon Jan 01 00:00:00 2024\nX-Mozilla-Status: 0001\n", true},
		{"a From field", "From: a@b\nTo: c@d\n", false},
		{"a message", "Subject: x\n\nFrom a\nS: 1\n", false},
		{"no line after the separator", "From a\n", false},
		{"a separator with no line end", "From a", false},
		{"an empty line after it", "From a\n\nS: 1\n", false},
		{"a continuation line after it", "From a\n S: 1\n", false},
		{"a name with a space", "From a\nS x: 1\n", false},
		{"no colon in the head", "From a\nSubject", false},
		{"a name of 8-bit bytes", "From a\n\xe6\x97\xa5: 1\n", false},
		{"from in lower case", "from a\nS: 1\n", false},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		EXPECT_EQ(looks_like_mbox(row.head), row.mbox);
	}
}

} // namespace
} // namespace tavlo::folder
