// Where the messages of an mbox lie (see mbox.h): lines read through a
// window of the file, a message's header read for its Content-Length, and
// the separators found after empty lines.
#include "folder/mbox.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavlo::folder {

namespace {

constexpr std::string_view separator_start = "From ";
constexpr std::string_view length_name = "Content-Length";

bool is_separator(std::string_view head) { return head.starts_with(separator_start); }

bool is_continuation(std::string_view head) { return !head.empty() && (head[0] == ' ' || head[0] == '\t'); }

// The window moved to offset, as much of the file as the buffer holds.
ReadStatus fill(LineReader &r, std::uint64_t offset)
{
	r.start = offset;
	r.filled = 0;
	auto want = static_cast<std::size_t>(std::min<std::uint64_t>(r.buffer.size(), r.reader.size - offset));
	while (r.filled < want) {
		std::ptrdiff_t got = r.reader.read_at(
			r.reader.source, offset + r.filled, r.buffer.data() + r.filled, want - r.filled);
		if (got < 0) {
			r.error = errno;
			return ReadStatus::failed;
		}
		if (got == 0)
			return ReadStatus::cut_short;
		r.filled += static_cast<std::size_t>(got);
	}
	return ReadStatus::line;
}

std::uint64_t window_end(const LineReader &r) { return r.start + r.filled; }

// A line longer than the window, which begins at its start: its head kept
// aside while the window moves on to its end.
ReadStatus read_long_line(LineReader &r, Line &line)
{
	std::size_t held = std::min(line_head_size, r.filled);
	std::memcpy(r.long_head, r.buffer.data(), held);
	char last = r.buffer[r.filled - 1];
	for (;;) {
		if (window_end(r) >= r.reader.size) {
			line.end = r.reader.size;
			line.ending = 0;
			break;
		}
		if (ReadStatus st = fill(r, window_end(r)); st != ReadStatus::line)
			return st;
		const auto *lf = static_cast<const char *>(std::memchr(r.buffer.data(), '\n', r.filled));
		std::size_t upto = lf != nullptr ? static_cast<std::size_t>(lf - r.buffer.data()) + 1 : r.filled;
		std::size_t more = std::min(line_head_size - held, upto);
		std::memcpy(r.long_head + held, r.buffer.data(), more);
		held += more;
		if (lf != nullptr) {
			line.end = r.start + upto;
			char before = upto >= 2 ? r.buffer[upto - 2] : last;
			line.ending = before == '\r' ? 2 : 1;
			break;
		}
		last = r.buffer[r.filled - 1];
	}
	line.head = std::string_view(r.long_head, held);
	return ReadStatus::line;
}

// A decimal count, with blanks and line ends around it.
bool parse_count(std::string_view text, std::uint64_t &value)
{
	constexpr std::string_view blanks = " \t\r\n";
	std::size_t first = text.find_first_not_of(blanks);
	if (first == std::string_view::npos)
		return false;
	text = text.substr(first, text.find_last_not_of(blanks) + 1 - first);
	// 19 digits stay below 2^63, past any file.
	if (text.size() > 19)
		return false;
	value = 0;
	for (char c : text) {
		if (c < '0' || c > '9')
			return false;
		value = value * 10 + static_cast<std::uint64_t>(c - '0');
	}
	return true;
}

// A value taken whole, continuation lines and all, into a small buffer:
// false once it would not fit, which no count does.
struct ValueText {
	char text[line_head_size] = {};
	std::size_t size = 0;
	bool overflow = false;
	void add(std::string_view part)
	{
		if (part.size() > sizeof text - size) {
			overflow = true;
			return;
		}
		std::memcpy(text + size, part.data(), part.size());
		size += part.size();
	}
};

// One line of a header, for its Content-Length fields.
void note_header_line(LengthFields &f, const Line &line, ValueText &value, bool &in_field)
{
	if (is_continuation(line.head)) {
		if (in_field) {
			f.folded = true;
			value.add(line.head);
		}
		return;
	}
	std::string_view v;
	in_field = field_named(line.head, length_name, v);
	if (!in_field)
		return;
	++f.count;
	value = ValueText{};
	value.add(v);
	f.field = line.begin;
	f.field_head_size = line.head.size();
	std::memcpy(f.field_head, line.head.data(), line.head.size());
}

// The line at offset is an empty line that frames a message: at a line's
// start, and followed by a separator line or the end of the file. Its end,
// the next message's separator, in next.
ReadStatus frames(LineReader &r, std::uint64_t offset, std::uint64_t body, bool &yes, std::uint64_t &next)
{
	yes = false;
	Line line;
	if (offset > body) {
		// The byte before it ends a line.
		if (ReadStatus st = read_line(r, offset - 1, line); st != ReadStatus::line)
			return st;
		if (line.end != offset)
			return ReadStatus::line;
	}
	if (ReadStatus st = read_line(r, offset, line); st != ReadStatus::line)
		return st;
	if (!line.empty())
		return ReadStatus::line;
	next = line.end;
	if (next == r.reader.size) {
		yes = true;
		return ReadStatus::line;
	}
	if (ReadStatus st = read_line(r, next, line); st != ReadStatus::line)
		return st;
	yes = is_separator(line.head);
	return ReadStatus::line;
}

// The message's Content-Length lands: at the end of the file, or at a
// framing empty line.
ReadStatus ended_by_length(MboxSplitter &s, const LengthFields &f, MboxMessage &m, bool &yes)
{
	yes = false;
	if (!f.valid || f.value > s.lines.reader.size - f.body)
		return ReadStatus::line;
	std::uint64_t end = f.body + f.value;
	std::uint64_t next = s.lines.reader.size;
	if (end != next) {
		if (ReadStatus st = frames(s.lines, end, f.body, yes, next); st != ReadStatus::line || !yes)
			return st;
	}
	yes = true;
	m.end = end;
	m.by_length = true;
	s.next = next;
	return ReadStatus::line;
}

} // namespace

