// The reading stream: text-mode bytes a block at a time, from a source.
//
// A source is a file, a work file this run wrote, the ring of blocks the
// join pass is writing (textio/overlap.h), or bytes in memory (tests, the
// fuzzer, the benchmarks). Each behaves alike from here up: memory fills
// whole blocks as a file does, so code above meets a block edge where it
// would in a file. Reading drops every CR and ends the stream at its first
// Ctrl-Z, which a work file of this run has neither of; a ring's blocks
// are read where they lie, as the join wrote them, with no CR to drop. The
// unread bytes lie from pos to end, always in one buffer; `refill` keeps
// at least a piece's worth there until the stream ends. A file larger than
// a block is read ahead, one block, on a thread of its own. `failed` tells
// a read error from the end of the stream.
//
// A file source may be a byte range of an open file, read at its own
// offsets and never past its end, as one message of a mail folder is. With
// `unquote_from` each line `>`...`>From ` (one or more `>`) loses one `>`,
// as a folder quotes a message's `From ` lines; this applies to the text as
// read, after the CR dropping and the Ctrl-Z end.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/platform.h"
#include "textio/overlap.h"
#include "textio/sieve.h"
#include "textio/sizes.h"

namespace tavlo::textio {

enum class SourceKind {
	file,
	ring, // the blocks of a work file this run still writes
	memory,
};

// Where a stream's raw bytes come from.
struct Source {
	SourceKind kind = SourceKind::file;
	platform::Handle handle = platform::no_handle; // a file or work file
	std::string_view memory;                       // memory: the bytes not yet read
	Ring *ring = nullptr;                          // ring: the join's blocks
	// A work file this run wrote: no Ctrl-Z in it, every CR before an LF.
	bool own_work = false;
	// A file read as a range: from `offset`, at most `length` bytes, read at
	// those offsets with platform::read_at. `next` is the offset of the next
	// raw byte to read.
	bool range = false;
	std::uint64_t offset = 0;
	std::uint64_t length = 0;
	std::uint64_t next = 0;
};

// Where the unquoting filter is at a block's end, kept for the next. The
// bytes it holds back are constants: one `>`, then a prefix of `From `.
enum class UnquoteState : std::uint8_t {
	line_start, // the next byte starts a line
	held,       // a line start held back: `>`, then from_matched bytes of `From`
	in_line,    // nothing to do until the next LF
};

// One block of a reading stream: text-mode bytes after the lead room.
struct InBlock {
	alignas(page_size) char bytes[lead_room + block_size];
	std::size_t len = 0;
	bool last = false;   // the stream ends after this block
	bool failed = false; // ... because a read failed
	int error = 0;       // ... with this errno
	// The text starts this many bytes before the lead room's end: a line
	// start the unquoting held back at the block before, put back here.
	std::size_t lead = 0;
};

// What a reading stream knows of the source it reads, one message's worth:
// value-initialised at each attach.
struct MessageReading {
	Source source;
	bool open = false;
	bool at_end = false;
	bool failed = false;
	int error = 0;       // the errno of the read that failed
	char *pos = nullptr; // the unread bytes, in a block of the stream's own
	char *end = nullptr;
	int current = 1;      // the block pos points into
	bool holding = false; // ... once the first block has been taken
	Sifted sifted;        // how far from pos the bytes are known plain (pieces.h)
	// Drop one `>` from each line `>`...`>From `. Set after attach and before
	// the first refill.
	bool unquote_from = false;
	UnquoteState unquote = UnquoteState::line_start;
	std::uint8_t from_matched = 0;
};

struct InStream {
	// The fields start past the page offsets that a pass's line buffer
	// (page-aligned) takes, in what would be padding before the blocks
	// anyway: a load of the cursor right after a piece was copied there
	// would otherwise wait on those stores, whose addresses look alike to
	// the processor.
	char clear_of_line_buf[line_buf_size];
	MessageReading msg;
	bool may_thread = true; // may read ahead on a thread; kept from one attach to the next
	ReadAhead ahead;
	InBlock blocks[2];
};

void attach(InStream &s, platform::Handle h);
// length bytes of the file h from offset on (fewer where the file ends
// sooner), read at those offsets with platform::read_at; closing the
// stream closes h.
void attach_range(InStream &s, platform::Handle h, std::uint64_t offset, std::uint64_t length);
// Bytes in memory, which must stay in place while the stream reads them.
void attach(InStream &s, std::string_view bytes);
// A work file this run wrote, read back.
void attach_own_work(InStream &s, platform::Handle h);
// The blocks of a work file this run writes, taken from the ring as the
// writer puts them (the writer's side starts the ring afresh). Closing
// the stream leaves the ring.
void attach(InStream &s, Ring &ring);

// Reads the file stream s again from the start of its file: its read-ahead
// thread is stopped first, and only then is the file rewound, so a read
// that thread had in flight cannot take the start away. False when the
// file cannot be rewound. A range starts again at its start, with no rewind
// of its handle; unquote_from is kept.
[[nodiscard]] bool restart(InStream &s);

// Moves the unread bytes in front of the next block and goes on there,
// until at least piece_max bytes are buffered or the stream has ended.
void refill(InStream &s);

[[nodiscard]] inline std::size_t buffered(const InStream &s) { return static_cast<std::size_t>(s.msg.end - s.msg.pos); }

// Stops the read-ahead thread, then lets go of the stream's source: its
// file closed, a ring left.
void release(InStream &s);

} // namespace tavlo::textio
