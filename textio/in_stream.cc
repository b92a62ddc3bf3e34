#include "textio/in_stream.h"

#include "textio/kernels/line_ends.h"

#include <algorithm>
#include <cstring>

namespace tavlo::textio {

namespace {

constexpr char ctrl_z = 0x1a;

// Applies the reading conversions to n new raw bytes at p and returns how
// many remain; sets *ended at the first Ctrl-Z, which ends the stream for
// good. A work file of this run has no Ctrl-Z to look for.
std::size_t convert_read(bool own_work, char *p, std::size_t n, bool *ended)
{
	if (!own_work) {
		if (const void *z = std::memchr(p, ctrl_z, n)) {
			n = static_cast<std::size_t>(static_cast<const char *>(z) - p);
			*ended = true;
		}
	}
	// Text with no CR, most mail on a Unix disk, is only looked at.
	return drop_cr(p, n);
}

std::ptrdiff_t read_memory(Source &src, char *p, std::size_t cap)
{
	std::size_t n = std::min(cap, src.memory.size());
	std::memcpy(p, src.memory.data(), n);
	src.memory.remove_prefix(n);
	return static_cast<std::ptrdiff_t>(n);
}

// Up to cap raw bytes from the source; 0 at its end, -1 when it failed.
std::ptrdiff_t read_source(Source &src, char *p, std::size_t cap)
{
	switch (src.kind) {
	case SourceKind::file:
		return platform::read(src.handle, p, cap);
	case SourceKind::ring:
		break; // taken where they lie, by refill
	case SourceKind::memory:
		return read_memory(src, p, cap);
	}
	return -1;
}

// Fills a block with block_size raw bytes, or what is left of the source,
// read until it has them, and converts them in place.
void fill_block(InStream &s, InBlock &b)
{
	char *p = b.bytes + lead_room;
	std::size_t got_total = 0;
	b.len = 0;
	b.last = b.failed = false;
	while (got_total < block_size) {
		std::ptrdiff_t got = read_source(s.source, p + got_total, block_size - got_total);
		if (got <= 0) {
			b.failed = got < 0;
			b.error = got < 0 ? platform::last_error() : 0;
			b.last = true;
			break;
		}
		got_total += static_cast<std::size_t>(got);
	}
	b.len = convert_read(s.source.own_work, p, got_total, &b.last);
}

// Fills block i of the stream s, for its read-ahead thread; true when the
// stream ends after it.
bool fill_ahead(void *stream, int i)
{
	auto &s = *static_cast<InStream *>(stream);
	fill_block(s, s.blocks[i]);
	return s.blocks[i].last;
}

// The next block in turn, filled: by the thread when it runs, else here.
// A file's first block is read here; only a file that fills it gets the
// thread, so a small message costs no thread start. Memory is read here
// always: a copy costs less than a thread.
InBlock &take_block(InStream &s)
{
	int next = s.current ^ 1;
	InBlock &b = s.blocks[next];
	if (s.ahead.thread.running) {
		await_filled(s.ahead, next);
		return b;
	}
	fill_block(s, b);
	mark_filled(s.ahead, next, true);
	if (!b.last && s.source.kind != SourceKind::memory && s.may_thread)
		(void)start_read_ahead(s.ahead, s.current, fill_ahead, &s);
	return b;
}

void attach_source(InStream &s, const Source &source)
{
	stop(s.ahead);
	if (s.open && s.source.kind == SourceKind::ring)
		leave(*s.source.ring);
	s.source = source;
	s.open = true;
	s.at_end = s.failed = false;
	s.error = 0;
	s.pos = s.end = nullptr;
	s.current = 1;
	s.holding = false;
	s.sifted = Sifted{};
}

// refill for a ring: the unread end moves in front of the next block, in
// the ring's own room, and the block before is released.
void refill_from_ring(InStream &s)
{
	Ring &ring = *s.source.ring;
	while (!s.at_end && buffered(s) < piece_max) {
		bool failed = false;
		RingBlock *b = take_block(ring, failed);
		if (b == nullptr) {
			s.at_end = true;
			s.failed = failed;
			s.error = 0;
			// Ended before any block: still a place, with nothing there.
			if (!s.holding)
				s.pos = s.end = s.blocks[0].bytes + lead_room;
			return;
		}
		std::size_t left = buffered(s);
		char *start = b->bytes + lead_room - left;
		if (left > 0)
			std::memmove(start, s.pos, left);
		if (s.holding)
			release_block(ring);
		s.holding = true;
		s.pos = start;
		s.end = b->bytes + lead_room + b->len;
	}
}

} // namespace

void refill(InStream &s)
{
	if (s.source.kind == SourceKind::ring) {
		refill_from_ring(s);
		return;
	}
	while (!s.at_end && buffered(s) < piece_max) {
		InBlock &old = s.blocks[s.current];
		bool held = s.holding;
		InBlock &b = take_block(s);
		std::size_t left = buffered(s);
		char *start = b.bytes + lead_room - left;
		if (left > 0)
			std::memmove(start, s.pos, left);
		// Checked before any thread ran: the one started above may
		// already have filled the block not yet held.
		if (held)
			mark_filled(s.ahead, static_cast<int>(&old - s.blocks), false);
		s.holding = true;
		s.current ^= 1;
		s.pos = start;
		s.end = b.bytes + lead_room + b.len;
		if (b.last) {
			s.at_end = true;
			s.failed = b.failed;
			s.error = b.error;
		}
	}
}

void attach(InStream &s, platform::Handle h)
{
	Source file;
	file.handle = h;
	attach_source(s, file);
}

void attach(InStream &s, std::string_view bytes)
{
	Source memory;
	memory.kind = SourceKind::memory;
	memory.memory = bytes;
	attach_source(s, memory);
}

void attach_own_work(InStream &s, platform::Handle h)
{
	Source work;
	work.handle = h;
	work.own_work = true;
	attach_source(s, work);
}

void attach(InStream &s, Ring &ring)
{
	Source blocks;
	blocks.kind = SourceKind::ring;
	blocks.ring = &ring;
	blocks.own_work = true;
	attach_source(s, blocks);
}

bool restart(InStream &s)
{
	stop(s.ahead);
	if (!platform::rewind(s.source.handle))
		return false;
	attach(s, s.source.handle);
	return true;
}

void close(InStream &s)
{
	stop(s.ahead);
	if (s.open && s.source.kind == SourceKind::ring)
		leave(*s.source.ring);
	if (s.open && s.source.handle != platform::no_handle)
		(void)platform::close(s.source.handle);
	s.source.handle = platform::no_handle;
	s.open = false;
}

} // namespace tavlo::textio
