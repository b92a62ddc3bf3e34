#include "passes/passes.h"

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

// An escape that a piece cut left unfinished: "=" or "=" and one digit,
// held back until the next piece of the same line says what it is.
struct Carry {
	char bytes[2];
	std::size_t len = 0;
};

Carry carry;

// Room for a held-back escape in front of a whole piece. Decoding never
// makes text longer, so the same size holds the decoded bytes.
constexpr std::size_t decode_buf_size = piece_max + sizeof carry.bytes;
char resumed[decode_buf_size];
char decoded[decode_buf_size];

// Decodes [inptr, inend) into outptr and returns the new end of the output.
// An escape is "=" and two hex digits of a value other than zero; any other
// "=" is text, and scanning goes on right after it.
char *decode_run(const char *inptr, const char *inend, char *outptr)
{
	while (inptr < inend) {
		const char *eq = *inptr == '='
			? inptr
			: static_cast<const char *>(std::memchr(inptr, '=', static_cast<std::size_t>(inend - inptr)));
		if (eq == nullptr)
			eq = inend;
		std::size_t plain = static_cast<std::size_t>(eq - inptr);
		std::memcpy(outptr, inptr, plain);
		outptr += plain;
		if (eq == inend)
			break;
		std::size_t left = static_cast<std::size_t>(inend - eq);
		if (left >= 3) {
			int hi = hex_value(eq[1]);
			int lo = hex_value(eq[2]);
			if (hi >= 0 && lo >= 0 && (hi | lo) != 0) {
				*outptr++ = static_cast<char>(hi * 16 + lo);
				++scan.decoded_count;
				inptr = eq + 3;
			} else {
				*outptr++ = '=';
				inptr = eq + 1;
			}
			continue;
		}
		if (left == 2 && hex_value(eq[1]) < 0) {
			*outptr++ = '=';
			inptr = eq + 1;
			continue;
		}
		std::memcpy(carry.bytes, eq, left);
		carry.len = left;
		break;
	}
	return outptr;
}

void decode_piece(textio::OutStream &out, std::size_t n)
{
	const char *inptr = line_buf;
	const char *inend = line_buf + n;
	if (carry.len > 0) {
		std::memcpy(resumed, carry.bytes, carry.len);
		std::memcpy(resumed + carry.len, line_buf, n);
		inptr = resumed;
		inend = resumed + carry.len + n;
		carry.len = 0;
	}
	char *outend = decode_run(inptr, inend, decoded);
	textio::put_text(out, std::string_view(decoded, static_cast<std::size_t>(outend - decoded)));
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
		if (is_boundary_line(piece)) {
			release_carry(out);
			textio::put_text(out, piece);
			scan.in_qp_section = false;
		} else if (contains(piece, qp_marker)) {
			release_carry(out);
			scan.in_qp_section = true;
			n = mark_7bit(line_buf, n);
			textio::put_text(out, std::string_view(line_buf, n));
		} else if (!scan.in_qp_section) {
			textio::put_text(out, piece);
		} else {
			decode_piece(out, n);
		}
	}
	release_carry(out);
}

} // namespace tavlo::passes
