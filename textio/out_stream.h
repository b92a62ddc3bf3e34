// The writing stream: text-mode bytes out, a block at a time, to a file or
// appended to a string in memory.
//
// Text waits in a block as it was put; the text-mode conversion (CR before
// every LF, all other bytes alone) and the write happen when the block is
// full or flushed, for a file larger than a block on a thread of its own
// while the next block fills. Once a write fails the stream stays failed
// and drops the rest: `failed`, and the answers of flush and close, are
// the one place a caller learns of any write, flush or close that failed,
// with its errno in `error`.
//
// With `quote_from` each line `From ` or `>`...`>From ` gains one `>` at its
// start, where a block is converted to text mode, as a mail folder quotes a
// message's lines (blocks put to a ring stay as they were put, the text
// before that conversion); streams without it are not slowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "textio/overlap.h"
#include "textio/sizes.h"

namespace tavlo::textio {

// Room in the wide buffer past its CR LF worst case, for quote_from.
inline constexpr std::size_t quote_slack = page_size;

// Asked by a stream whose blocks go to a ring alone when that ring is full
// and no stage takes them: it starts one and returns no_handle, or returns
// a file to go on in, or fails, returning no_handle with the ring still
// without a reader and the system's error left as it is.
using WhenFull = platform::Handle (*)(void *arg);

// What a writing stream knows of where its text goes, one message's worth:
// value-initialised at each attach, and then buf set.
struct MessageWriting {
	platform::Handle handle = platform::no_handle;
	std::string *memory = nullptr;
	std::size_t memory_len = 0; // its text, which may be followed by room
	bool open = false;
	bool failed = false;
	int error = 0; // the errno of the write or close that failed
	std::size_t len = 0;
	char *buf = nullptr; // text[current], or a ring's room; set at attach
	int current = 0;
	Ring *ring = nullptr; // where the blocks are filled, and put as written
	WhenFull when_full = nullptr;
	void *when_full_arg = nullptr;
	// A file written over from its start: its close cuts it to `written`,
	// the bytes this stream wrote, so an earlier and longer content ends
	// there too.
	bool cut_at_close = false;
	std::uint64_t written = 0;
	// Quote `From ` lines (see above). quote_line_start: the next byte
	// starts a line, or follows only `>`s at its start; quote_held: how
	// many bytes of `From` at a line start the last block ended in, not
	// written yet (the next decides; a flush writes them as they stand).
	bool quote_from = false;
	bool quote_line_start = true;
	std::uint32_t quote_held = 0;
};

struct OutStream {
	MessageWriting msg;
	// May start a write-behind thread; kept from one attach to the next.
	bool may_thread = true;
	WriteBehind behind;
	alignas(page_size) char text[2][block_size];
	// A block with CR before each LF, and with quote_from a `>` before lines,
	// the slack for the one that may start a block's text.
	alignas(page_size) char wide[2 * block_size + quote_slack];
};

void attach(OutStream &s, platform::Handle h);
void attach(OutStream &s, std::string *bytes);
// A file that may hold more than will be written, from its start: closing
// the stream cuts the file to what it wrote, unless a write failed.
void attach_over(OutStream &s, platform::Handle h);
// From now on the file stream s fills its blocks in the ring and puts
// each there as it writes it, waiting for room when the ring is full; its
// close closes the ring. The ring starts afresh. Before anything is put
// to s.
void hand_over(OutStream &s, Ring &ring);
// Before anything is put: s writes its file alone again.
void hand_back(OutStream &s);
// A stream with no file: its blocks go to the ring alone, read beside it
// or once it is closed. When the ring is full with no stage beside,
// when_full is asked what to do; a file it gives takes every block of the
// ring, in order, and the rest of the text, and is cut at the close to
// what the stream wrote (see attach_over).
void attach(OutStream &s, Ring &ring, WhenFull when_full, void *arg);

// Writes bytes with the LF to CR LF conversion. Most texts are a line or
// less and fit in what is left of the block: that copy is made here,
// inline, as the passes put text piece by piece; the rest goes the long way.
void put_text_long(OutStream &s, std::string_view text);
inline void put_text(OutStream &s, std::string_view text)
{
	if (s.msg.memory == nullptr && !s.msg.failed && text.size() <= block_size - s.msg.len) {
		std::memcpy(s.msg.buf + s.msg.len, text.data(), text.size());
		s.msg.len += text.size();
		return;
	}
	put_text_long(s, text);
}

// The same for a piece as reading cut it, or a part of one: its only LF
// can be its last byte.
void put_piece(OutStream &s, std::string_view piece);

// Room for up to n bytes (n at most block_size) at the end of the stream's
// block, to be filled in place; `commit` then puts the first n of them
// with the same conversion as put_text. Nothing is put without a commit,
// and a failed stream commits nothing.
[[nodiscard]] char *reserve(OutStream &s, std::size_t n);
void commit(OutStream &s, std::size_t n);

// Writes out what is buffered. False when this or any earlier write failed.
[[nodiscard]] bool flush(OutStream &s);

// Flushes and closes; false when any write, the flush, the cut or the close
// failed. The standard output is flushed but stays open.
[[nodiscard]] bool close(OutStream &s);

} // namespace tavlo::textio
