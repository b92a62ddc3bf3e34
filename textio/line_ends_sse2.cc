// Line ends are a byte in dozens: most 16-byte stretches hold none and are
// copied whole; one that holds some goes byte by byte.
#include "textio/line_ends.h"

#if defined(__SSE2__)
#include <emmintrin.h>

namespace tavlo::textio {

std::size_t drop_cr_sse2(char *p, std::size_t n)
{
	const __m128i cr = _mm_set1_epi8('\r');
	char *out = p;
	std::size_t i = 0;
	for (; i + 16 <= n; i += 16) {
		// Loaded before anything is stored: out never passes p + i.
		__m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
		if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr)) == 0) {
			_mm_storeu_si128(reinterpret_cast<__m128i *>(out), v);
			out += 16;
			continue;
		}
		for (std::size_t j = i; j < i + 16; ++j)
			if (p[j] != '\r')
				*out++ = p[j];
	}
	for (; i < n; ++i)
		if (p[i] != '\r')
			*out++ = p[i];
	return static_cast<std::size_t>(out - p);
}

std::size_t widen_lf_sse2(const char *p, std::size_t n, char *out)
{
	const __m128i lf = _mm_set1_epi8('\n');
	char *start = out;
	std::size_t i = 0;
	for (; i + 16 <= n; i += 16) {
		__m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
		if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)) == 0) {
			_mm_storeu_si128(reinterpret_cast<__m128i *>(out), v);
			out += 16;
			continue;
		}
		for (std::size_t j = i; j < i + 16; ++j) {
			if (p[j] == '\n')
				*out++ = '\r';
			*out++ = p[j];
		}
	}
	return static_cast<std::size_t>(out - start) + widen_lf_scalar(p + i, n - i, out);
}

} // namespace tavlo::textio
#endif
