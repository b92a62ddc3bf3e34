#include "passes/passes.h"

#include <algorithm>
#include <cstring>

#include "textio/escape_rule.h"
#include "textio/kernels/escapes.h"

namespace tavlo::passes {

using textio::escape_byte;
using textio::hex_value;

namespace {

// What becomes of a decoded CR by the text from next to end that follows
// its escape. Before a line break (an LF, or the escape of one) it is
// dropped, since the LF already leaves as CR LF; before anything else it
// is kept. Where the text ends first, or ends within what may yet be the
// escape of an LF, the next piece decides.
enum class CrFate { kept, dropped, undecided };

CrFate cr_fate(const char *next, const char *end)
{
	std::ptrdiff_t left = end - next;
	if (left == 0)
		return CrFate::undecided;
	if (next[0] == '\n')
		return CrFate::dropped;
	if (next[0] != '=')
		return CrFate::kept;
	if (left == 1 || (left == 2 && next[1] == '0'))
		return CrFate::undecided;
	return left >= 3 && textio::escape_byte(next) == '\n' ? CrFate::dropped : CrFate::kept;
}

// Copies the text from inptr up to the next "=" or inend to outptr, which
// it moves on; returns where the copy stopped. Between escapes the text is
// mostly a word or two, copied as it is looked at; a longer stretch goes at
// once.
const char *copy_text(const char *inptr, const char *inend, char *&outptr)
{
	const char *near = inptr + std::min<std::ptrdiff_t>(inend - inptr, 16);
	while (inptr < near && *inptr != '=')
		*outptr++ = *inptr++;
	if (inptr < near || inptr == inend || *inptr == '=')
		return inptr;
	const void *eq = std::memchr(inptr, '=', static_cast<std::size_t>(inend - inptr));
	const char *stop = eq != nullptr ? static_cast<const char *>(eq) : inend;
	std::size_t plain = static_cast<std::size_t>(stop - inptr);
	std::memcpy(outptr, inptr, plain);
	outptr += plain;
	return stop;
}

// Decodes the run of escapes from inptr, what most text other than English
// is made of, into outptr, which it moves on, adding to decoded; returns
// where the run stopped. Where a second escape follows the first, the
// kernel takes the run up to an escape of CR, which is decided here, or the
// first "=" that starts no escape; a lone one, as in text that shifts to
// another character set, is quicker decoded here.
const char *decode_escape_run(
	HeldBack &held, const char *inptr, const char *inend, char *&outptr, std::int64_t &decoded)
{
	// An escape needs two bytes after its "=", so none starts from here on.
	const char *escapes_end = inend - std::min<std::ptrdiff_t>(inend - inptr, 2);
	while (inptr < escapes_end && inptr[0] == '=') {
		if (inend - inptr >= 6 && inptr[3] == '=') {
			textio::EscapeRun run =
				textio::decode_escapes(inptr, static_cast<std::size_t>(inend - inptr), outptr);
			inptr += 3 * run.escapes;
			outptr += run.escapes;
			decoded += static_cast<std::int64_t>(run.escapes);
			if (inptr >= escapes_end || inptr[0] != '=')
				break;
		}
		int value = escape_byte(inptr);
		if (value < 0)
			break;
		auto byte = static_cast<char>(value);
		*outptr = byte;
		if (byte != '\r') {
			++outptr;
		} else {
			CrFate fate = cr_fate(inptr + 3, inend);
			if (fate == CrFate::kept)
				++outptr;
			held.cr = fate == CrFate::undecided;
		}
		inptr += 3;
		++decoded;
	}
	return inptr;
}

// Decodes [inptr, inend) into outptr and returns the new end of the output;
// decoding never makes text longer. An escape is "=" and two hex digits of
// a value other than zero; any other "=" is text, and scanning goes on
// right after it.
char *decode_run(PassState &state, const char *inptr, const char *inend, char *outptr)
{
	std::int64_t decoded = 0;
	while (inptr < inend) {
		inptr = decode_escape_run(state.msg.held, inptr, inend, outptr, decoded);
		if (inptr == inend)
			break;
		if (*inptr != '=') {
			inptr = copy_text(inptr, inend, outptr);
			continue;
		}
		// A "=" that starts no escape here: text, unless the piece ends
		// before its digits do.
		std::size_t left = static_cast<std::size_t>(inend - inptr);
		if (left >= 3 || (left == 2 && hex_value(inptr[1]) < 0)) {
			*outptr++ = '=';
			++inptr;
			continue;
		}
		std::memcpy(state.msg.held.bytes, inptr, left);
		state.msg.held.len = left;
		break;
	}
	state.scan.msg.decoded_count += decoded;
	return outptr;
}

// A CR held back from the piece before is settled by the text that
// follows it, or stays held back.
void settle_cr(HeldBack &held, textio::OutStream &out, const char *inptr, const char *inend)
{
	if (!held.cr)
		return;
	CrFate fate = cr_fate(inptr, inend);
	if (fate == CrFate::kept)
		textio::put_text(out, "\r");
	held.cr = fate == CrFate::undecided;
}

// Decodes a piece straight into the output; a held-back escape from the
// piece before goes in front of it in a buffer of its own.
void decode_piece(PassState &state, textio::OutStream &out, std::string_view piece)
{
	HeldBack &held = state.msg.held;
	const char *inptr = piece.data();
	const char *inend = inptr + piece.size();
	if (held.len > 0) {
		std::memcpy(state.resumed, held.bytes, held.len);
		std::memcpy(state.resumed + held.len, piece.data(), piece.size());
		inptr = state.resumed;
		inend = state.resumed + held.len + piece.size();
		held.len = 0;
	}
	settle_cr(held, out, inptr, inend);
	char *start = textio::reserve(out, static_cast<std::size_t>(inend - inptr));
	char *outend = decode_run(state, inptr, inend, start);
	textio::commit(out, static_cast<std::size_t>(outend - start));
}

// Whole lines of a section, each one plain piece, decoded at once: an
// escape never reaches past a line end, so the lines decode as their
// pieces would one by one, and none leaves an escape held back.
void decode_lines(PassState &state, textio::OutStream &out, std::string_view lines)
{
	if (lines.empty())
		return;
	settle_cr(state.msg.held, out, lines.data(), lines.data() + lines.size());
	char *start = textio::reserve(out, lines.size());
	char *end = decode_run(state, lines.data(), lines.data() + lines.size(), start);
	textio::commit(out, static_cast<std::size_t>(end - start));
}

// Before a piece that is not decoded, or the end: a held-back CR ends no
// line and is kept, and a held-back escape that no digit will follow is
// text after all.
void release_held(HeldBack &held, textio::OutStream &out)
{
	if (held.cr)
		textio::put_text(out, "\r");
	held.cr = false;
	if (held.len > 0)
		textio::put_text(out, std::string_view(held.bytes, held.len));
	held.len = 0;
}

} // namespace

void decode_body(PassState &state, textio::InStream &work, textio::OutStream &out)
{
	ScanState &scan = state.scan;
	state.msg.held = HeldBack{};
	sift_body(scan, state.msg.body_sieve, work);
	while (!out.msg.failed) {
		// Outside a part header, a piece with no boundary is copied as it
		// is, or in a section decoded; whole lines of them go at once,
		// once no escape is held back.
		if (!scan.msg.in_part_header) {
			if (!scan.msg.in_qp_section)
				textio::put_text(out, textio::take_plain_lines(work));
			else if (state.msg.held.len == 0)
				decode_lines(state, out, textio::take_plain_pieces(work));
		}
		textio::Piece next = textio::next_piece(work);
		std::string_view piece = next.text;
		if (piece.empty())
			break;
		BodyPiece kind = follow_body_piece(scan, state.msg.body_sieve, work, next);
		if (kind == BodyPiece::text && scan.msg.in_qp_section) {
			decode_piece(state, out, piece);
			continue;
		}
		release_held(state.msg.held, out);
		if (kind == BodyPiece::boundary_line)
			scan.msg.in_qp_section = false;
		if (kind == BodyPiece::qp_marker) {
			// Opens the section for the part's text after its header.
			scan.msg.in_qp_section = true;
			std::memcpy(state.line_buf, piece.data(), piece.size());
			piece = std::string_view(state.line_buf, mark_7bit(state.line_buf, piece.size()));
		}
		textio::put_piece(out, piece);
	}
	textio::use_sieve(work, nullptr);
	release_held(state.msg.held, out);
}

} // namespace tavlo::passes
