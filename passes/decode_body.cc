#include "passes/passes.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tavlo::passes {

using textio::line_buf;
using textio::piece_max;

namespace {

// Value of a hex digit, either case; -1 for every other byte.
constexpr std::array<std::int8_t, 256> hex_digit_value = [] {
	std::array<std::int8_t, 256> t{};
	for (auto &v : t)
		v = -1;
	for (int c = 0; c < 10; ++c)
		t['0' + c] = static_cast<std::int8_t>(c);
	for (int c = 0; c < 6; ++c) {
		t['A' + c] = static_cast<std::int8_t>(10 + c);
		t['a' + c] = static_cast<std::int8_t>(10 + c);
	}
	return t;
}();

int hex_value(char c) { return hex_digit_value[static_cast<unsigned char>(c)]; }

// True when the three bytes from p, all before end, are the escape of an
// LF.
bool escaped_lf_follows(const char *p, const char *end)
{
	return end - p >= 3 && p[0] == '=' && p[1] == '0' && (p[2] == 'A' || p[2] == 'a');
}

// An escape that a piece cut left unfinished: "=" or "=" and one digit,
// held back until the next piece of the same line says what it is.
struct Carry {
	char bytes[2];
	std::size_t len = 0;
};

Carry carry;

// Room for a held-back escape in front of a whole piece.
char resumed[piece_max + sizeof carry.bytes];

// Decodes [inptr, inend) into outptr and returns the new end of the output.
// Decoding never makes text longer, so outptr may be inptr itself. An
// escape is "=" and two hex digits of a value other than zero; any other
// "=" is text, and scanning goes on right after it.
char *decode_run(const char *inptr, const char *inend, char *outptr)
{
	// An escape needs two bytes after its "=", so none starts from here on.
	const char *escapes_end = inend - std::min<std::ptrdiff_t>(inend - inptr, 2);
	while (inptr < inend) {
		// A run of escapes, what most text other than English is made of.
		const char *run = inptr;
		while (inptr < escapes_end && inptr[0] == '=') {
			int hi = hex_value(inptr[1]);
			int lo = hex_value(inptr[2]);
			// Both are digits (neither is -1) and not both zero.
			if ((hi | lo) <= 0)
				break;
			char byte = static_cast<char>(hi * 16 + lo);
			// An encoded CR LF: the LF already leaves as CR LF, so the CR
			// is not written, or the line would end in CR CR LF.
			if (byte != '\r' || !escaped_lf_follows(inptr + 3, inend))
				*outptr++ = byte;
			inptr += 3;
		}
		scan.decoded_count += (inptr - run) / 3;
		if (inptr == inend)
			break;
		if (*inptr != '=') {
			const void *eq = std::memchr(inptr, '=', static_cast<std::size_t>(inend - inptr));
			const char *stop = eq != nullptr ? static_cast<const char *>(eq) : inend;
			std::size_t plain = static_cast<std::size_t>(stop - inptr);
			if (outptr != inptr)
				std::memmove(outptr, inptr, plain);
			outptr += plain;
			inptr = stop;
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
		std::memcpy(carry.bytes, inptr, left);
		carry.len = left;
		break;
	}
	return outptr;
}

// Decodes the n-byte piece in line_buf in place and writes it out; only a
// held-back escape from the piece before needs a second buffer.
void decode_piece(textio::OutStream &out, std::size_t n)
{
	char *start = line_buf;
	const char *inptr = line_buf;
	const char *inend = line_buf + n;
	if (carry.len > 0) {
		std::memcpy(resumed, carry.bytes, carry.len);
		std::memcpy(resumed + carry.len, line_buf, n);
		start = resumed;
		inptr = resumed;
		inend = resumed + carry.len + n;
		carry.len = 0;
	}
	std::int64_t before = scan.decoded_count;
	char *outend = decode_run(inptr, inend, start);
	std::string_view text(start, static_cast<std::size_t>(outend - start));
	// Only a decoded byte can be an LF before the piece's end.
	if (scan.decoded_count == before)
		textio::put_piece(out, text);
	else
		textio::put_text(out, text);
}

// A held-back escape that no digit will follow is text after all.
void release_carry(textio::OutStream &out)
{
	if (carry.len > 0)
		textio::put_text(out, std::string_view(carry.bytes, carry.len));
	carry.len = 0;
}

} // namespace

void decode_body(textio::InStream &work, textio::OutStream &out)
{
	carry.len = 0;
	std::size_t n;
	while (!out.failed && (n = textio::read_piece(work)) != 0) {
		std::string_view piece(line_buf, n);
		if (follow_body_piece(piece)) {
			release_carry(out);
			textio::put_piece(out, piece);
			scan.in_qp_section = false;
		} else if (contains(piece, qp_marker)) {
			release_carry(out);
			scan.in_qp_section = true;
			n = mark_7bit(line_buf, n);
			textio::put_piece(out, std::string_view(line_buf, n));
		} else if (!scan.in_qp_section) {
			textio::put_piece(out, piece);
		} else {
			decode_piece(out, n);
		}
	}
	release_carry(out);
}

} // namespace tavlo::passes
