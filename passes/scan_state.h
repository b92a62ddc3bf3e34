// The scan state shared by the three passes, and the marker rules that
// recognise the parts of a message by plain, case-sensitive substring tests
// on one piece at a time. Nothing here parses MIME.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "textio/textio.h"

namespace tavlo::passes {

// A boundary longer than this keeps its first boundary_max bytes.
inline constexpr std::size_t boundary_max = 131;

struct ScanState {
	// Soft line breaks the join pass removed; -1 when it found none but
	// saw a quoted-printable marker. Counts are 64-bit so that no message
	// size can overflow them.
	std::int64_t joined_count = 0;
	std::int64_t qp_marker_count = 0; // join-pass pieces holding the marker
	std::int64_t decoded_count = 0;   // escapes the body pass turned into bytes
	bool multipart_seen = false;      // a header piece held "multipart/"
	bool in_qp_section = false;       // the current piece is quoted-printable
	std::size_t boundary_len = 0;
	char boundary_text[boundary_max + 1] = {};

	[[nodiscard]] std::string_view boundary() const { return {boundary_text, boundary_len}; }
};

// One scan state for the whole run.
extern ScanState scan;

inline constexpr std::string_view qp_marker = "quoted-printable";
inline constexpr std::string_view multipart_marker = "multipart/";
inline constexpr std::string_view boundary_key = "boundary=";

// Position of the first occurrence of needle in piece, or npos. An empty
// needle is found at 0.
[[nodiscard]] std::size_t find_bytes(std::string_view piece, std::string_view needle);

// The same answer as find_bytes, by a search that moves on by up to the
// needle's length at each step, looking only at the last two bytes under
// it. Boundaries are often made of "=", "-" and digits, the bytes that
// fill encoded text, where looking for their first byte would stop at
// nearly every byte.
[[nodiscard]] std::size_t skip_search(std::string_view piece, std::string_view needle);

[[nodiscard]] inline bool contains(std::string_view piece, std::string_view needle)
{
	return find_bytes(piece, needle) != std::string_view::npos;
}

// If the piece holds "boundary=", its value replaces boundary_text: a
// quoted value runs to the closing quote (or the line end), an unquoted one
// to the first ";", blank, TAB, CR or LF.
void capture_boundary(std::string_view piece);

// With multipart_seen set, a piece holding boundary_text is a boundary
// line; an empty boundary_text is held by every piece.
[[nodiscard]] bool is_boundary_line(std::string_view piece);

// Replaces the first "quoted-printable" in the n-byte piece at p by "7bit",
// in place, and returns the new length.
[[nodiscard]] std::size_t mark_7bit(char *p, std::size_t n);

// Flags off and boundary_text empty; the counts are left alone.
void clear_sections();

// Everything back to the start of a run.
void reset_scan_state();

} // namespace tavlo::passes
