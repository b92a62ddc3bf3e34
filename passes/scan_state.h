// The scan state shared by the three passes, and the marker rules that
// recognise the parts of a message one piece at a time. A marker counts
// only in the header field MIME puts it in: the pieces of a header block
// are told apart by field, and inside the piece of the right field the
// test is a plain substring test (substring_search.h). Nothing else of
// MIME is parsed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "passes/substring_search.h"
#include "textio/textio.h"

namespace tavlo::passes {

// A boundary longer than this keeps its first boundary_max bytes.
inline constexpr std::size_t boundary_max = 131;

// Boundaries of nested multipart parts, learned from their part headers in
// the body; one beyond this is not learned.
inline constexpr std::size_t nested_max = 63;

// A boundary text and the skip table its searches use.
struct BoundaryText {
	std::size_t len = 0;
	char text[boundary_max + 1] = {};
	SkipTable skip;

	[[nodiscard]] std::string_view view() const { return {text, len}; }
};

// The header fields whose pieces hold markers; every other field is
// `other`, and a piece of a header block before any field, or on a line
// that is no field, belongs to `none`.
enum class Field : std::uint8_t { none, content_type, transfer_encoding, other };

// How far a header block has been read: the field of the last piece, and
// whether the next piece starts a line (the last one ended in LF).
struct FieldCursor {
	Field field = Field::none;
	bool line_start = true;
};

// What a piece of the body is to the passes. Part-header pieces are
// written as they stand, a marker among them relabelled; only text is
// joined and decoded.
enum class BodyPiece : std::uint8_t { text, boundary_line, part_header, qp_marker };

// What the passes learn of one message, value-initialised for each.
struct MessageScan {
	// Soft line breaks the join pass removed; -1 when it found none but
	// saw a quoted-printable marker. Counts are 64-bit so that no message
	// size can overflow them.
	std::int64_t joined_count = 0;
	std::int64_t qp_marker_count = 0; // join-pass pieces holding the marker
	std::int64_t decoded_count = 0;   // escapes the body pass turned into bytes
	bool multipart_seen = false;      // a top-level Content-Type named a multipart type
	bool in_qp_section = false;       // the current text piece is quoted-printable
	bool encloses_message = false;    // a top-level Content-Type named message/rfc822
	BoundaryText boundary_text;       // from the message's own header block

	// The header block being read: the top-level header, or a part header.
	FieldCursor fields;

	// The part header being read: the body pieces after a boundary line up
	// to its empty piece or a line of text. A multipart one may teach a
	// nested boundary; one that encloses a message is followed by that
	// message's own header.
	bool in_part_header = false;
	bool part_first_piece = false; // the next piece is the part header's first
	bool part_is_multipart = false;
	bool part_encloses_message = false;
};

struct ScanState {
	MessageScan msg;

	// Learned in the body by the join and decode passes, each on its own.
	// Outside msg, and forgotten by their count alone, so that readying the
	// state for a message does not clear all 63.
	std::size_t nested_count = 0;
	BoundaryText nested[nested_max];

	[[nodiscard]] std::string_view boundary() const { return msg.boundary_text.view(); }
};

inline constexpr std::string_view qp_marker = "quoted-printable";
inline constexpr std::string_view multipart_marker = "multipart/";
inline constexpr std::string_view boundary_key = "boundary=";
inline constexpr std::string_view message_marker = "message/rfc822";

// The field a piece of a header block belongs to, the cursor moved past
// it. A piece that does not start a line, or starts one with SP or TAB,
// goes on with the field before it; one that starts a line with a name
// (bytes 0x21-0x7E other than ":", then SP or TAB, then ":") starts that
// field; any other, `text` set, belongs to none. The empty piece is not
// given here: it ends the block.
struct FieldPiece {
	Field field;
	bool text; // starts a line that is no field
};
[[nodiscard]] FieldPiece follow_field(FieldCursor &cursor, std::string_view piece);

// A quoted-printable marker: a piece of a Content-Transfer-Encoding field
// holding "quoted-printable", in exactly these letters.
[[nodiscard]] bool is_qp_marker(Field field, std::string_view piece);

// A piece of the top-level header, other than its empty piece: the field
// it belongs to. A Content-Type piece naming a multipart type, in any case,
// sets multipart_seen, and one naming message/rfc822 encloses_message.
[[nodiscard]] Field follow_top_header(ScanState &scan, std::string_view piece);

// After the top-level header's empty piece. A message that encloses
// another, and is not multipart, begins its body with that message's
// header.
void start_body(ScanState &scan);

// If the piece holds "boundary=" (any case), its value replaces
// boundary_text: a quoted value runs to the closing quote (or the line
// end), an unquoted one to the first ";", blank, TAB, CR or LF. Given the
// pieces of a Content-Type field only.
void capture_boundary(ScanState &scan, std::string_view piece);

// A piece holding any nested boundary, or, with multipart_seen set, one
// holding boundary_text, is a boundary line; an empty boundary_text is
// held by every piece. The boundaries compare in their own letter case.
[[nodiscard]] bool is_boundary_line(const ScanState &scan, std::string_view piece);

// Follows the parts of the body, one piece at a time, for the join and
// decode passes. A boundary line by the texts known before the piece opens
// a part header. Each piece of an open part header is told by its field:
// a Content-Type piece may make the part multipart, then teach a nested
// boundary, or say the part encloses a message. The part header ends at
// its empty piece, or at a line of text, which is the part's first text;
// a first line "From " (a mailbox separator before an enclosed message)
// stays in the header.
[[nodiscard]] BodyPiece follow_body_piece(ScanState &scan, std::string_view piece);

// The texts the body's pieces are sifted for, kept with the scan state that
// names them, and how many nested boundaries were known when it was made.
struct BodySieve {
	textio::Sieve sieve;
	std::size_t nested = 0;
};

// Has the stream sift the body's pieces for every known boundary, the
// only texts that can make a piece outside a part header more than text.
void sift_body(const ScanState &scan, BodySieve &sieve, textio::InStream &in);

// follow_body_piece for a piece of the stream, which skips what its sieve
// has already ruled out; a boundary that the piece teaches is sifted for
// from the next piece on.
[[nodiscard]] BodyPiece follow_body_piece(
	ScanState &scan, BodySieve &sieve, textio::InStream &in, const textio::Piece &piece);

// Replaces the first "quoted-printable" in the n-byte piece at p by "7bit",
// in place, and returns the new length.
[[nodiscard]] std::size_t mark_7bit(char *p, std::size_t n);

// Flags off, boundary_text empty and no nested boundary or part header;
// the counts are left alone.
void clear_sections(ScanState &scan);

// Everything back to the start of a conversion: msg cleared as a whole,
// the nested boundaries beyond their count left as they are, so that a
// reused state costs no clearing of them.
void reset(ScanState &scan);

} // namespace tavlo::passes
