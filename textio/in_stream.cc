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

constexpr std::string_view from_line = "From ";

// The unquoting of the n bytes at p, in place, the block's text growing in
// front of p by the line start the block before held back; returns how
// many bytes the text now has from p - *lead. A line start is looked at
// only where the byte after an LF is a `>`: the `>` dropped from a line
// `>`...`>From ` is its last, so that every `>` before it passes as it
// comes, and only that last one and what follows of `From` is held at a
// block's end. The last block holds nothing back.
std::size_t unquote_block(InStream &s, char *p, std::size_t n, bool last, std::size_t *lead)
{
	char *r = p; // the next byte to look at
	if (s.msg.unquote == UnquoteState::held) {
		// Put back in front of the block and looked at again as a line start.
		std::size_t h = 1 + s.msg.from_matched;
		r = p - h;
		r[0] = '>';
		std::memcpy(r + 1, from_line.data(), s.msg.from_matched);
		s.msg.unquote = UnquoteState::line_start;
	}
	*lead = static_cast<std::size_t>(p - r);
	char *const start = r;
	char *const end = p + n;
	char *w = r; // where the kept bytes go, once one was dropped
	bool at_line_start = s.msg.unquote == UnquoteState::line_start;
	auto keep_to = [&](char *to) {
		if (w != r)
			std::memmove(w, r, static_cast<std::size_t>(to - r));
		w += to - r;
		r = to;
	};
	while (r < end) {
		if (!at_line_start) {
			auto *lf = static_cast<char *>(std::memchr(r, '\n', static_cast<std::size_t>(end - r)));
			if (lf == nullptr) {
				keep_to(end);
				break;
			}
			keep_to(lf + 1);
			at_line_start = true;
			continue;
		}
		at_line_start = false;
		if (*r != '>')
			continue;
		char *q = r;
		while (q < end && *q == '>')
			++q;
		std::size_t tail = static_cast<std::size_t>(end - q);
		std::size_t cmp = std::min(tail, from_line.size());
		if (std::memcmp(q, from_line.data(), cmp) != 0)
			continue;
		if (cmp == from_line.size()) {
			keep_to(q - 1); // the `>`s but the last, which is dropped
			++r;
			continue;
		}
		if (last)
			break; // the text ends here: nothing to decide, all kept
		// A line start cut by the block's end: held back.
		keep_to(q - 1);
		s.msg.unquote = UnquoteState::held;
		s.msg.from_matched = static_cast<std::uint8_t>(cmp);
		return static_cast<std::size_t>(w - start);
	}
	if (r < end)
		keep_to(end);
	s.msg.unquote = at_line_start ? UnquoteState::line_start : UnquoteState::in_line;
	return static_cast<std::size_t>(w - start);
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
		if (src.range) {
			std::uint64_t left = src.offset + src.length - src.next;
			cap = static_cast<std::size_t>(std::min<std::uint64_t>(cap, left));
			if (cap == 0)
				return 0;
			std::ptrdiff_t got = platform::read_at(src.handle, src.next, p, cap);
			if (got > 0)
				src.next += static_cast<std::uint64_t>(got);
			return got;
		}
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
		std::ptrdiff_t got = read_source(s.msg.source, p + got_total, block_size - got_total);
		if (got <= 0) {
			b.failed = got < 0;
			b.error = got < 0 ? platform::last_error() : 0;
			b.last = true;
			break;
		}
		got_total += static_cast<std::size_t>(got);
	}
	b.len = convert_read(s.msg.source.own_work, p, got_total, &b.last);
	b.lead = 0;
	if (s.msg.unquote_from)
		b.len = unquote_block(s, p, b.len, b.last, &b.lead);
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
	int next = s.msg.current ^ 1;
	InBlock &b = s.blocks[next];
	if (s.ahead.thread.running) {
		await_filled(s.ahead, next);
		return b;
	}
	fill_block(s, b);
	mark_filled(s.ahead, next, true);
	if (!b.last && s.msg.source.kind != SourceKind::memory && s.may_thread)
		(void)start_read_ahead(s.ahead, s.msg.current, fill_ahead, &s);
	return b;
}

void attach_source(InStream &s, const Source &source)
{
	stop_read_ahead(s.ahead);
	if (s.msg.open && s.msg.source.kind == SourceKind::ring)
		leave(*s.msg.source.ring);
	s.msg = MessageReading{};
	s.msg.source = source;
	s.msg.open = true;
}

// refill for a ring: the unread end moves in front of the next block, in
// the ring's own room, and the block before is released.
void refill_from_ring(InStream &s)
{
	Ring &ring = *s.msg.source.ring;
	while (!s.msg.at_end && buffered(s) < piece_max) {
		bool failed = false;
		RingBlock *b = take_block(ring, failed);
		if (b == nullptr) {
			s.msg.at_end = true;
			s.msg.failed = failed;
			s.msg.error = 0;
			// Ended before any block: still a place, with nothing there.
			if (!s.msg.holding)
				s.msg.pos = s.msg.end = s.blocks[0].bytes + lead_room;
			return;
		}
		std::size_t left = buffered(s);
		char *start = b->bytes + lead_room - left;
		if (left > 0)
			std::memmove(start, s.msg.pos, left);
		if (s.msg.holding)
			release_block(ring);
		s.msg.holding = true;
		s.msg.pos = start;
		s.msg.end = b->bytes + lead_room + b->len;
	}
}

} // namespace

void refill(InStream &s)
{
	if (s.msg.source.kind == SourceKind::ring) {
		refill_from_ring(s);
		return;
	}
	while (!s.msg.at_end && buffered(s) < piece_max) {
		InBlock &old = s.blocks[s.msg.current];
		bool held = s.msg.holding;
		InBlock &b = take_block(s);
		std::size_t left = buffered(s);
		char *start = b.bytes + lead_room - b.lead - left;
		if (left > 0)
			std::memmove(start, s.msg.pos, left);
		// Checked before any thread ran: the one started above may
		// already have filled the block not yet held.
		if (held)
			mark_filled(s.ahead, static_cast<int>(&old - s.blocks), false);
		s.msg.holding = true;
		s.msg.current ^= 1;
		s.msg.pos = start;
		s.msg.end = start + left + b.len;
		if (b.last) {
			s.msg.at_end = true;
			s.msg.failed = b.failed;
			s.msg.error = b.error;
		}
	}
}

void attach(InStream &s, platform::Handle h)
{
	Source file;
	file.handle = h;
	attach_source(s, file);
}

void attach_range(InStream &s, platform::Handle h, std::uint64_t offset, std::uint64_t length)
{
	Source range;
	range.handle = h;
	range.range = true;
	range.offset = offset;
	range.length = length;
	range.next = offset;
	attach_source(s, range);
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
	stop_read_ahead(s.ahead);
	bool unquote_from = s.msg.unquote_from;
	if (s.msg.source.range) {
		attach_range(s, s.msg.source.handle, s.msg.source.offset, s.msg.source.length);
	} else {
		if (!platform::rewind(s.msg.source.handle))
			return false;
		attach(s, s.msg.source.handle);
	}
	s.msg.unquote_from = unquote_from;
	return true;
}

void release(InStream &s)
{
	stop_read_ahead(s.ahead);
	if (s.msg.open && s.msg.source.kind == SourceKind::ring)
		leave(*s.msg.source.ring);
	if (s.msg.open && s.msg.source.handle != platform::no_handle)
		(void)platform::close(s.msg.source.handle);
	s.msg.source.handle = platform::no_handle;
	s.msg.open = false;
}

} // namespace tavlo::textio
