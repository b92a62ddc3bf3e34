#include "textio/textio.h"

#include "textio/line_ends.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace tavlo::textio {

namespace {

constexpr char ctrl_z = 0x1a;

// How much a stream over bytes in memory buffers at a time (see fill_block).
constexpr std::size_t memory_fill = std::size_t{16} * 1024;

// From this length on, a text goes onto a string in memory without the
// block (see put_raw).
constexpr std::size_t memory_direct = 512;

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
	char *cr = static_cast<char *>(std::memchr(p, '\r', n));
	if (cr == nullptr)
		return n;
	std::size_t before = static_cast<std::size_t>(cr - p);
	return before + drop_cr(cr, n - before);
}

// Reads what the writer has written past the stream's offset, once there
// is some; 0 once the writer has closed and all of it was read.
std::ptrdiff_t read_handed_over(InStream &s, char *p, std::size_t cap)
{
	std::int64_t told = await_written(*s.handover, s.offset);
	if (told < 0)
		return -1;
	auto written = static_cast<std::uint64_t>(told);
	if (written <= s.offset)
		return 0;
	std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(cap, written - s.offset));
	std::ptrdiff_t got = platform::read_at(s.handle, s.offset, p, n);
	if (got > 0)
		s.offset += static_cast<std::uint64_t>(got);
	return got;
}

std::ptrdiff_t raw_read(InStream &s, char *p, std::size_t cap)
{
	if (s.handover != nullptr)
		return read_handed_over(s, p, cap);
	if (s.handle != platform::no_handle)
		return platform::read(s.handle, p, cap);
	std::size_t n = std::min(cap, s.memory.size());
	std::memcpy(p, s.memory.data(), n);
	s.memory.remove_prefix(n);
	return static_cast<std::ptrdiff_t>(n);
}

// Fills a block with up to block_size raw bytes (fewer from memory), read
// until it has them or the file ends, and converts them in place.
void fill_block(InStream &s, InBlock &b)
{
	char *p = b.bytes + lead_room;
	// Bytes in memory come a little at a time: they are then still in the
	// cache when cut into pieces. A file is worth a read call per block.
	std::size_t want = s.handle == platform::no_handle ? memory_fill : block_size;
	std::size_t got_total = 0;
	b.len = 0;
	b.last = b.failed = false;
	while (got_total < want) {
		std::ptrdiff_t got = raw_read(s, p + got_total, want - got_total);
		if (got <= 0) {
			b.failed = got < 0;
			b.error = got < 0 ? platform::last_error() : 0;
			b.last = true;
			break;
		}
		got_total += static_cast<std::size_t>(got);
	}
	b.len = convert_read(s.own_work, p, got_total, &b.last);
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
// thread, so a small message costs no thread start.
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
	if (!b.last && s.handle != platform::no_handle)
		(void)start_read_ahead(s.ahead, s.current, fill_ahead, &s, s.handover);
	return b;
}

