#include "passes/passes.h"

#include <cstring>

namespace tavlo::passes {

void rewrite_header(PassState &state, textio::InStream &work, textio::OutStream &out)
{
	ScanState &scan = state.scan;
	char *line_buf = state.line_buf;
	// Only the first Content-Type piece naming a multipart type is
	// rewritten: a later one is a parameter, such as a related message's
	// root type, and cutting it would leave its quote open over the
	// boundary.
	bool type_rewritten = false;
	std::size_t n;
	while (!out.msg.failed && (n = textio::read_piece(work, line_buf)) != 0) {
		std::string_view piece(line_buf, n);
		if (line_buf[0] == '\n') {
			textio::put_text(out, piece);
			start_body(scan);
			break;
		}
		Field field = follow_top_header(scan, piece);
		std::size_t at =
			field == Field::content_type ? find_nocase(piece, multipart_marker) : std::string_view::npos;
		if (at != std::string_view::npos && !type_rewritten) {
			type_rewritten = true;
			// Whatever subtype followed, the line now ends the field.
			std::size_t word_end = at + multipart_marker.size() - 1;
			textio::put_text(out, piece.substr(0, word_end));
			textio::put_text(out, "/alternative;\n");
			// The boundary parameter moves to a continuation line of its
			// own; the other parameters of the line are dropped.
			std::string_view rest = piece.substr(word_end + 1);
			std::size_t key = find_nocase(rest, boundary_key);
			if (key != std::string_view::npos) {
				rest.remove_prefix(key);
				std::memmove(line_buf + 1, rest.data(), rest.size());
				line_buf[0] = '\t';
				n = rest.size() + 1;
			} else {
				n = 0;
			}
			line_buf[n] = '\0';
			piece = std::string_view(line_buf, n);
		}
		if (field == Field::content_type)
			capture_boundary(scan, piece);
		if (is_qp_marker(field, piece)) {
			scan.msg.in_qp_section = true;
			n = mark_7bit(line_buf, n);
			piece = std::string_view(line_buf, n);
		}
		textio::put_text(out, piece);
	}
}

} // namespace tavlo::passes
