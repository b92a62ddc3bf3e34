// libFuzzer target: any bytes go through the text layer and the three passes
// in memory, chained the way a run chains them, and the result is held
// against a plain model of the conversion written with std::string and no
// shared state, besides properties that must hold whatever the model says.
//
// The model is deliberately naive: it cuts the whole text into pieces up
// front, reads each header piece's field from where the piece starts, and
// decodes each run of section pieces as one string (so an escape or a CR
// cut by the piece end is settled as if the cut were not there); it shares
// neither the piece reader, nor the carried escape or CR, nor the in-place
// edits of the line buffer with the code under test.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "passes/passes.h"
#include "textio/kernels/escapes.h"
#include "textio/kernels/find_probe.h"
#include "textio/kernels/line_ends.h"
#include "textio/sieve.h"
#include "textio/textio.h"

namespace {

using namespace tavlo;

constexpr std::string_view qp = "quoted-printable";
constexpr std::string_view multipart = "multipart/";
constexpr std::string_view boundary_key = "boundary=";
constexpr std::string_view message = "message/rfc822";
constexpr std::size_t piece_limit = 1023;
constexpr std::size_t boundary_limit = 131;
constexpr std::size_t nested_limit = 63;

[[noreturn]] void fail(const char *what)
{
	std::fprintf(stderr, "property failed: %s\n", what);
	std::abort();
}

void check(bool ok, const char *what)
{
	if (!ok)
		fail(what);
}

bool has(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

std::size_t count_of(std::string_view s, std::string_view needle)
{
	std::size_t n = 0;
	for (std::size_t at = s.find(needle); at != std::string_view::npos; at = s.find(needle, at + needle.size()))
		++n;
	return n;
}

// Escapes of CR ("=0D" or "=0d") straight after another, a run of three
// counted as two.
std::size_t escaped_cr_pairs(std::string_view s)
{
	auto cr = [&](std::size_t at) { return s.substr(at, 3) == "=0D" || s.substr(at, 3) == "=0d"; };
	std::size_t n = 0;
	for (std::size_t at = 0; at + 6 <= s.size(); ++at)
		if (cr(at) && cr(at + 3))
			++n;
	return n;
}

// --- The model -------------------------------------------------------------

// Shapes the model has met, counted so that a run can show it reached them:
// with TAVLO_FUZZ_EVENTS set in the environment the counts are printed when
// the fuzzer ends.
enum Event : std::size_t {
	marker_outside_field,
	field_cut_by_piece,
	part_header_ended_by_text,
	from_line_in_part_header,
	top_level_message,
	nested_without_multipart,
	cr_before_line_break,
	cr_decided_by_next_piece,
	event_count
};
constexpr const char *event_names[event_count] = {"marker outside its field", "field cut by the piece",
	"part header ended by text", "\"From \" line in a part header", "top-level message/rfc822",
	"nested boundary learned without multipart_seen", "CR before a line break", "CR decided by the next piece"};

struct Events {
	std::uint64_t count[event_count] = {};
	Events() = default;
	Events(const Events &) = delete;
	Events &operator=(const Events &) = delete;
	~Events()
	{
		if (std::getenv("TAVLO_FUZZ_EVENTS") == nullptr)
			return;
		for (std::size_t e = 0; e < event_count; ++e)
			std::fprintf(stderr, "event %-48s %llu\n", event_names[e],
				static_cast<unsigned long long>(count[e]));
	}
} events;

void saw(Event e) { ++events.count[e]; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// needle in lower case.
std::size_t find_ci(std::string_view s, std::string_view needle)
{
	for (std::size_t at = 0; at + needle.size() <= s.size(); ++at) {
		std::size_t k = 0;
		while (k < needle.size() && lower(s[at + k]) == needle[k])
			++k;
		if (k == needle.size())
			return at;
	}
	return std::string_view::npos;
}

bool has_ci(std::string_view s, std::string_view needle) { return find_ci(s, needle) != std::string_view::npos; }

bool equal_ci(std::string_view s, std::string_view lower_word)
{
	return s.size() == lower_word.size() && find_ci(s, lower_word) == 0;
}

// Whether a line of the text starts with the field name, in any letter
// case, then SP or TAB, then ":".
bool names_field(std::string_view text, std::string_view lower_name)
{
	for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
		std::string_view line = text.substr(at);
		if (find_ci(line.substr(0, lower_name.size()), lower_name) == 0) {
			std::size_t colon = line.find_first_not_of(" \t", lower_name.size());
			if (colon != std::string_view::npos && line[colon] == ':')
				return true;
		}
		if (text.find('\n', at) == std::string_view::npos)
			break;
	}
	return false;
}

// What reading in text mode yields: CR dropped, nothing from the first
// Ctrl-Z on.
std::string text_view(std::string_view raw)
{
	raw = raw.substr(0, raw.find('\x1a'));
	std::string t;
	for (char c : raw)
		if (c != '\r')
			t += c;
	return t;
}

// What writing in text mode puts on disk.
std::string on_disk(std::string_view text)
{
	std::string d;
	for (char c : text) {
		if (c == '\n')
			d += '\r';
		d += c;
	}
	return d;
}

std::vector<std::string> cut_pieces(std::string_view t)
{
	std::vector<std::string> pieces;
	while (!t.empty()) {
		std::size_t lf = t.substr(0, piece_limit).find('\n');
		std::size_t n = lf != std::string_view::npos ? lf + 1 : std::min(t.size(), piece_limit);
		pieces.emplace_back(t.substr(0, n));
		t.remove_prefix(n);
	}
	return pieces;
}

// The value of the first "boundary=", in any letter case, in the piece;
// false when it has none.
bool boundary_value(std::string_view piece, std::string &value)
{
	std::size_t at = find_ci(piece, boundary_key);
	if (at == std::string_view::npos)
		return false;
	value.clear();
	std::string_view v = piece.substr(at + boundary_key.size());
	if (!v.empty() && v[0] == '"') {
		for (char c : v.substr(1)) {
			if (c == '"' || c == '\n')
				break;
			value += c;
		}
	} else {
		for (char c : v) {
			if (c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n')
				break;
			value += c;
		}
	}
	value = value.substr(0, boundary_limit);
	return true;
}

// The fields of a header block. A piece is the empty piece, a piece that
// goes on with the field before it (not at a line start, or a line that
// starts with SP or TAB), a line that names a field, or some other line.
enum class Line { empty, goes_on, named, other };
enum class Field { none, transfer_encoding, content_type, other };

struct Block {
	Field field = Field::none;

	// Leaves field as the field the piece belongs to.
	Line take(std::string_view piece, bool starts_line)
	{
		if (piece[0] == '\n') {
			field = Field::none;
			return Line::empty;
		}
		if (!starts_line || piece[0] == ' ' || piece[0] == '\t') {
			if (!starts_line && field != Field::none && field != Field::other)
				saw(field_cut_by_piece);
			return Line::goes_on;
		}
		std::size_t name = 0;
		while (name < piece.size() && static_cast<unsigned char>(piece[name]) >= 0x21 &&
			static_cast<unsigned char>(piece[name]) <= 0x7e && piece[name] != ':')
			++name;
		std::size_t colon = name;
		while (colon < piece.size() && (piece[colon] == ' ' || piece[colon] == '\t'))
			++colon;
		if (name == 0 || colon == piece.size() || piece[colon] != ':') {
			field = Field::none;
			return Line::other;
		}
		std::string_view word = piece.substr(0, name);
		if (equal_ci(word, "content-transfer-encoding"))
			field = Field::transfer_encoding;
		else if (equal_ci(word, "content-type"))
			field = Field::content_type;
		else
			field = Field::other;
		return Line::named;
	}
};

bool qp_marker(std::string_view piece, Field field)
{
	bool marker = field == Field::transfer_encoding && has(piece, qp);
	if (!marker && (has(piece, qp) || (field != Field::content_type && has_ci(piece, multipart))))
		saw(marker_outside_field);
	return marker;
}

// What a body piece is: a boundary line, a piece of a part header, or text.
enum class Role { boundary, header, text };

struct Model {
	bool multipart_seen = false;
	bool in_qp = false;
	// A top-level Content-Type named message/rfc822.
	bool top_message = false;
	std::string boundary;
	std::vector<std::string> nested;
	// The part header being read, if any, and what it has said so far.
	bool in_part = false, part_first = false, part_multipart = false, part_message = false;
	Block part;

	void open_part()
	{
		in_part = part_first = true;
		part_multipart = part_message = false;
		part = Block{};
	}

	// A top-level Content-Type piece as the pass has it.
	void capture(std::string_view piece)
	{
		std::string value;
		if (boundary_value(piece, value))
			boundary = value;
	}

	// After the top-level header: a wrapped message starts with its header.
	void begin_body()
	{
		if (top_message && !multipart_seen) {
			saw(top_level_message);
			open_part();
		}
	}

	bool boundary_line(std::string_view piece) const
	{
		if (multipart_seen && has(piece, boundary))
			return true;
		return std::any_of(nested.begin(), nested.end(), [&](const std::string &b) { return has(piece, b); });
	}

	// A body piece: a boundary line opens a part header; a part header
	// learns a multipart type, then a boundary, from its Content-Type
	// field, and ends at its empty piece (handing over to an enclosed
	// message's own header) or before a line that is no field. field is
	// the field of a part-header piece.
	Role follow(std::string_view piece, bool starts_line, Field &field)
	{
		field = Field::none;
		if (boundary_line(piece)) {
			open_part();
			return Role::boundary;
		}
		if (!in_part)
			return Role::text;
		bool first = part_first;
		part_first = false;
		Line line = part.take(piece, starts_line);
		if (line == Line::other) {
			if (!first || !piece.starts_with("From ")) {
				saw(part_header_ended_by_text);
				in_part = false;
				return Role::text;
			}
			saw(from_line_in_part_header);
		}
		field = part.field;
		if (field == Field::content_type) {
			part_multipart = part_multipart || has_ci(piece, multipart);
			std::string value;
			if (part_multipart && boundary_value(piece, value) && !value.empty() && value != boundary &&
				std::find(nested.begin(), nested.end(), value) == nested.end() &&
				nested.size() < nested_limit) {
				nested.push_back(value);
				if (!multipart_seen)
					saw(nested_without_multipart);
			}
			part_message = part_message || has_ci(piece, message);
		}
		if (line == Line::empty) {
			if (part_message)
				open_part();
			else
				in_part = false;
		}
		return Role::header;
	}
};

std::string relabel(std::string piece)
{
	std::size_t at = piece.find(qp);
	if (at != std::string::npos)
		piece.replace(at, qp.size(), "7bit");
	return piece;
}

int hex(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

bool escaped_lf(std::string_view s) { return s == "=0A" || s == "=0a"; }

// Decodes a whole run of section text at once, as if its pieces were one;
// piece_ends holds where each of them ends. An escaped CR is dropped when
// the text after its escape goes on with an LF or an escaped LF.
std::string decode(std::string_view s, const std::vector<std::size_t> &piece_ends, std::int64_t &count)
{
	std::string out;
	for (std::size_t i = 0; i < s.size();) {
		if (s[i] == '=' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0 &&
			hex(s[i + 1]) * 16 + hex(s[i + 2]) != 0) {
			char byte = static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
			std::string_view after = s.substr(i + 3);
			if (byte == '\r' && (after.starts_with('\n') || escaped_lf(after.substr(0, 3)))) {
				saw(cr_before_line_break);
				if (std::binary_search(piece_ends.begin(), piece_ends.end(), i + 3) ||
					std::binary_search(piece_ends.begin(), piece_ends.end(), i + 4) ||
					std::binary_search(piece_ends.begin(), piece_ends.end(), i + 5))
					saw(cr_decided_by_next_piece);
			} else {
				out += byte;
			}
			++count;
			i += 3;
		} else {
			out += s[i++];
		}
	}
	return out;
}

// The join pass over the text; returns the work file's text.
std::string model_join(std::string_view text, std::int64_t &joined)
{
	Model m;
	Block top;
	std::string work;
	std::int64_t markers = 0;
	joined = 0;
	std::vector<std::string> pieces = cut_pieces(text);
	std::size_t i = 0;
	bool starts_line = true;
	while (i < pieces.size()) {
		const std::string &piece = pieces[i++];
		Line line = top.take(piece, starts_line);
		starts_line = piece.back() == '\n';
		if (qp_marker(piece, top.field)) {
			m.in_qp = true;
			++markers;
		}
		if (top.field == Field::content_type) {
			m.multipart_seen = m.multipart_seen || has_ci(piece, multipart);
			m.top_message = m.top_message || has_ci(piece, message);
			m.capture(piece);
		}
		work += piece;
		if (line == Line::empty)
			break;
	}
	m.begin_body();
	for (; i < pieces.size(); ++i) {
		std::string piece = pieces[i];
		Field field = Field::none;
		Role role = m.follow(piece, starts_line, field);
		starts_line = piece.back() == '\n';
		if (role == Role::boundary) {
			m.in_qp = false;
		} else if (role == Role::header) {
			if (qp_marker(piece, field)) {
				m.in_qp = true;
				++markers;
			}
		} else {
			if (has(piece, qp))
				saw(marker_outside_field);
			if (m.in_qp && piece.ends_with("=\n")) {
				piece.resize(piece.size() - 2);
				++joined;
			}
		}
		work += piece;
	}
	if (joined == 0 && markers > 0)
		joined = -1;
	return work;
}

// The header and body passes over the work file's text; returns the
// output's text.
std::string model_write(std::string_view work, std::int64_t &decoded)
{
	Model m;
	Block top;
	std::string out;
	decoded = 0;
	std::vector<std::string> pieces = cut_pieces(work);
	std::size_t i = 0;
	bool starts_line = true;
	bool rewritten = false;
	while (i < pieces.size()) {
		std::string piece = pieces[i++];
		Line line = top.take(piece, starts_line);
		starts_line = piece.back() == '\n';
		if (top.field == Field::content_type) {
			m.top_message = m.top_message || has_ci(piece, message);
			std::size_t at = find_ci(piece, multipart);
			if (at != std::string::npos) {
				m.multipart_seen = true;
				if (!rewritten) {
					rewritten = true;
					out += piece.substr(0, at + multipart.size() - 1) + "/alternative;\n";
					std::string rest = piece.substr(at + multipart.size());
					std::size_t key = find_ci(rest, boundary_key);
					piece = key != std::string::npos ? "\t" + rest.substr(key) : "";
				}
			}
			m.capture(piece);
		}
		if (top.field == Field::transfer_encoding && has(piece, qp)) {
			m.in_qp = true;
			piece = relabel(piece);
		}
		out += piece;
		if (line == Line::empty)
			break;
	}
	m.begin_body();
	std::string section;
	std::vector<std::size_t> ends;
	auto end_section = [&] {
		out += decode(section, ends, decoded);
		section.clear();
		ends.clear();
	};
	for (; i < pieces.size(); ++i) {
		const std::string &piece = pieces[i];
		Field field = Field::none;
		Role role = m.follow(piece, starts_line, field);
		starts_line = piece.back() == '\n';
		if (role == Role::text && m.in_qp) {
			section += piece;
			ends.push_back(section.size());
			continue;
		}
		end_section();
		if (role == Role::boundary) {
			m.in_qp = false;
			out += piece;
		} else if (role == Role::header && field == Field::transfer_encoding && has(piece, qp)) {
			m.in_qp = true;
			out += relabel(piece);
		} else {
			out += piece;
		}
	}
	end_section();
	return out;
}

// --- The code under test, chained as the run driver chains it ------------

textio::InStream input_stream;
textio::OutStream work_writer;
textio::InStream work_reader;
textio::OutStream output_stream;
// One pass state for each stage, as a conversion has.
passes::PassState join_state;
passes::PassState write_state;

struct Converted {
	std::int64_t joined = 0;
	std::int64_t decoded = 0;
	std::string work, output;
};

Converted convert(std::string_view input)
{
	Converted c;
	passes::reset(join_state);
	passes::reset(write_state);
	textio::attach(input_stream, input);
	textio::attach(work_writer, &c.work);
	c.joined = passes::join_soft_breaks(join_state, input_stream, work_writer);
	check(textio::close(work_writer), "a memory work file cannot fail");
	textio::release(input_stream);
	check(!input_stream.msg.failed, "memory input cannot fail");
	if (c.joined == 0)
		return c;
	passes::reset(write_state);
	textio::attach(work_reader, c.work);
	textio::attach(output_stream, &c.output);
	passes::rewrite_header(write_state, work_reader, output_stream);
	passes::decode_body(write_state, work_reader, output_stream);
	check(textio::close(output_stream), "a memory output cannot fail");
	textio::release(work_reader);
	c.decoded = write_state.scan.msg.decoded_count;
	return c;
}

// Every LF on disk comes with the CR the text mode puts before it; undoing
// that gives back the text that was written.
std::string written_text(std::string_view disk)
{
	std::string t;
	for (std::size_t i = 0; i < disk.size(); ++i) {
		if (disk[i] == '\r' && i + 1 < disk.size() && disk[i + 1] == '\n')
			continue;
		check(disk[i] != '\n' || (i > 0 && disk[i - 1] == '\r'), "every LF written is preceded by CR");
		t += disk[i];
	}
	return t;
}

// Lines near the 1,023-byte piece cut are where the passes differ most from
// the model, but random mutation seldom grows a line that long. An input
// that starts with the byte 0x01 is therefore taken as a recipe: 0xFF and
// a count byte k repeat the byte before them 4 * (k + 1) times, so a few
// bytes stand for a line of any length. Other inputs are used as they are.
// The expansion stops at a few pieces' worth, which keeps runs fast.
constexpr char recipe_mark = 0x01;
constexpr char repeat_mark = static_cast<char>(0xff);
constexpr std::size_t recipe_max = 8 * 1024;

std::string expand(std::string_view raw)
{
	std::string s;
	for (std::size_t i = 1; i < raw.size() && s.size() < recipe_max; ++i) {
		if (raw[i] == repeat_mark && i + 1 < raw.size() && !s.empty()) {
			std::size_t times = 4 * (static_cast<unsigned char>(raw[i + 1]) + 1u);
			s.append(std::min(times, recipe_max - s.size()), s.back());
			++i;
		} else {
			s += raw[i];
		}
	}
	return s;
}

// Every kernel the processor can run gives the reference kernel's answers
// on the first bytes of the input: for the probes of the texts the passes look for (and one
// made from the input itself), and both line-end conversions.
void check_kernels(std::string_view input)
{
	// A few vectors' worth shows every lane and the ends; more only costs.
	std::string_view bytes = input.substr(0, 512);
	std::string boundary(bytes.substr(
		bytes.find(boundary_key) == std::string_view::npos ? 0 : bytes.find(boundary_key) + boundary_key.size(),
		40));
	std::vector<textio::Probe> probes = {textio::probe_for(qp), textio::probe_for(multipart),
		textio::probe_for(message), textio::Probe{'=', '\n', '\n', 1, 1}};
	if (!boundary.empty())
		probes.push_back(textio::probe_for(boundary));
	// All of them, from offsets that put the bytes on different lanes of a
	// vector; from the start each alone and each with the next.
	for (std::size_t from : {0, 1, 7, 15, 31}) {
		if (from > bytes.size())
			break;
		const char *p = bytes.data() + from;
		std::size_t n = bytes.size() - from;
		for (std::size_t k = 0; k <= 2 * probes.size(); ++k) {
			if (from != 0 && k < 2 * probes.size())
				continue;
			std::span<const textio::Probe> some = k == 2 * probes.size()
				? std::span<const textio::Probe>(probes)
				: std::span<const textio::Probe>(
					  &probes[k / 2], std::min<std::size_t>(1 + k % 2, probes.size() - k / 2));
			std::size_t expected = textio::find_probe_scalar(p, n, some);
			for (const auto &kernel : textio::find_probe_kernels())
				if (kernel.usable)
					check(kernel.run(p, n, some) == expected,
						"every probe kernel finds what the reference finds");
		}
	}
	std::string dropped(bytes);
	dropped.resize(textio::drop_cr_scalar(dropped.data(), dropped.size()));
	std::string wide(2 * bytes.size(), '\0');
	wide.resize(textio::widen_lf_scalar(bytes.data(), bytes.size(), wide.data()));
	for (const auto &kernel : textio::drop_cr_kernels()) {
		if (!kernel.usable)
			continue;
		std::string d(bytes);
		d.resize(kernel.run(d.data(), d.size()));
		check(d == dropped, "every kernel drops CR as the reference does");
	}
	for (const auto &kernel : textio::widen_lf_kernels()) {
		if (!kernel.usable)
			continue;
		std::string w(2 * bytes.size(), '\0');
		w.resize(kernel.run(bytes.data(), bytes.size(), w.data()));
		check(w == wide, "every kernel widens LF as the reference does");
	}
	// Escape runs from every "=" of the bytes, so that each starts on every
	// lane of a vector.
	std::vector<char> expected(bytes.size());
	std::vector<char> got(bytes.size());
	for (std::size_t from = bytes.find('='); from != std::string_view::npos; from = bytes.find('=', from + 1)) {
		const char *p = bytes.data() + from;
		std::size_t n = bytes.size() - from;
		std::size_t k = textio::decode_escapes_scalar(p, n, expected.data()).escapes;
		for (const auto &kernel : textio::escape_kernels()) {
			if (!kernel.usable)
				continue;
			textio::EscapeRun run = kernel.run(p, n, got.data());
			check(run.escapes == k &&
					std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(k),
						expected.begin()),
				"every escape kernel decodes the run the reference decodes");
		}
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	std::string_view raw(reinterpret_cast<const char *>(data), size);
	std::string expanded;
	if (!raw.empty() && raw[0] == recipe_mark)
		expanded = expand(raw);
	std::string_view input = !raw.empty() && raw[0] == recipe_mark ? std::string_view(expanded) : raw;
	check_kernels(input);
	Converted c = convert(input);
	std::string text = text_view(input);

	// Properties that hold whatever the model says.
	std::string work_text = written_text(c.work);
	check(!has(work_text, "\r"), "the work file holds no CR but line ends");
	check(c.joined >= -1, "joined count is -1 or more");
	// A marker is a Content-Transfer-Encoding field's piece holding the
	// word, and such a field starts on a line of its own name.
	if (!has(text, qp) || !names_field(text, "content-transfer-encoding")) {
		check(c.joined == 0, "no marker: nothing to join");
		check(c.work == on_disk(text), "no marker: the work file is a plain copy");
	}
	std::int64_t joins = c.joined > 0 ? c.joined : 0;
	check(text.size() == work_text.size() + 2 * static_cast<std::size_t>(joins),
		"each join removes exactly \"=\" and LF");
	if (c.joined != 0) {
		std::string out_text = written_text(c.output);
		std::size_t equals = count_of(work_text, "=");
		check(c.decoded >= 0 && static_cast<std::size_t>(c.decoded) <= equals,
			"each decode consumes one \"=\"");
		// A decoded CR is written before a line end only where the next
		// escape is a CR dropped before that line end.
		check(count_of(out_text, "\r\n") <= escaped_cr_pairs(work_text), "no decoded CR before a line end");
		if (!has_ci(work_text, multipart)) {
			// Without a multipart line nothing grows: relabelling takes 12
			// bytes off, each decoded escape 2, and an encoded CR before an
			// LF or an encoded LF its whole 3.
			check(out_text.size() + 2 * static_cast<std::size_t>(c.decoded) <= work_text.size(),
				"output never longer than the work file");
			std::size_t shrink =
				work_text.size() - out_text.size() - 2 * static_cast<std::size_t>(c.decoded);
			std::size_t crs = count_of(work_text, "=0D=0") + count_of(work_text, "=0d=0") +
				count_of(work_text, "=0D\n") + count_of(work_text, "=0d\n");
			std::size_t relabels = std::min(shrink / 12, count_of(work_text, qp));
			check(shrink - 12 * relabels <= crs, "shrinks only by relabels and decodes");
		}
		if (equals == 0)
			check(c.decoded == 0, "no \"=\": nothing decoded");
	}

	// The model, byte for byte.
	std::int64_t joined = 0;
	std::string model_work = model_join(text, joined);
	check(c.joined == joined, "joined count matches the model");
	check(c.work == on_disk(model_work), "work file matches the model");
	if (c.joined != 0) {
		std::int64_t decoded = 0;
		std::string model_out = model_write(model_work, decoded);
		check(c.decoded == decoded, "decoded count matches the model");
		check(c.output == on_disk(model_out), "output matches the model");
	}

	// A second run over the same bytes must not see anything of the first.
	Converted again = convert(input);
	check(again.joined == c.joined && again.decoded == c.decoded && again.work == c.work &&
			again.output == c.output,
		"a run leaves nothing behind for the next");
	return 0;
}
