#include "passes/scan_state.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

namespace tavlo::passes {

namespace {

// Every boundary, however long, is searched for with its skip table.
static_assert(skip_searchable(boundary_max));

// The value of the first "boundary=" in the piece, at most boundary_max
// bytes; none when the piece has no key.
std::optional<std::string_view> boundary_value(std::string_view piece)
{
	std::size_t at = find_nocase(piece, boundary_key);
	if (at == std::string_view::npos)
		return std::nullopt;
	std::string_view value = piece.substr(at + boundary_key.size());
	std::size_t stop;
	if (!value.empty() && value[0] == '"') {
		value.remove_prefix(1);
		stop = value.find('"');
		if (stop == std::string_view::npos)
			stop = value.find('\n');
	} else {
		stop = value.find_first_of("; \t\r\n");
	}
	return value.substr(0, std::min({stop, value.size(), boundary_max}));
}

void set_text(BoundaryText &b, std::string_view value)
{
	std::memcpy(b.text, value.data(), value.size());
	b.text[value.size()] = '\0';
	b.len = value.size();
	if (skip_searchable(b.len))
		build_skip_table(value, b.skip);
}

bool holds(std::string_view piece, const BoundaryText &b)
{
	return skip_search(piece, b.view(), b.skip) != std::string_view::npos;
}

// A multipart part header's boundary joins the known ones, unless it is
// empty, already known, or there is no room left.
void learn_nested(ScanState &scan, std::string_view piece)
{
	std::optional<std::string_view> value = boundary_value(piece);
	if (!value || value->empty() || scan.nested_count == nested_max || *value == scan.boundary())
		return;
	for (std::size_t i = 0; i < scan.nested_count; ++i)
		if (*value == scan.nested[i].view())
			return;
	set_text(scan.nested[scan.nested_count++], *value);
}

} // namespace

void capture_boundary(ScanState &scan, std::string_view piece)
{
	if (std::optional<std::string_view> value = boundary_value(piece))
		set_text(scan.msg.boundary_text, *value);
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A field name and the SP or TAB before its ":", at the start of a piece;
// the name, or none.
std::optional<std::string_view> field_name(std::string_view piece)
{
	std::size_t n = 0;
	while (n < piece.size() && piece[n] >= 0x21 && piece[n] <= 0x7E && piece[n] != ':')
		++n;
	if (n == 0)
		return std::nullopt;
	std::size_t colon = n;
	while (colon < piece.size() && is_blank(piece[colon]))
		++colon;
	if (colon == piece.size() || piece[colon] != ':')
		return std::nullopt;
	return piece.substr(0, n);
}

bool same_name(std::string_view name, std::string_view lower_name)
{
	return name.size() == lower_name.size() && find_nocase(name, lower_name) == 0;
}

Field field_named(std::string_view name)
{
	if (same_name(name, "content-type"))
		return Field::content_type;
	if (same_name(name, "content-transfer-encoding"))
		return Field::transfer_encoding;
	return Field::other;
}

// A header block starts with no field, on a line of its own when the piece
// before it ended in LF.
void start_fields(ScanState &scan, bool line_start) { scan.msg.fields = FieldCursor{Field::none, line_start}; }

void open_part_header(ScanState &scan, bool line_start)
{
	scan.msg.in_part_header = true;
	scan.msg.part_first_piece = true;
	scan.msg.part_is_multipart = scan.msg.part_encloses_message = false;
	start_fields(scan, line_start);
}

void close_part_header(ScanState &scan)
{
	scan.msg.in_part_header = scan.msg.part_first_piece = false;
	scan.msg.part_is_multipart = scan.msg.part_encloses_message = false;
}

} // namespace

FieldPiece follow_field(FieldCursor &cursor, std::string_view piece)
{
	FieldPiece p{cursor.field, false};
	if (cursor.line_start && !piece.empty() && !is_blank(piece[0])) {
		std::optional<std::string_view> name = field_name(piece);
		p.field = name ? field_named(*name) : Field::none;
		p.text = !name;
	}
	cursor.field = p.field;
	cursor.line_start = !piece.empty() && piece.back() == '\n';
	return p;
}

namespace {

// What a piece of a Content-Type field says of the block's type: it is
// multipart, it encloses a message; neither flag is ever cleared here.
void note_content_type(std::string_view piece, bool &multipart, bool &encloses_message)
{
	if (find_nocase(piece, multipart_marker) != std::string_view::npos)
		multipart = true;
	if (find_nocase(piece, message_marker) != std::string_view::npos)
		encloses_message = true;
}

} // namespace

bool is_qp_marker(Field field, std::string_view piece)
{
	return field == Field::transfer_encoding && contains(piece, qp_marker);
}

Field follow_top_header(ScanState &scan, std::string_view piece)
{
	Field field = follow_field(scan.msg.fields, piece).field;
	if (field == Field::content_type)
		note_content_type(piece, scan.msg.multipart_seen, scan.msg.encloses_message);
	return field;
}

void start_body(ScanState &scan)
{
	if (scan.msg.encloses_message && !scan.msg.multipart_seen)
		open_part_header(scan, true);
}

bool is_boundary_line(const ScanState &scan, std::string_view piece)
{
	if (scan.msg.multipart_seen && holds(piece, scan.msg.boundary_text))
		return true;
	for (std::size_t i = 0; i < scan.nested_count; ++i)
		if (holds(piece, scan.nested[i]))
			return true;
	return false;
}

BodyPiece follow_body_piece(ScanState &scan, std::string_view piece)
{
	if (is_boundary_line(scan, piece)) {
		open_part_header(scan, !piece.empty() && piece.back() == '\n');
		return BodyPiece::boundary_line;
	}
	if (!scan.msg.in_part_header)
		return BodyPiece::text;
	if (!piece.empty() && piece[0] == '\n') {
		// An enclosed message's own header follows its part's header.
		if (scan.msg.part_encloses_message)
			open_part_header(scan, true);
		else
			close_part_header(scan);
		return BodyPiece::part_header;
	}
	FieldPiece p = follow_field(scan.msg.fields, piece);
	bool separator = scan.msg.part_first_piece && piece.starts_with("From ");
	scan.msg.part_first_piece = false;
	if (p.text && !separator) {
		close_part_header(scan);
		return BodyPiece::text;
	}
	if (p.field == Field::content_type) {
		note_content_type(piece, scan.msg.part_is_multipart, scan.msg.part_encloses_message);
		if (scan.msg.part_is_multipart)
			learn_nested(scan, piece);
	}
	return is_qp_marker(p.field, piece) ? BodyPiece::qp_marker : BodyPiece::part_header;
}

// Every boundary known at once, the message's own and each nested one,
// must find room in the sieve: a text left out of it would never be
// found, and its boundary lines would pass as text.
static_assert(nested_max + 1 <= textio::sieve_max, "the sieve holds every boundary");

void sift_body(const ScanState &scan, BodySieve &sieve, textio::InStream &in)
{
	textio::clear(sieve.sieve);
	if (scan.msg.multipart_seen)
		textio::add_text(sieve.sieve, scan.boundary());
	for (std::size_t i = 0; i < scan.nested_count; ++i)
		textio::add_text(sieve.sieve, scan.nested[i].view());
	sieve.nested = scan.nested_count;
	textio::use_sieve(in, &sieve.sieve);
}

BodyPiece follow_body_piece(ScanState &scan, BodySieve &sieve, textio::InStream &in, const textio::Piece &piece)
{
	// A plain piece is no boundary line, so it matters only inside a part
	// header.
	if (piece.plain && !scan.msg.in_part_header)
		return BodyPiece::text;
	BodyPiece kind = follow_body_piece(scan, piece.text);
	if (scan.nested_count != sieve.nested)
		sift_body(scan, sieve, in);
	return kind;
}

std::size_t mark_7bit(char *p, std::size_t n)
{
	std::size_t at = find_bytes(std::string_view(p, n), qp_marker);
	if (at == std::string_view::npos)
		return n;
	constexpr std::string_view label = "7bit";
	std::memcpy(p + at, label.data(), label.size());
	std::size_t tail = at + qp_marker.size();
	std::memmove(p + at + label.size(), p + tail, n - tail);
	n -= qp_marker.size() - label.size();
	p[n] = '\0';
	return n;
}

void clear_sections(ScanState &scan)
{
	MessageScan cleared;
	cleared.joined_count = scan.msg.joined_count;
	cleared.qp_marker_count = scan.msg.qp_marker_count;
	cleared.decoded_count = scan.msg.decoded_count;
	scan.msg = cleared;
	scan.nested_count = 0;
}

void reset(ScanState &scan)
{
	scan.msg = MessageScan{};
	scan.nested_count = 0;
}

} // namespace tavlo::passes
