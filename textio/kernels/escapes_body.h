// The escape kernel (escapes.h), written once over a vector type V of
// vectors.h. Five escapes fill 15 of a lane's 16 bytes: each step loads
// one stretch of 15 bytes into each lane, checks the shape ("=", digit,
// digit) and the value of all its escapes at once and keeps those before
// the first that fails. Included by the SSE2 and the AVX2 file, each
// instantiating it at its own width.
#pragma once

#include <cstddef>

#include "textio/escape_rule.h"
#include "textio/kernels/escapes.h"
#include "textio/kernels/vectors.h"

#if defined(TAVLO_X86_KERNELS)
namespace tavlo::textio {
namespace {

template <class V> EscapeRun decode_escapes_body(const char *p, std::size_t n, char *out)
{
	using Vec = typename V::Vec;
	constexpr std::size_t lane_bytes = 5 * escape_len;
	constexpr std::size_t step = V::lanes * lane_bytes;
	constexpr std::size_t step_escapes = V::lanes * 5;
	// Which bytes of a lane must be "=" (every third one, from the first),
	// and which hex digits; the 16th byte is the next lane's or step's.
	const Vec eq_at = V::each_lane(_mm_setr_epi8(-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, 0));
	const Vec eq = V::splat(escape_mark);
	const Vec below_digits = V::splat('0' - 1);
	const Vec above_digits = V::splat('9' + 1);
	const Vec lower = V::splat(0x20);
	const Vec below_letters = V::splat('a' - 1);
	const Vec above_letters = V::splat('f' + 1);
	const Vec nine = V::splat(9);
	const Vec low_nibble = V::splat(0x0f);
	const Vec cr = V::splat('\r');
	// Bits 0, 3, .., 12 of each lane's 15: where its escapes start; all of
	// them once the lanes' bits follow one another (below).
	constexpr unsigned lane_starts = 0x1249u;
	constexpr unsigned starts = V::lanes == 1 ? lane_starts : lane_starts | lane_starts << lane_bytes;
	std::size_t k = 0;
	std::size_t i = 0;
	// The last lane's load reaches one byte past the step, and the
	// output's room of n bytes holds the kept bytes' store.
	static_assert(V::thirds_reach <= step + 1);
	for (; i + step + 1 <= n; i += step) {
		Vec v = V::load_lanes(p + i, lane_bytes);
		// Signed compares: bytes from 0x80 on are below both ranges. A
		// digit's value is its low four bits; a letter's, either case,
		// those and 9.
		Vec is_digit = V::and_(V::gt(v, below_digits), V::gt(above_digits, v));
		Vec l = V::or_(v, lower);
		Vec is_letter = V::and_(V::gt(l, below_letters), V::gt(above_letters, l));
		Vec nibble = V::and_(v, low_nibble);
		Vec value = V::and_(V::select(is_digit, nibble, V::adds_u8(nibble, nine)), low_nibble);
		Vec fits = V::select(eq_at, V::eq(v, eq), V::or_(is_digit, is_letter));
		// Each escape's byte, at its first digit: that digit's value times
		// 16 plus the next one's.
		Vec byte = V::or_(V::shift_left_4_each_16_bits(value), V::next_byte(value));
		unsigned shape = V::mask(fits);
		unsigned refused = V::mask(V::or_(V::eq(byte, V::zero()), V::eq(byte, cr)));
		unsigned good = shape & (shape >> 1) & (shape >> 2) & ~(refused >> 1);
		// The upper lane's escapes start at bits 16, 19, ..: moved down one
		// to follow the lower lane's at 15, 18, .., escape e's bit is 3e.
		if constexpr (V::lanes == 2)
			good = (good & lane_starts) | ((good >> 16 & lane_starts) << lane_bytes);
		else
			good &= lane_starts;
		V::store_thirds(out + k, byte);
		if (good == starts) {
			k += step_escapes;
			continue;
		}
		// Counted one escape at a time: the caller's next step waits on
		// the count, which a predicted branch gives sooner than a chain
		// of bit operations on the step's vectors would.
		while ((good & 1u) != 0) {
			++k;
			good >>= escape_len;
		}
		return {k};
	}
	EscapeRun rest = decode_escapes_scalar(p + i, n - i, out + k);
	return {k + rest.escapes};
}

} // namespace
} // namespace tavlo::textio
#endif
