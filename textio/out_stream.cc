#include "textio/out_stream.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "textio/kernels/line_ends.h"

namespace tavlo::textio {

namespace {

// From this length on, a text goes onto a string in memory without the
// block (see put_raw).
constexpr std::size_t memory_direct = 512;

constexpr std::string_view from_line = "From ";

// widen_lf for a stream that quotes `From ` lines: a `>` goes before each
// line `From ` or `>`...`>From `. Only line starts are looked at, and only
// where a line starts with `>` or `F`. A line start cut by the end of p is
// held: its `>`s go out, and what follows of `From`, constant bytes, waits
// in quote_held for the text after it. Room for 2 * n + quote_slack at out.
std::size_t widen_quoted(OutStream &s, const char *p, std::size_t n, char *out)
{
	char *o = out;
	bool at_start = s.msg.quote_line_start;
	if (s.msg.quote_held > 0) {
		std::size_t m = s.msg.quote_held;
		std::size_t need = from_line.size() - m;
		std::size_t cmp = std::min(n, need);
		if (std::memcmp(p, from_line.data() + m, cmp) == 0 && cmp < need) {
			s.msg.quote_held += static_cast<std::uint32_t>(n);
			return 0;
		}
		if (cmp == need && std::memcmp(p, from_line.data() + m, cmp) == 0)
			*o++ = '>';
		std::memcpy(o, from_line.data(), m);
		o += m;
		s.msg.quote_held = 0;
		at_start = false;
	}
	const char *r = p;
	const char *done = p; // widened up to here
	const char *end = p + n;
	while (r < end) {
		if (!at_start) {
			const auto *lf =
				static_cast<const char *>(std::memchr(r, '\n', static_cast<std::size_t>(end - r)));
			if (lf == nullptr)
				break;
			r = lf + 1;
			at_start = true;
			continue;
		}
		at_start = false;
		if (*r != '>' && *r != 'F')
			continue;
		const char *q = r;
		while (q < end && *q == '>')
			++q;
		std::size_t cmp = std::min(static_cast<std::size_t>(end - q), from_line.size());
		if (std::memcmp(q, from_line.data(), cmp) != 0)
			continue;
		if (cmp < from_line.size()) {
			o += widen_lf(done, static_cast<std::size_t>(q - done), o);
			s.msg.quote_held = static_cast<std::uint32_t>(cmp);
			s.msg.quote_line_start = true;
			return static_cast<std::size_t>(o - out);
		}
		o += widen_lf(done, static_cast<std::size_t>(r - done), o);
		*o++ = '>';
		done = r;
		r = q;
	}
	o += widen_lf(done, static_cast<std::size_t>(end - done), o);
	s.msg.quote_line_start = at_start;
	return static_cast<std::size_t>(o - out);
}

// A string in memory is grown ahead of its text, which is widened straight
// onto its end; flush trims it to the text. Grown by its size, up to a
// block, at a time, it clears each byte about once, not twice per block.
void widen_onto_memory(OutStream &s, const char *p, std::size_t n)
{
	std::string &m = *s.msg.memory;
	std::size_t need = 2 * n + (s.msg.quote_from ? quote_slack : 0);
	if (m.size() < s.msg.memory_len + need)
		m.resize(std::max(s.msg.memory_len + need, m.size() + std::min(m.size(), block_size)));
	if (s.msg.quote_from)
		s.msg.memory_len += widen_quoted(s, p, n, m.data() + s.msg.memory_len);
	else
		s.msg.memory_len += widen_lf(p, n, m.data() + s.msg.memory_len);
}

// Writes n bytes of a block with CR before every LF: onto the string in
// memory, or through the wide buffer to the file. For a file larger than a
// block this runs on the writing thread, so the conversion costs the
// passes nothing. Returns false when the write failed.
bool write_text(OutStream &s, const char *p, std::size_t n)
{
	if (s.msg.memory != nullptr) {
		widen_onto_memory(s, p, n);
		return true;
	}
	// A ring's alone: the block was put there, and that is all.
	if (s.msg.handle == platform::no_handle)
		return true;
	std::size_t len = s.msg.quote_from ? widen_quoted(s, p, n, s.wide) : widen_lf(p, n, s.wide);
	if (!platform::write_all(s.msg.handle, s.wide, len)) {
		s.msg.error = platform::last_error();
		return false;
	}
	s.msg.written += len;
	return true;
}

// Writes a block for the stream's write-behind thread.
bool write_behind_block(void *stream, const char *p, std::size_t n)
{
	return write_text(*static_cast<OutStream *>(stream), p, n);
}

// The ring's blocks not yet released, in order, then the rest of the text,
// go to the file h from its start; the ring is left behind.
void spill(OutStream &s, platform::Handle h)
{
	Ring &r = *s.msg.ring;
	s.msg.ring = nullptr;
	s.msg.handle = h;
	s.msg.cut_at_close = true;
	s.msg.current = 0;
	s.msg.buf = s.text[0];
	for (std::uint64_t j = r.released; j < r.put && !s.msg.failed; ++j) {
		const RingBlock &b = r.blocks[j % ring_blocks];
		if (!write_text(s, b.bytes + lead_room, b.len))
			s.msg.failed = true;
	}
	close(r);
}

// The next block to fill: the other of the stream's two, or the ring's
// next once the stage beside has released it. A ring full with nobody to
// release it is given a stage, or its blocks go on in a file.
void next_block(OutStream &s)
{
	s.msg.len = 0;
	if (s.msg.ring != nullptr) {
		if (s.msg.when_full != nullptr && full_without_reader(*s.msg.ring)) {
			platform::Handle h = s.msg.when_full(s.msg.when_full_arg);
			if (h != platform::no_handle) {
				spill(s, h);
				return;
			}
			if (full_without_reader(*s.msg.ring)) {
				s.msg.error = platform::last_error();
				s.msg.failed = true;
				s.msg.buf = s.text[0];
				return;
			}
		}
		await_room(*s.msg.ring);
		s.msg.buf = room(*s.msg.ring);
		return;
	}
	s.msg.current ^= 1;
	s.msg.buf = s.text[s.msg.current];
}

// Writes out the filled part of the current block: on the thread when it
// runs (started once a file has filled a block and has more to come), else
// here. A ring takes the block first, so the stage beside starts on it
// while it is written.
void write_block(OutStream &s, bool more_follows)
{
	if (s.msg.ring != nullptr && s.msg.len > 0)
		put_block(*s.msg.ring, s.msg.len);
	if (!s.behind.thread.running && s.msg.handle != platform::no_handle && more_follows && s.may_thread)
		(void)start_write_behind(s.behind, write_behind_block, &s);
	if (!s.behind.thread.running) {
		if (!s.msg.failed && s.msg.len > 0 && !write_text(s, s.msg.buf, s.msg.len))
			s.msg.failed = true;
		if (s.msg.ring != nullptr)
			next_block(s);
		s.msg.len = 0;
		return;
	}
	if (!await_written(s.behind))
		s.msg.failed = true;
	hand_block(s.behind, s.msg.buf, s.msg.len);
	next_block(s);
}

// The text ends, for now, within a line start quoting held: it goes out
// as it stands, a line that is not `From `.
void put_held_line_start(OutStream &s)
{
	std::size_t m = s.msg.quote_held;
	s.msg.quote_held = 0;
	s.msg.quote_line_start = false;
	if (s.msg.failed)
		return;
	if (s.msg.memory != nullptr) {
		s.msg.memory->resize(std::max(s.msg.memory->size(), s.msg.memory_len + m));
		std::memcpy(s.msg.memory->data() + s.msg.memory_len, from_line.data(), m);
		s.msg.memory_len += m;
		return;
	}
	if (s.msg.handle == platform::no_handle)
		return;
	if (!platform::write_all(s.msg.handle, from_line.data(), m)) {
		s.msg.error = platform::last_error();
		s.msg.failed = true;
		return;
	}
	s.msg.written += m;
}

void put_raw(OutStream &s, const char *p, std::size_t n)
{
	// A long text goes onto a string in memory at once: there is no
	// writing thread to widen it later, and the block would cost a copy.
	// A ring needs every byte in its blocks.
	if (s.msg.memory != nullptr && s.msg.ring == nullptr && n >= memory_direct) {
		if (s.msg.len > 0)
			write_block(s, true);
		widen_onto_memory(s, p, n);
		return;
	}
	// Most writes are a line or less and fit in what is left of the block.
	if (n <= block_size - s.msg.len) {
		std::memcpy(s.msg.buf + s.msg.len, p, n);
		s.msg.len += n;
		return;
	}
	while (n > 0) {
		if (s.msg.len == block_size) {
			write_block(s, true);
			if (s.msg.failed)
				return;
		}
		std::size_t room = std::min(n, block_size - s.msg.len);
		std::memcpy(s.msg.buf + s.msg.len, p, room);
		s.msg.len += room;
		p += room;
		n -= room;
	}
}

} // namespace

void hand_over(OutStream &s, Ring &ring)
{
	assert(s.msg.len == 0);
	reset(ring);
	s.msg.ring = &ring;
	s.msg.buf = room(ring);
}

void hand_back(OutStream &s)
{
	assert(s.msg.len == 0);
	s.msg.ring = nullptr;
	s.msg.buf = s.text[s.msg.current];
}

void attach(OutStream &s, Ring &ring, WhenFull when_full, void *arg)
{
	attach(s, platform::no_handle);
	hand_over(s, ring);
	s.msg.when_full = when_full;
	s.msg.when_full_arg = arg;
}

void attach(OutStream &s, platform::Handle h)
{
	finish_write_behind(s.behind);
	s.msg = MessageWriting{};
	s.msg.handle = h;
	s.msg.open = true;
	s.msg.buf = s.text[0];
}

void attach(OutStream &s, std::string *bytes)
{
	attach(s, platform::no_handle);
	s.msg.memory = bytes;
	s.msg.memory_len = bytes->size();
}

void attach_over(OutStream &s, platform::Handle h)
{
	attach(s, h);
	s.msg.cut_at_close = true;
}

void put_text_long(OutStream &s, std::string_view text)
{
	if (!s.msg.failed)
		put_raw(s, text.data(), text.size());
}

void put_piece(OutStream &s, std::string_view piece)
{
	assert(piece.empty() || std::memchr(piece.data(), '\n', piece.size() - 1) == nullptr);
	put_text(s, piece);
}

char *reserve(OutStream &s, std::size_t n)
{
	assert(n <= block_size);
	if (n > block_size - s.msg.len)
		write_block(s, true);
	return s.msg.buf + s.msg.len;
}

void commit(OutStream &s, std::size_t n)
{
	if (!s.msg.failed)
		s.msg.len += n;
}

bool flush(OutStream &s)
{
	if (s.msg.len > 0)
		write_block(s, false);
	if (s.behind.thread.running && !await_written(s.behind))
		s.msg.failed = true;
	if (s.msg.quote_held > 0)
		put_held_line_start(s);
	if (s.msg.memory != nullptr)
		s.msg.memory->resize(s.msg.memory_len);
	return !s.msg.failed;
}

bool close(OutStream &s)
{
	if (!s.msg.open)
		return !s.msg.failed;
	bool ok = flush(s);
	finish_write_behind(s.behind);
	// A stream that failed is left as it is, for the caller to empty.
	if (ok && s.msg.cut_at_close && !platform::cut(s.msg.handle, s.msg.written)) {
		s.msg.error = platform::last_error();
		ok = false;
	}
	if (s.msg.handle != platform::no_handle && s.msg.handle != platform::standard_output() &&
		!platform::close(s.msg.handle)) {
		if (ok)
			s.msg.error = platform::last_error();
		ok = false;
	}
	if (s.msg.ring != nullptr) {
		close(*s.msg.ring);
		s.msg.ring = nullptr;
	}
	s.msg.handle = platform::no_handle;
	s.msg.open = false;
	s.msg.failed = !ok;
	return ok;
}

} // namespace tavlo::textio
