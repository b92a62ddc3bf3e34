// The AVX2 kernel: the SSE2 one with two steps side by side, the second
// one's 15 bytes loaded into the upper lane, and the kept bytes gathered
// with a shuffle. Built for AVX2 in this function only and called only
// where the processor has it; a leaf with unaligned loads and stores and
// no vector on the stack, since 32-bit Windows keeps the stack aligned to
// 4 bytes only.
#include "textio/kernels/escapes.h"

#include "textio/escape_rule.h"

#if defined(TAVLO_X86_KERNELS)
#include <immintrin.h>

namespace tavlo::textio {

__attribute__((target("avx2"))) EscapeRun decode_escapes_avx2(const char *p, std::size_t n, char *out)
{
	const __m256i eq_at = _mm256_setr_epi8(-1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, 0, -1, 0, 0, -1, 0, 0,
		-1, 0, 0, -1, 0, 0, -1, 0, 0, 0);
	// Each lane's five bytes, from the first digit of each escape, to the
	// front of the lane.
	const __m256i gather = _mm256_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7,
		10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
	const __m256i eq = _mm256_set1_epi8(escape_mark);
	const __m256i below_digits = _mm256_set1_epi8('0' - 1);
	const __m256i above_digits = _mm256_set1_epi8('9' + 1);
	const __m256i lower = _mm256_set1_epi8(0x20);
	const __m256i below_letters = _mm256_set1_epi8('a' - 1);
	const __m256i above_letters = _mm256_set1_epi8('f' + 1);
	const __m256i nine = _mm256_set1_epi8(9);
	const __m256i low_nibble = _mm256_set1_epi8(0x0f);
	const __m256i cr = _mm256_set1_epi8('\r');
	// Bits 0, 3, .., 12 of each lane: where its escapes start.
	constexpr unsigned lane_starts = 0x1249u;
	constexpr unsigned starts = lane_starts | lane_starts << 15;
	std::size_t k = 0;
	std::size_t i = 0;
	for (; i + 31 <= n; i += 30) {
		__m256i v = _mm256_inserti128_si256(
			_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i))),
			_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + 15)), 1);
		__m256i is_digit =
			_mm256_and_si256(_mm256_cmpgt_epi8(v, below_digits), _mm256_cmpgt_epi8(above_digits, v));
		__m256i l = _mm256_or_si256(v, lower);
		__m256i is_letter =
			_mm256_and_si256(_mm256_cmpgt_epi8(l, below_letters), _mm256_cmpgt_epi8(above_letters, l));
		__m256i nibble = _mm256_and_si256(v, low_nibble);
		__m256i value = _mm256_and_si256(
			_mm256_blendv_epi8(_mm256_adds_epu8(nibble, nine), nibble, is_digit), low_nibble);
		__m256i fits =
			_mm256_blendv_epi8(_mm256_or_si256(is_digit, is_letter), _mm256_cmpeq_epi8(v, eq), eq_at);
		__m256i byte = _mm256_or_si256(_mm256_slli_epi16(value, 4), _mm256_srli_si256(value, 1));
		auto shape = static_cast<unsigned>(_mm256_movemask_epi8(fits));
		auto refused = static_cast<unsigned>(_mm256_movemask_epi8(
			_mm256_or_si256(_mm256_cmpeq_epi8(byte, _mm256_setzero_si256()), _mm256_cmpeq_epi8(byte, cr))));
		unsigned good = shape & (shape >> 1) & (shape >> 2) & ~(refused >> 1);
		// The upper lane's escapes start at bits 16, 19, ..: moved down one
		// to follow the lower lane's at 15, 18, .., the first that fails
		// is a third of the way to the first failing bit.
		good = (good & lane_starts) | ((good >> 16 & lane_starts) << 15);
		auto first_bad = static_cast<unsigned>(__builtin_ctz((~good & starts) | (1u << 30))) / 3;
		__m256i kept = _mm256_shuffle_epi8(byte, gather);
		// Five bytes from each lane; the upper lane's store covers the
		// lower's unused bytes. Both stores lie within the 30 bytes that
		// the output has room for.
		_mm_storeu_si128(reinterpret_cast<__m128i *>(out + k), _mm256_castsi256_si128(kept));
		_mm_storeu_si128(reinterpret_cast<__m128i *>(out + k + 5), _mm256_extracti128_si256(kept, 1));
		k += first_bad;
		if (first_bad < 10)
			return {k};
	}
	EscapeRun rest = decode_escapes_scalar(p + i, n - i, out + k);
	return {k + rest.escapes};
}

} // namespace tavlo::textio
#endif
