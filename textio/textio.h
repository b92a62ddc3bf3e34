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
#include "textio/overlap.h"
#include "textio/sieve.h"

namespace tavlo::textio {

// One piece and the NUL kept after it, so a piece can be shown as C text.
inline constexpr std::size_t line_buf_size = 1024;
inline constexpr std::size_t piece_max = line_buf_size - 1;

// Streams move data in page-aligned blocks this large: big enough that a
// read or write costs little per byte, small enough to stay in the cache
// while the other thread works on the block beside it.
inline constexpr std::size_t page_size = 4096;
inline constexpr std::size_t block_size = std::size_t{256} * 1024;
static_assert(block_size >= 2 * line_buf_size && block_size % page_size == 0);

// In front of each read block, room for the unread end of the block before
// it (less than a piece), so a piece always lies in one buffer. A page, so
// the block's own bytes start page-aligned.
inline constexpr std::size_t lead_room = page_size;
static_assert(lead_room >= piece_max);

// The texts that make a piece more than a copy for a pass, as probes (see
// sieve.h): 63 nested boundaries, the message's own and the marker fit.
inline constexpr std::size_t sieve_max = 72;
struct Sieve {
	Probe probes[sieve_max];
	std::size_t count = 0;
	bool everything = false; // an empty text, held by every piece
};

// One block of a reading stream: text-mode bytes after the lead room.
struct InBlock {
	alignas(page_size) char bytes[lead_room + block_size];
	std::size_t len = 0;
	bool last = false;   // the stream ends after this block
	bool failed = false; // ... because a read failed
	int error = 0;       // ... with this errno
};

// A text-mode reading stream over a file, or over bytes in memory (tests,
// fuzzer, benchmarks). `failed` tells a read error from the end of file.
// A file larger than a block is read ahead, one block, on a thread of its
// own.
struct InStream {
	// The fields start past the page offsets that a pass's line buffer
	// (page-aligned) takes, in what would be padding before the blocks
	// anyway: a load of the cursor right after a piece was copied there
	// would otherwise wait on those stores, whose addresses look alike to
	// the processor.
	char clear_of_line_buf[line_buf_size];
	platform::Handle handle = platform::no_handle;
	std::string_view memory;
	bool open = false;
	bool at_end = false;
	bool failed = false;
	int error = 0; // the errno of the read that failed
	// A work file this run wrote: no Ctrl-Z in it, every CR before an LF.
	bool own_work = false;
	// ... and still writes, read at offset as the handover allows.
	Handover *handover = nullptr;
	std::uint64_t offset = 0;
	char *pos = nullptr; // the unread bytes, in a block of the stream's own
	char *end = nullptr;
	int current = 1;      // the block pos points into
	bool holding = false; // ... once the first block has been taken
	// Pieces are classified against this; the plain_len bytes from pos hold
	// no probe, up to a probe found (plain_to_hit) or what was buffered.
	const Sieve *sieve = nullptr;
	std::size_t plain_len = 0;
	bool plain_to_hit = false;
	ReadAhead ahead;
	InBlock blocks[2];
};

// A text-mode writing stream over a file, or appending to a string in
// memory. Text waits in a block as it was put; the text-mode conversion
// and the write happen when the block is full or flushed, for a file
// larger than a block on a thread of its own while the next block fills.
// Once a write fails the stream stays failed and drops the rest.
struct OutStream {
	platform::Handle handle = platform::no_handle;
	std::string *memory = nullptr;
	std::size_t memory_len = 0; // its text, which may be followed by room
	bool open = false;
	bool failed = false;
	int error = 0; // the errno of the write or close that failed
	std::size_t len = 0;
	char *buf = text[0]; // text[current]
	int current = 0;
	Handover *handover = nullptr; // told of every block written
	// A file written over from its start: its close cuts it to `written`,
	// the bytes this stream wrote, so an earlier and longer content ends
	// there too.
	bool cut_at_close = false;
	std::uint64_t written = 0;
	WriteBehind behind;
	alignas(page_size) char text[2][block_size];
	alignas(page_size) char wide[2 * block_size]; // a block with CR before each LF
};

void attach(InStream &s, platform::Handle h);
void attach(InStream &s, std::string_view bytes);
// A work file this run wrote, read back.
void attach_own_work(InStream &s, platform::Handle h);
// A work file this run is writing, read back as far as the handover says
// it is written, through a handle whose shared position it leaves alone.
// The handover starts afresh: nothing written, nothing called off.
void attach_own_work(InStream &s, platform::Handle h, Handover &handover);
// From now on the file stream s tells the handover of each block it
// writes, and of its close.
void hand_over(OutStream &s, Handover &handover);
void attach(OutStream &s, platform::Handle h);
void attach(OutStream &s, std::string *bytes);
// A file that may hold more than will be written, from its start: closing
// the stream cuts the file to what it wrote, unless a write failed.
void attach_over(OutStream &s, platform::Handle h);

// Reads the file stream s again from the start of its file: its read-ahead
// thread is stopped first, and only then is the file rewound, so a read
// that thread had in flight cannot take the start away. False when the
// file cannot be rewound.
[[nodiscard]] bool restart(InStream &s);

// Reads the next piece into buf, line_buf_size bytes (NUL after the
// piece), and returns its length; 0 at end of file or after a read failure,
// which never yields a piece.
[[nodiscard]] std::size_t read_piece(InStream &s, char *buf);

// The stream classifies its pieces against the sieve it is given, a block
// at a time.
void clear(Sieve &sieve);
// Adds a text; an empty one makes every piece a candidate.
void add_text(Sieve &sieve, std::string_view text);

// The pieces from the next one on are classified against sieve, which
// must stay in place while in use; null for none.
void use_sieve(InStream &s, const Sieve *sieve);

// A piece as cut from the stream's buffer, good until the next read.
// `plain`: it holds none of the texts of the stream's sieve.
struct Piece {
	std::string_view text;
	bool plain = false;
};

// The next piece, like read_piece but left where it is, not copied into
// line_buf; empty at end of file or after a read failure.
[[nodiscard]] Piece next_piece(InStream &s);

// Takes the longest run of whole lines, from the next piece on and within
// what is buffered, whose pieces are all plain: pieces a pass in the right
// state copies unchanged, handed over at once. Empty when the next line is
// not plain or not buffered whole. The view is good until the next read.
[[nodiscard]] std::string_view take_plain_lines(InStream &s);

// The same, but only as far as each line is a single piece (at most
// piece_max bytes with its LF), and never more than block_size bytes: a
// pass can apply its piece rule to the whole run where the rule never
// reaches past a line end.
[[nodiscard]] std::string_view take_plain_pieces(InStream &s);

// The last piece reading cuts from a line, or from the rest of one, that
// starts where a piece starts: all of it unless it is longer than a piece.
[[nodiscard]] inline std::string_view last_piece(std::string_view line)
{
	return line.empty() ? line : line.substr((line.size() - 1) / piece_max * piece_max);
}

// Writes bytes with the LF to CR LF conversion.
void put_text(OutStream &s, std::string_view text);

// The same for a piece as read_piece cut it, or a part of one: its only LF
// can be its last byte, so no search for LF is needed.
void put_piece(OutStream &s, std::string_view piece);

// Room for up to n bytes (n at most block_size) at the end of the stream's
// block, to be filled in place and then added with `added`, which puts
// them with the same conversion as put_text.
[[nodiscard]] char *room(OutStream &s, std::size_t n);
void added(OutStream &s, std::size_t n);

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

// Flushes and closes; false when any write, the flush, the cut or the close
// failed. The standard output is flushed but stays open.
[[nodiscard]] bool close(OutStream &s);
void close(InStream &s);

} // namespace tavlo::textio
