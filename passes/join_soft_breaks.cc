#include "passes/passes.h"

namespace tavlo::passes {

using textio::line_buf;

std::int64_t join_soft_breaks(textio::InStream &in, textio::OutStream &work)
{
	scan.joined_count = 0;
	scan.qp_marker_count = 0;
	scan.boundary_text.len = 0;
	scan.boundary_text.text[0] = '\0';

	bool in_header = true;
	std::size_t n;
	while (!work.failed && (n = textio::read_piece(in)) != 0) {
		std::string_view piece(line_buf, n);
		if (in_header) {
			if (contains(piece, qp_marker)) {
				scan.in_qp_section = true;
				++scan.qp_marker_count;
			}
			if (contains(piece, multipart_marker))
				scan.multipart_seen = true;
			capture_boundary(piece);
			textio::put_text(work, piece);
			in_header = line_buf[0] != '\n';
			continue;
		}
		if (follow_body_piece(piece))
			scan.in_qp_section = false;
		// After the boundary test, so a line that is both leaves the
		// section open.
		if (contains(piece, qp_marker)) {
			scan.in_qp_section = true;
			++scan.qp_marker_count;
		}
		// A piece holds at most one LF, at its end, so a soft line break
		// can only stand there. Dropping "=" and LF makes the next piece
		// continue this line in the work file.
		if (scan.in_qp_section && n >= 2 && piece[n - 2] == '=' && piece[n - 1] == '\n') {
			piece.remove_suffix(2);
			++scan.joined_count;
		}
		textio::put_piece(work, piece);
	}

	clear_sections();
	if (scan.joined_count == 0 && scan.qp_marker_count > 0)
		scan.joined_count = -1;
	return scan.joined_count;
}

} // namespace tavlo::passes
