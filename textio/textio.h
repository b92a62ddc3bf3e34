// The one text mode every file and the console go through.
//
// Reading drops every CR and ends the file at its first Ctrl-Z; the bytes
// are then cut into pieces of at most `piece_max` bytes, each ending after
// its first LF, and handed over one at a time in `line_buf`. Writing turns
// every LF into CR LF and leaves all other bytes alone. A piece carries its
// length, so a NUL byte is an ordinary byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tavlo::textio {

// One piece and the NUL kept after it, so a piece can be shown as C text.
inline constexpr std::size_t line_buf_size = 1024;
inline constexpr std::size_t piece_max = line_buf_size - 1;

// Streams move data in blocks this large; a block always holds a whole
// piece, so a piece is cut from one buffer without a second copy.
inline constexpr std::size_t block_size = std::size_t{64} * 1024;
static_assert(block_size >= 2 * line_buf_size);

// The shared line buffer: read_piece fills it, the passes edit it in place.
extern char line_buf[line_buf_size];

// A text-mode reading stream over a file, or over bytes in memory (tests,
// fuzzer, benchmarks). `failed` tells a read error from the end of file.
struct InStream {
	platform::Handle handle = platform::no_handle;
	std::string_view memory;
	bool open = false;
	bool at_end = false;
	bool failed = false;
	std::size_t pos = 0;
	std::size_t end = 0;
	char buf[block_size];
};

// A text-mode writing stream over a file, or appending to a string in
// memory. Once a write fails the stream stays failed and drops the rest.
struct OutStream {
	platform::Handle handle = platform::no_handle;
	std::string *memory = nullptr;
	bool open = false;
	bool failed = false;
	std::size_t len = 0;
	char buf[block_size];
};

void attach(InStream &s, platform::Handle h);
void attach(InStream &s, std::string_view bytes);
void attach(OutStream &s, platform::Handle h);
void attach(OutStream &s, std::string *bytes);

// Reads the next piece into line_buf (NUL after it) and returns its length;
// 0 at end of file or after a read failure, which never yields a piece.
[[nodiscard]] std::size_t read_piece(InStream &s);

// Writes bytes with the LF to CR LF conversion.
void put_text(OutStream &s, std::string_view text);

// The same for a piece as read_piece cut it, or a part of one: its only LF
// can be its last byte, so no search for LF is needed.
void put_piece(OutStream &s, std::string_view piece);
void put_byte(OutStream &s, char c);

// One argument of `print`: a text for "%s" or a number for "%d".
struct Arg {
	std::string_view text;
	std::int64_t number = 0;
	Arg(std::string_view t) : text(t) {}
	Arg(const char *t) : text(t) {}
	Arg(std::int64_t n) : number(n) {}
};

// Writes format with each "%s" or "%d" replaced by the next argument. The
// texts are file names: a control byte in one is shown as "?".
void print(OutStream &s, std::string_view format, std::initializer_list<Arg> args = {});

// Writes out what is buffered. False when this or any earlier write failed.
[[nodiscard]] bool flush(OutStream &s);

// Flushes and closes; false when any write, the flush or the close failed.
// The standard output is flushed but stays open.
[[nodiscard]] bool close(OutStream &s);
void close(InStream &s);

} // namespace tavlo::textio