bool looks_like_mbox(std::string_view head)
{
	if (!is_separator(head))
		return false;
	std::size_t lf = head.find('\n');
	if (lf == std::string_view::npos)
		return false;
	std::string_view field = head.substr(lf + 1);
	std::size_t name = 0;
	while (name < field.size() && field[name] > ' ' && field[name] < 0x7f && field[name] != ':')
		++name;
	return name > 0 && name < field.size() && field[name] == ':';
}

void start_reading(LineReader &r, const MboxReader &reader, std::span<char> buffer)
{
	r.reader = reader;
	r.buffer = buffer;
	r.start = 0;
	r.filled = 0;
	r.error = 0;
}

ReadStatus read_line(LineReader &r, std::uint64_t offset, Line &line)
{
	if (offset >= r.reader.size)
		return ReadStatus::end;
	if (offset < r.start || offset >= window_end(r)) {
		if (ReadStatus st = fill(r, offset); st != ReadStatus::line)
			return st;
	}
	auto find = [&r, offset] {
		const char *at = r.buffer.data() + (offset - r.start);
		return std::string_view(at, static_cast<std::size_t>(window_end(r) - offset));
	};
	std::string_view rest = find();
	std::size_t lf = rest.find('\n');
	// A line the window cuts: the window moved to its start.
	if (lf == std::string_view::npos && window_end(r) < r.reader.size && offset > r.start) {
		if (ReadStatus st = fill(r, offset); st != ReadStatus::line)
			return st;
		rest = find();
		lf = rest.find('\n');
	}
	line.begin = offset;
	if (lf != std::string_view::npos) {
		line.end = offset + lf + 1;
		line.ending = lf > 0 && rest[lf - 1] == '\r' ? 2 : 1;
		line.head = rest.substr(0, lf + 1);
		return ReadStatus::line;
	}
	if (window_end(r) >= r.reader.size) {
		line.end = r.reader.size;
		line.ending = 0;
		line.head = rest;
		return ReadStatus::line;
	}
	return read_long_line(r, line);
}

bool field_named(std::string_view line, std::string_view name, std::string_view &value)
{
	if (line.size() <= name.size() || line[name.size()] != ':')
		return false;
	for (std::size_t i = 0; i < name.size(); ++i) {
		auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
		if (lower(line[i]) != lower(name[i]))
			return false;
	}
	value = line.substr(name.size() + 1);
	return true;
}

ReadStatus read_length_fields(LineReader &r, std::uint64_t begin, LengthFields &f)
{
	f = LengthFields{};
	ValueText value;
	bool in_field = false;
	Line line;
	for (std::uint64_t offset = begin;; offset = line.end) {
		ReadStatus st = read_line(r, offset, line);
		if (st == ReadStatus::end)
			break;
		if (st != ReadStatus::line)
			return st;
		if (line.empty()) {
			f.blank = line.begin;
			f.body = line.end;
			break;
		}
		note_header_line(f, line, value, in_field);
	}
	f.valid = f.count == 1 && f.body != 0 && !value.overflow &&
		parse_count(std::string_view(value.text, value.size), f.value);
	return ReadStatus::line;
}

void start_split(MboxSplitter &s, const MboxReader &reader, std::span<char> buffer)
{
	start_reading(s.lines, reader, buffer);
	s.next = 0;
}

ReadStatus next_message(MboxSplitter &s, MboxMessage &m)
{
	m = MboxMessage{};
	Line line;
	if (ReadStatus st = read_line(s.lines, s.next, line); st != ReadStatus::line)
		return st;
	m.separator = line.begin;
	m.begin = line.end;
	m.crlf = line.ending == 2;
	LengthFields f;
	if (ReadStatus st = read_length_fields(s.lines, m.begin, f); st != ReadStatus::line)
		return st;
	m.length_field = f.count == 1 && !f.folded;
	bool by_length = false;
	if (ReadStatus st = ended_by_length(s, f, m, by_length); st != ReadStatus::line || by_length)
		return st;
	// A header that reaches the end of the file is the whole message.
	std::uint64_t size = s.lines.reader.size;
	if (f.body == 0) {
		m.end = size;
		s.next = size;
		return ReadStatus::line;
	}
	// From the header's empty line on: the next separator, after an empty
	// line, or the end of the file.
	std::uint64_t last_empty = f.blank;
	bool after_empty = true;
	for (std::uint64_t offset = f.body;; offset = line.end) {
		ReadStatus st = read_line(s.lines, offset, line);
		if (st == ReadStatus::end) {
			m.end = after_empty ? last_empty : size;
			s.next = size;
			return ReadStatus::line;
		}
		if (st != ReadStatus::line)
			return st;
		if (after_empty && is_separator(line.head)) {
			m.end = last_empty;
			s.next = line.begin;
			return ReadStatus::line;
		}
		after_empty = line.empty();
		if (after_empty)
			last_empty = line.begin;
	}
}

} // namespace tavlo::folder
