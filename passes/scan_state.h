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

// Boundaries of nested multipart parts, learned from their part headers in
// the body; one beyond this is not learned.
inline constexpr std::size_t nested_max = 63;

// How far a search for a needle may move on after each window, by the last
// two bytes under it; built once for each boundary, which is then searched
// for piece after piece.
struct SkipTable {
	std::uint8_t shift[256] = {};
	std::size_t after_miss = 0; // the move after a window that did not match
};

// A boundary text and the skip table its searches use.
struct BoundaryText {
	std::size_t len = 0;
	char text[boundary_max + 1] = {};
	SkipTable skip;

	[[nodiscard]] std::string_view view() const { return {text, len}; }
};

struct ScanState {
	// Soft line breaks the join pass removed; -1 when it found none but
	// saw a quoted-printable marker. Counts are 64-bit so that no message
	// size can overflow them.
	std::int64_t joined_count = 0;
	std::int64_t qp_marker_count = 0; // join-pass pieces holding the marker
	std::int64_t decoded_count = 0;   // escapes the body pass turned into bytes
	bool multipart_seen = false;      // a header piece held "multipart/"
	bool in_qp_section = false;       // the current piece is quoted-printable
	BoundaryText boundary_text;       // from the message's own header block

	// Learned in the body by the join and decode passes, each on its own.
	std::size_t nested_count = 0;
	BoundaryText nested[nested_max];

	// The part header being read: the body pieces after a boundary line up
	// to the empty line. A multipart one may teach a nested boundary; one
	// that encloses a message is followed by that message's own header.
	bool in_part_header = false;
	bool part_is_multipart = false;
	bool part_encloses_message = false;

	[[nodiscard]] std::string_view boundary() const { return boundary_text.view(); }
};

// One scan state for the passes of a run (one for each thread that runs
// them, see TAVLO_PASS_STATE).
extern TAVLO_PASS_STATE ScanState scan;

inline constexpr std::string_view qp_marker = "quoted-printable";
inline constexpr std::string_view multipart_marker = "multipart/";
inline constexpr std::string_view boundary_key = "boundary=";
inline constexpr std::string_view message_marker = "message/rfc822";

// Position of the first occurrence of needle in piece, or npos. An empty
// needle is found at 0.
[[nodiscard]] std::size_t find_bytes(std::string_view piece, std::string_view needle);

// The same answer as find_bytes, by a search that moves on by up to the
// needle's length at each step, looking only at the last two bytes under
// it. Boundaries are often made of "=", "-" and digits, the bytes that
// fill encoded text, where looking for their first byte would stop at
// nearly every byte. The table must have been built for the needle.
void build_skip_table(std::string_view needle, SkipTable &table);
[[nodiscard]] std::size_t skip_search(std::string_view piece, std::string_view needle, const SkipTable &table);
[[nodiscard]] std::size_t skip_search(std::string_view piece, std::string_view needle);

[[nodiscard]] inline bool contains(std::string_view piece, std::string_view needle)
{
	return find_bytes(piece, needle) != std::string_view::npos;
}

// If the piece holds "boundary=", its value replaces boundary_text: a
// quoted value runs to the closing quote (or the line end), an unquoted one
// to the first ";", blank, TAB, CR or LF.
void capture_boundary(std::string_view piece);

// With multipart_seen set, a piece holding boundary_text or any nested
// boundary is a boundary line; an empty boundary_text is held by every
// piece.
[[nodiscard]] bool is_boundary_line(std::string_view piece);

// Follows the parts of the body, one piece at a time, for the join and
// decode passes: true when the piece is a boundary line by the texts known
// before it, which opens a part header. Any other piece of an open part
// header may make it multipart, then teach a nested boundary, and its
// empty line ends it.
[[nodiscard]] bool follow_body_piece(std::string_view piece);

// Has the stream sift the body's pieces for the texts that can make one
// more than a copy: the marker and, once multipart, every known boundary.
// A piece the stream finds plain against them is no boundary line and
// holds no marker.
void sift_body(textio::InStream &in);

// follow_body_piece and the marker test for a piece of the stream, which
// skip what its sieve has already ruled out; a boundary that the piece
// teaches is sifted for from the next piece on.
[[nodiscard]] bool follow_body_piece(textio::InStream &in, const textio::Piece &piece);
[[nodiscard]] bool holds_marker(const textio::Piece &piece);

// Replaces the first "quoted-printable" in the n-byte piece at p by "7bit",
// in place, and returns the new length.
[[nodiscard]] std::size_t mark_7bit(char *p, std::size_t n);

// Flags off, boundary_text empty and no nested boundary or part header;
// the counts are left alone.
void clear_sections();

// Everything back to the start of a run.
void reset_scan_state();

} // namespace tavlo::passes
