// Five escapes fill 15 of a vector's 16 bytes: each step checks the shape
// ("=", digit, digit) and the value of all five at once and keeps those
// before the first that fails.
#include "textio/kernels/escapes.h"

#include "textio/escape_rule.h"

#include <cstdint>

#if defined(TAVLO_X86_KERNELS)
#include <emmintrin.h>

namespace tavlo::textio {

namespace {

// Bits 0, 3, 6, 9 and 12: where each escape of a vector starts.
constexpr unsigned escape_starts = 0x1249u;

} // namespace

EscapeRun decode_escapes_sse2(const char *p, std::size_t n, char *out)
{
	// Which bytes of a step must be "=" (every third one, from the first),
	// and which hex digits; the 16th byte belongs to the next step.
	const __m128i eq_at = _mm_setr_epi8(-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, 0);
	const __m128i eq = _mm_set1_epi8(escape_mark);
	const __m128i below_digits = _mm_set1_epi8('0' - 1);
	const __m128i above_digits = _mm_set1_epi8('9' + 1);
	const __m128i lower = _mm_set1_epi8(0x20);
	const __m128i below_letters = _mm_set1_epi8('a' - 1);
	const __m128i above_letters = _mm_set1_epi8('f' + 1);
	const __m128i nine = _mm_set1_epi8(9);
	const __m128i low_nibble = _mm_set1_epi8(0x0f);
	const __m128i cr = _mm_set1_epi8('\r');
	std::size_t k = 0;
	std::size_t i = 0;
	for (; i + 16 <= n; i += 15) {
		__m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
		// Signed compares: bytes from 0x80 on are below both ranges. A digit's
		// value is its low four bits; a letter's, either case, those and 9.
		__m128i is_digit = _mm_and_si128(_mm_cmpgt_epi8(v, below_digits), _mm_cmpgt_epi8(above_digits, v));
		__m128i l = _mm_or_si128(v, lower);
		__m128i is_letter = _mm_and_si128(_mm_cmpgt_epi8(l, below_letters), _mm_cmpgt_epi8(above_letters, l));
		__m128i nibble = _mm_and_si128(v, low_nibble);
		__m128i value = _mm_and_si128(_mm_or_si128(_mm_and_si128(is_digit, nibble),
						      _mm_andnot_si128(is_digit, _mm_adds_epu8(nibble, nine))),
			low_nibble);
		__m128i fits = _mm_or_si128(_mm_and_si128(eq_at, _mm_cmpeq_epi8(v, eq)),
			_mm_andnot_si128(eq_at, _mm_or_si128(is_digit, is_letter)));
		// Each escape's byte, at its first digit: that digit's value times
		// 16 plus the next one's.
		__m128i byte = _mm_or_si128(_mm_slli_epi16(value, 4), _mm_srli_si128(value, 1));
		auto shape = static_cast<unsigned>(_mm_movemask_epi8(fits));
		auto refused = static_cast<unsigned>(_mm_movemask_epi8(
			_mm_or_si128(_mm_cmpeq_epi8(byte, _mm_setzero_si128()), _mm_cmpeq_epi8(byte, cr))));
		unsigned good = shape & (shape >> 1) & (shape >> 2) & ~(refused >> 1) & escape_starts;
		// The first escape that fails; 15 when none does.
		auto first_bad = static_cast<unsigned>(__builtin_ctz((~good & escape_starts) | (1u << 15)));
		std::uint8_t bytes[16];
		_mm_storeu_si128(reinterpret_cast<__m128i *>(bytes), byte);
		for (unsigned e = 0; e < first_bad; e += 3)
			out[k++] = static_cast<char>(bytes[e + 1]);
		if (first_bad < 15)
			return {k};
	}
	EscapeRun rest = decode_escapes_scalar(p + i, n - i, out + k);
	return {k + rest.escapes};
}

} // namespace tavlo::textio
#endif
