#include "textio/textio.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace tavlo::textio {

char line_buf[line_buf_size];

namespace {

constexpr char ctrl_z = 0x1a;

// Applies the reading conversions to n new raw bytes at p and returns how
// many remain. The first Ctrl-Z ends the stream for good.
std::size_t convert_read(InStream &s, char *p, std::size_t n)
{
	if (const void *z = std::memchr(p, ctrl_z, n)) {
		n = static_cast<std::size_t>(static_cast<const char *>(z) - p);
		s.at_end = true;
	}
	char *cr = static_cast<char *>(std::memchr(p, '\r', n));
	if (cr == nullptr)
		return n;
	char *out = cr;
	const char *in = cr + 1;
	const char *end = p + n;
	while (in < end) {
		const char *next = static_cast<const char *>(std::memchr(in, '\r', static_cast<std::size_t>(end - in)));
		const char *stop = next != nullptr ? next : end;
		std::size_t run = static_cast<std::size_t>(stop - in);
		std::memmove(out, in, run);
		out += run;
		in = stop + 1;
	}
	return static_cast<std::size_t>(out - p);
}

std::ptrdiff_t raw_read(InStream &s, char *p, std::size_t cap)
{
	if (s.handle != platform::no_handle)
		return platform::read(s.handle, p, cap);
	std::size_t n = std::min(cap, s.memory.size());
	std::memcpy(p, s.memory.data(), n);
	s.memory.remove_prefix(n);
	return static_cast<std::ptrdiff_t>(n);
}

// Moves the unread bytes to the front and reads until a whole piece is
// buffered or the stream has ended.
void refill(InStream &s)
{
	std::size_t left = s.end - s.pos;
	std::memmove(s.buf, s.buf + s.pos, left);
	s.pos = 0;
	s.end = left;
	while (!s.at_end && s.end < piece_max) {
		std::ptrdiff_t got = raw_read(s, s.buf + s.end, block_size - s.end);
		if (got <= 0) {
			s.failed = got < 0;
			s.at_end = true;
			break;
		}
		s.end += convert_read(s, s.buf + s.end, static_cast<std::size_t>(got));
	}
}

void put_raw(OutStream &s, const char *p, std::size_t n)
{
	// Most writes are a line or less and fit in what is left of the block.
	if (n <= block_size - s.len) {
		std::memcpy(s.buf + s.len, p, n);
		s.len += n;
		return;
	}
	while (n > 0) {
		if (s.len == block_size && !flush(s))
			return;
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
	s.handle = h;
	s.memory = {};
	s.open = true;
	s.at_end = s.failed = false;
	s.pos = s.end = 0;
}

void attach(InStream &s, std::string_view bytes)
{
	attach(s, platform::no_handle);
	s.memory = bytes;
}

void attach(OutStream &s, platform::Handle h)
{
	s.handle = h;
	s.memory = nullptr;
	s.open = true;
	s.failed = false;
	s.len = 0;
}

void attach(OutStream &s, std::string *bytes)
{
	attach(s, platform::no_handle);
	s.memory = bytes;
}

std::size_t read_piece(InStream &s)
{
	if (s.end - s.pos < piece_max && !s.at_end)
		refill(s);
	std::size_t avail = std::min(s.end - s.pos, piece_max);
	if (avail == 0)
		return 0;
	const char *p = s.buf + s.pos;
	const void *lf = std::memchr(p, '\n', avail);
	std::size_t n = lf != nullptr ? static_cast<std::size_t>(static_cast<const char *>(lf) - p) + 1 : avail;
	std::memcpy(line_buf, p, n);
	line_buf[n] = '\0';
	s.pos += n;
	return n;
}

void put_text(OutStream &s, std::string_view text)
{
	if (s.failed)
		return;
	const char *p = text.data();
	const char *end = p + text.size();
	while (p < end) {
		const char *lf = static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
		if (lf == nullptr) {
			put_raw(s, p, static_cast<std::size_t>(end - p));
			return;
		}
		put_raw(s, p, static_cast<std::size_t>(lf - p));
		put_raw(s, "\r\n", 2);
		p = lf + 1;
	}
}

void put_piece(OutStream &s, std::string_view piece)
{
	assert(piece.empty() || std::memchr(piece.data(), '\n', piece.size() - 1) == nullptr);
	if (s.failed)
		return;
	if (!piece.empty() && piece.back() == '\n') {
		put_raw(s, piece.data(), piece.size() - 1);
		put_raw(s, "\r\n", 2);
	} else {
		put_raw(s, piece.data(), piece.size());
	}
}

void put_byte(OutStream &s, char c) { put_text(s, std::string_view(&c, 1)); }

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
	if (!s.failed && s.len > 0) {
		if (s.memory != nullptr)
			s.memory->append(s.buf, s.len);
		else if (!platform::write_all(s.handle, s.buf, s.len))
			s.failed = true;
	}
	s.len = 0;
	return !s.failed;
}

bool close(OutStream &s)
{
	if (!s.open)
		return !s.failed;
	bool ok = flush(s);
	if (s.handle != platform::no_handle && s.handle != platform::standard_output())
		ok = platform::close(s.handle) && ok;
	s.handle = platform::no_handle;
	s.open = false;
	s.failed = !ok;
	return ok;
}

void close(InStream &s)
{
	if (s.open && s.handle != platform::no_handle)
		(void)platform::close(s.handle);
	s.handle = platform::no_handle;
	s.open = false;
}

} // namespace tavlo::textio
