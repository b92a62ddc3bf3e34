#include "passes/passes.h"

namespace tavlo::passes {

namespace {

// A piece holds at most one LF, at its end, so a soft line break can only
// stand there.
bool ends_in_soft_break(std::string_view piece)
{
	std::size_t m = piece.size();
	return m >= 2 && piece[m - 2] == '=' && piece[m - 1] == '\n';
}

// Whole plain lines of a section: copied with their soft line breaks
// dropped, the text between two breaks at once. The first line may be the
// rest of one; either way a piece starts where it does.
void join_lines(ScanState &scan, textio::OutStream &work, std::string_view lines)
{
	std::size_t from = 0; // not yet written
	std::size_t at = 0;
	while (at < lines.size()) {
		std::size_t end = lines.find('\n', at) + 1;
		if (ends_in_soft_break(textio::last_piece(lines.substr(at, end - at)))) {
			textio::put_text(work, lines.substr(from, end - 2 - from));
			++scan.msg.joined_count;
			from = end;
		}
		at = end;
	}
	textio::put_text(work, lines.substr(from));
}

// Outside a part header, a piece with no boundary and no marker is copied
// as it is, or in a section with its soft line break dropped; whole lines
// of them go at once.
void copy_plain_lines(ScanState &scan, textio::InStream &in, textio::OutStream &work)
{
	std::string_view lines = textio::take_plain_lines(in);
	if (scan.msg.in_qp_section)
		join_lines(scan, work, lines);
	else
		textio::put_text(work, lines);
}

} // namespace

std::int64_t join_soft_breaks(PassState &state, textio::InStream &in, textio::OutStream &work)
{
	ScanState &scan = state.scan;
	char *line_buf = state.line_buf;
	scan.msg.joined_count = 0;
	scan.msg.qp_marker_count = 0;
	scan.msg.boundary_text.len = 0;
	scan.msg.boundary_text.text[0] = '\0';

	std::size_t n;
	while (!work.msg.failed && (n = textio::read_piece(in, line_buf)) != 0) {
		std::string_view piece(line_buf, n);
		if (line_buf[0] == '\n') {
			textio::put_text(work, piece);
			start_body(scan);
			break;
		}
		Field field = follow_top_header(scan, piece);
		if (is_qp_marker(field, piece)) {
			scan.msg.in_qp_section = true;
			++scan.msg.qp_marker_count;
		}
		if (field == Field::content_type)
			capture_boundary(scan, piece);
		textio::put_text(work, piece);
	}

	sift_body(scan, state.msg.body_sieve, in);
	while (!work.msg.failed) {
		if (!scan.msg.in_part_header)
			copy_plain_lines(scan, in, work);
		textio::Piece next = textio::next_piece(in);
		std::string_view piece = next.text;
		if (piece.empty())
			break;
		switch (follow_body_piece(scan, state.msg.body_sieve, in, next)) {
		case BodyPiece::boundary_line:
			scan.msg.in_qp_section = false;
			break;
		case BodyPiece::qp_marker:
			scan.msg.in_qp_section = true;
			++scan.msg.qp_marker_count;
			break;
		case BodyPiece::part_header:
			break;
		case BodyPiece::text:
			// Dropping "=" and LF makes the next piece continue this
			// line in the work file.
			if (scan.msg.in_qp_section && ends_in_soft_break(piece)) {
				piece.remove_suffix(2);
				++scan.msg.joined_count;
			}
			break;
		}
		textio::put_piece(work, piece);
	}
	textio::use_sieve(in, nullptr);

	clear_sections(scan);
	if (scan.msg.joined_count == 0 && scan.msg.qp_marker_count > 0)
		scan.msg.joined_count = -1;
	return scan.msg.joined_count;
}

} // namespace tavlo::passes
