// An mbox as a row of messages: where each one lies, found by pure
// functions over a reader of the file's bytes through a bounded buffer, so
// that neither a message nor the file is ever held whole in memory.
//
// A separator line begins with the five bytes `From `, at the start of the
// file or after an empty line (LF or CR LF alone). A message runs from the
// line after its separator to the line before the next separator, less the
// one empty line before it that frames it; the last one to the end of the
// file, less one final empty line. Where the message's top-level header
// holds one Content-Length field whose value, counted from the byte after
// the header's empty line, ends exactly at a framing empty line (before a
// separator or at the end of the file) or at the end of the file, the
// message ends there instead, whatever `From ` lines its body holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavlo::folder {

// How many first bytes the mbox test looks at: a separator line and the
// start of a field are far shorter.
inline constexpr std::size_t mbox_head_size = 4096;

// The first bytes of a file say it is an mbox: its first line a separator
// line, the line after it a header field (a name of printable bytes but
// space and `:`, then `:`), both within head.
[[nodiscard]] bool looks_like_mbox(std::string_view head);

// Reads up to n bytes from offset on: the count, 0 at the end of the
// file, -1 on failure with errno set.
using ReadAt = std::ptrdiff_t (*)(void *source, std::uint64_t offset, char *buf, std::size_t n);

// A file as the splitter reads it: its bytes below size alone, the size it
// had when it was taken, so that mail appended meanwhile is not taken half.
struct MboxReader {
	ReadAt read_at = nullptr;
	void *source = nullptr;
	std::uint64_t size = 0;
};

// How many first bytes of a line are kept whatever the buffer: more than
// any field name compared and any Content-Length value.
inline constexpr std::size_t line_head_size = 256;

// One line as read_line found it.
struct Line {
	std::uint64_t begin = 0;
	std::uint64_t end = 0;  // past its line end
	std::size_t ending = 0; // 1 (LF), 2 (CR LF), or 0: the file ends first
	// Its first bytes, the line end included where they reach it: the whole
	// line where the buffer holds it, else its first line_head_size. Valid
	// until the reader reads again.
	std::string_view head;
	[[nodiscard]] bool empty() const { return ending > 0 && end - begin == ending; }
};

enum class ReadStatus {
	line,
	end,       // nothing more below the reader's size
	failed,    // a read failed; the LineReader's error says why
	cut_short, // the file ends before the size it had
};

// Reads the lines of a file through buffer (any size; 8 bytes and more),
// which holds a window of it.
struct LineReader {
	MboxReader reader;
	std::span<char> buffer;
	std::uint64_t start = 0;             // the file's offset of buffer[0]
	std::size_t filled = 0;              // the bytes of the window
	int error = 0;                       // the errno of a failed read
	char long_head[line_head_size] = {}; // the head of a line longer than the window
};

void start_reading(LineReader &r, const MboxReader &reader, std::span<char> buffer);

// The line that begins at offset.
[[nodiscard]] ReadStatus read_line(LineReader &r, std::uint64_t offset, Line &line);

// A header field line named name (in any letter case): true, and its
// value, what follows the `:` (its line end included). False for any other
// line, a continuation line among them.
[[nodiscard]] bool field_named(std::string_view line, std::string_view name, std::string_view &value);

// The Content-Length fields of a top-level header, read from its first
// line up to its empty line or the end of what was read.
struct LengthFields {
	int count = 0;
	bool folded = false; // one of them goes on in a continuation line
	bool valid = false;  // one field, its value a decimal count (unfolded)
	std::uint64_t value = 0;
	std::uint64_t blank = 0; // the header's empty line
	std::uint64_t body = 0;  // past it; 0: the header reached the end
	// The field's line, and its first bytes copied out of the buffer.
	std::uint64_t field = 0;
	char field_head[line_head_size] = {};
	std::size_t field_head_size = 0;
};

// The header of the message whose first line is at begin.
[[nodiscard]] ReadStatus read_length_fields(LineReader &r, std::uint64_t begin, LengthFields &f);

// One message of an mbox.
struct MboxMessage {
	std::uint64_t separator = 0; // the first byte of its separator line
	std::uint64_t begin = 0;     // the line after it
	std::uint64_t end = 0;       // past its last byte, the framing line left out
	bool crlf = false;           // its separator line ends in CR LF
	bool by_length = false;      // ended by its Content-Length: its `From ` lines stand unquoted
	// Its header holds one Content-Length field, on one line: the one a
	// conversion sets anew.
	bool length_field = false;
};

// The messages of one mbox, in order.
struct MboxSplitter {
	LineReader lines;
	std::uint64_t next = 0; // the next message's separator line
};

void start_split(MboxSplitter &s, const MboxReader &reader, std::span<char> buffer);

// The next message, into m: `line` for one, `end` past the last; `failed`
// and `cut_short` as read_line says them.
[[nodiscard]] ReadStatus next_message(MboxSplitter &s, MboxMessage &m);

} // namespace tavlo::folder