// Moves the unread bytes into the lead room of the next block and goes on
// there, until a whole piece is buffered or the stream has ended.
void refill(InStream &s)
{
	while (!s.at_end && static_cast<std::size_t>(s.end - s.pos) < piece_max) {
		InBlock &old = s.blocks[s.current];
		bool held = s.holding;
		InBlock &b = take_block(s);
		std::size_t left = static_cast<std::size_t>(s.end - s.pos);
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

// A string in memory is grown ahead of its text, which is widened straight
// onto its end; flush trims it to the text. Grown by its size, up to a
// block, at a time, it clears each byte about once, not twice per block.
void widen_onto_memory(OutStream &s, const char *p, std::size_t n)
{
	std::string &m = *s.memory;
	if (m.size() < s.memory_len + 2 * n)
		m.resize(std::max(s.memory_len + 2 * n, m.size() + std::min(m.size(), block_size)));
	s.memory_len += widen_lf(p, n, m.data() + s.memory_len);
}

// Writes n bytes of a block with CR before every LF: onto the string in
// memory, or through the wide buffer to the file. For a file larger than a
// block this runs on the writing thread, so the conversion costs the
// passes nothing. Returns false when the write failed.
bool write_text(OutStream &s, const char *p, std::size_t n)
{
	if (s.memory != nullptr) {
		widen_onto_memory(s, p, n);
		return true;
	}
	std::size_t len = widen_lf(p, n, s.wide);
	if (!platform::write_all(s.handle, s.wide, len)) {
		s.error = platform::last_error();
		return false;
	}
	s.written += len;
	if (s.handover != nullptr)
		tell_written(*s.handover, len);
	return true;
}

// Writes a block for the stream's write-behind thread.
bool write_behind_block(void *stream, const char *p, std::size_t n)
{
	return write_text(*static_cast<OutStream *>(stream), p, n);
}

// Writes out the filled part of the current block: on the thread when it
// runs (started once a file has filled a block and has more to come), else
// here.
void write_block(OutStream &s, bool more_follows)
{
	if (!s.behind.thread.running && s.handle != platform::no_handle && more_follows)
		(void)start_write_behind(s.behind, write_behind_block, &s);
	if (!s.behind.thread.running) {
		if (!s.failed && s.len > 0 && !write_text(s, s.buf, s.len))
			s.failed = true;
		s.len = 0;
		return;
	}
	if (!await_written(s.behind))
		s.failed = true;
	hand_block(s.behind, s.buf, s.len);
	s.current ^= 1;
	s.buf = s.text[s.current];
	s.len = 0;
}

void put_raw(OutStream &s, const char *p, std::size_t n)
{
	// A long text goes onto a string in memory at once: there is no
	// writing thread to widen it later, and the block would cost a copy.
	if (s.memory != nullptr && n >= memory_direct) {
		if (s.len > 0)
			write_block(s, true);
		widen_onto_memory(s, p, n);
		return;
	}
	// Most writes are a line or less and fit in what is left of the block.
	if (n <= block_size - s.len) {
		std::memcpy(s.buf + s.len, p, n);
		s.len += n;
		return;
	}
	while (n > 0) {
		if (s.len == block_size) {
			write_block(s, true);
			if (s.failed)
				return;
		}
		std::size_t room = std::min(n, block_size - s.len);
		std::memcpy(s.buf + s.len, p, room);
		s.len += room;
		p += room;
		n -= room;
	}
}

// A name as the console shows it: each control byte (below 0x20, and 0x7F)
// becomes "?", so a file name cannot end a line, move the cursor or clear
// the screen. Bytes from 0x80 on are Shift_JIS or UTF-8 text and stay.
void put_shown(OutStream &s, std::string_view text)
{
	std::size_t start = 0;
	for (std::size_t i = 0; i < text.size(); ++i) {
		auto byte = static_cast<unsigned char>(text[i]);
		if (byte >= 0x20 && byte != 0x7f)
			continue;
		put_raw(s, text.data() + start, i - start);
		put_raw(s, "?", 1);
		start = i + 1;
	}
	put_raw(s, text.data() + start, text.size() - start);
}

} // namespace

void attach(InStream &s, platform::Handle h)
{
	stop(s.ahead);
	s.handle = h;
	s.memory = {};
	s.open = true;
	s.at_end = s.failed = s.own_work = false;
	s.error = 0;
	s.handover = nullptr;
	s.offset = 0;
	s.pos = s.end = nullptr;
	s.current = 1;
	s.holding = false;
	use_sieve(s, nullptr);
}

void attach(InStream &s, std::string_view bytes)
{
	attach(s, platform::no_handle);
	s.memory = bytes;
}

bool restart(InStream &s)
{
	stop(s.ahead);
	if (!platform::rewind(s.handle))
		return false;
	attach(s, s.handle);
	return true;
}

void attach_own_work(InStream &s, platform::Handle h)
{
	attach(s, h);
	s.own_work = true;
}

void attach_own_work(InStream &s, platform::Handle h, Handover &handover)
{
	attach_own_work(s, h);
	reset(handover);
	s.handover = &handover;
}

void hand_over(OutStream &s, Handover &handover) { s.handover = &handover; }

void attach(OutStream &s, platform::Handle h)
{
	stop(s.behind);
	s.handle = h;
	s.handover = nullptr;
	s.memory = nullptr;
	s.open = true;
	s.failed = false;
	s.error = 0;
	s.cut_at_close = false;
	s.written = 0;
	s.current = 0;
	s.buf = s.text[0];
	s.len = 0;
}

void attach(OutStream &s, std::string *bytes)
{
	attach(s, platform::no_handle);
	s.memory = bytes;
	s.memory_len = bytes->size();
}

void attach_over(OutStream &s, platform::Handle h)
{
	attach(s, h);
	s.cut_at_close = true;
}

void clear(Sieve &sieve)
{
	sieve.count = 0;
	sieve.everything = false;
}

void add_text(Sieve &sieve, std::string_view text)
{
	// An empty text, or one past the room for probes, makes every piece
	// a candidate.
	if (text.empty() || sieve.count == sieve_max)
		sieve.everything = true;
	else
		sieve.probes[sieve.count++] = probe_for(text);
}

void use_sieve(InStream &s, const Sieve *sieve)
{
	s.sieve = sieve;
	s.plain_len = 0;
	s.plain_to_hit = false;
}

namespace {

// Finds how far from pos the bytes hold no probe, within what is buffered.
void sift(InStream &s)
{
	std::size_t unread = static_cast<std::size_t>(s.end - s.pos);
	if (s.sieve == nullptr || s.sieve->everything) {
		s.plain_len = 0;
		s.plain_to_hit = true;
		return;
	}
	// No text to find (a body with no boundary): all of it is plain.
	s.plain_len = s.sieve->count == 0
		? unread
		: find_probe(s.pos, unread, std::span<const Probe>(s.sieve->probes, s.sieve->count));
	s.plain_to_hit = s.plain_len < unread;
}

// Moves past n bytes; the plain stretch shrinks with them, or is gone.
void consume(InStream &s, std::size_t n)
{
	s.pos += n;
	if (n <= s.plain_len) {
		s.plain_len -= n;
	} else {
		s.plain_len = 0;
		s.plain_to_hit = false;
	}
}

// The length of the piece at pos, the buffer refilled first if need be.
std::size_t cut_piece(InStream &s)
{
	if (static_cast<std::size_t>(s.end - s.pos) < piece_max && !s.at_end)
		refill(s);
	std::size_t avail = std::min(static_cast<std::size_t>(s.end - s.pos), piece_max);
	if (avail == 0)
		return 0;
	const void *lf = std::memchr(s.pos, '\n', avail);
	return lf != nullptr ? static_cast<std::size_t>(static_cast<const char *>(lf) - s.pos) + 1 : avail;
}

} // namespace

Piece next_piece(InStream &s)
{
	std::size_t n = cut_piece(s);
	if (n == 0)
		return {};
	// A probe within the piece always lies within what is buffered, so a
	// stretch sifted up to the buffer's end covers every piece inside it.
	if (n > s.plain_len && !s.plain_to_hit)
		sift(s);
	Piece piece{std::string_view(s.pos, n), n <= s.plain_len && s.sieve != nullptr};
	consume(s, n);
	return piece;
}

namespace {

// The length of the plain stretch from pos, the buffer refilled and sifted
// first if need be.
std::size_t plain_stretch(InStream &s)
{
	if (static_cast<std::size_t>(s.end - s.pos) < piece_max && !s.at_end)
		refill(s);
	if (!s.plain_to_hit && s.plain_len < static_cast<std::size_t>(s.end - s.pos))
		sift(s);
	return s.plain_len;
}

} // namespace

std::string_view take_plain_lines(InStream &s)
{
	if (s.sieve == nullptr)
		return {};
	std::size_t plain = plain_stretch(s);
	// Back to the end of the last whole line of the stretch; most often
	// the candidate is on the first line, and nothing is plain.
	const char *start = s.pos;
	const char *stop = start + plain;
	if (std::memchr(start, '\n', plain) == nullptr)
		stop = start;
	while (stop > start && stop[-1] != '\n')
		--stop;
	consume(s, static_cast<std::size_t>(stop - start));
	return {start, static_cast<std::size_t>(stop - start)};
}

std::string_view take_plain_pieces(InStream &s)
{
	if (s.sieve == nullptr)
		return {};
	std::size_t plain = std::min(plain_stretch(s), block_size);
	const char *start = s.pos;
	const char *q = start;
	const char *stop = start + plain;
	// Line by line, as long as each ends within a piece's length: within
	// a long line nothing is taken, after looking at one piece's bytes.
	while (q < stop) {
		const void *lf = std::memchr(q, '\n', std::min(piece_max, static_cast<std::size_t>(stop - q)));
		if (lf == nullptr)
			break;
		q = static_cast<const char *>(lf) + 1;
	}
	consume(s, static_cast<std::size_t>(q - start));
	return {start, static_cast<std::size_t>(q - start)};
}

std::size_t read_piece(InStream &s, char *buf)
{
	std::size_t n = cut_piece(s);
	if (n == 0)
		return 0;
	// Moved past first: the copy's stores would hold up the loads that
	// moving makes, whose addresses they resemble.
	const char *p = s.pos;
	consume(s, n);
	std::memcpy(buf, p, n);
	buf[n] = '\0';
	return n;
}

void put_text(OutStream &s, std::string_view text)
{
	if (!s.failed)
		put_raw(s, text.data(), text.size());
}

void put_piece(OutStream &s, std::string_view piece)
{
	assert(piece.empty() || std::memchr(piece.data(), '\n', piece.size() - 1) == nullptr);
	put_text(s, piece);
}

char *room(OutStream &s, std::size_t n)
{
	assert(n <= block_size);
	if (n > block_size - s.len)
		write_block(s, true);
	return s.buf + s.len;
}

void added(OutStream &s, std::size_t n)
{
	if (!s.failed)
		s.len += n;
}

void print(OutStream &s, std::string_view format, std::initializer_list<Arg> args)
{
	const Arg *arg = args.begin();
	std::size_t start = 0;
	for (std::size_t i = 0; i + 1 < format.size(); ++i) {
		if (format[i] != '%' || (format[i + 1] != 's' && format[i + 1] != 'd') || arg == args.end())
			continue;
		put_text(s, format.substr(start, i - start));
		if (format[i + 1] == 's') {
			if (!s.failed)
				put_shown(s, arg->text);
		} else {
			// Signed decimal, built from the end; the magnitude is taken
			// unsigned so the most negative value needs no special case.
			char digits[24];
			char *d = digits + sizeof digits;
			std::uint64_t v = arg->number < 0 ? 0 - static_cast<std::uint64_t>(arg->number)
							  : static_cast<std::uint64_t>(arg->number);
			do {
				*--d = static_cast<char>('0' + v % 10);
				v /= 10;
			} while (v != 0);
			if (arg->number < 0)
				*--d = '-';
			put_text(s, std::string_view(d, static_cast<std::size_t>(digits + sizeof digits - d)));
		}
		++arg;
		start = i + 2;
		++i;
	}
	put_text(s, format.substr(start));
}

bool flush(OutStream &s)
{
	if (s.len > 0)
		write_block(s, false);
	if (s.behind.thread.running && !await_written(s.behind))
		s.failed = true;
	if (s.memory != nullptr)
		s.memory->resize(s.memory_len);
	return !s.failed;
}

bool close(OutStream &s)
{
	if (!s.open)
		return !s.failed;
	bool ok = flush(s);
	stop(s.behind);
	// A stream that failed is left as it is, for the caller to empty.
	if (ok && s.cut_at_close && !platform::cut(s.handle, s.written)) {
		s.error = platform::last_error();
		ok = false;
	}
	if (s.handle != platform::no_handle && s.handle != platform::standard_output() && !platform::close(s.handle)) {
		if (ok)
			s.error = platform::last_error();
		ok = false;
	}
	if (s.handover != nullptr) {
		tell_closed(*s.handover);
		s.handover = nullptr;
	}
	s.handle = platform::no_handle;
	s.open = false;
	s.failed = !ok;
	return ok;
}

void close(InStream &s)
{
	stop(s.ahead);
	if (s.open && s.handle != platform::no_handle)
		(void)platform::close(s.handle);
	s.handle = platform::no_handle;
	s.open = false;
}

} // namespace tavlo::textio
