// Line ends are a byte in dozens: most 16-byte stretches hold none and are
// copied whole; in one that holds some, eight bytes at a time where they
// hold none, and byte by byte where they do.
#include "textio/kernels/line_ends.h"

#include <cstdint>
#include <cstring>

#if defined(TAVLO_X86_KERNELS)
#include <emmintrin.h>

namespace tavlo::textio {

std::size_t drop_cr_sse2(char *p, std::size_t n)
{
	const __m128i cr = _mm_set1_epi8('\r');
	char *out = p;
	std::size_t i = 0;
	for (; i + 16 <= n; i += 16) {
		// Loaded before anything is stored: out never passes p + i.
		auto v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
		auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr)));
		if (mask == 0) {
			_mm_storeu_si128(reinterpret_cast<__m128i *>(out), v);
			out += 16;
			continue;
		}
		// Eight bytes at a time where they hold no CR: each copy ends
		// within the eight bytes it reads, so it overwrites nothing unread.
		for (std::size_t g = 0; g < 16; g += 8) {
			const char *q = p + i + g;
			if (((mask >> g) & 0xffu) == 0) {
				std::uint64_t word;
				std::memcpy(&word, q, 8);
				std::memcpy(out, &word, 8);
				out += 8;
				continue;
			}
			for (std::size_t j = 0; j < 8; ++j)
				if (q[j] != '\r')
					*out++ = q[j];
		}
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
	// Each step stores 16 bytes and keeps those before the first LF among
	// them; the LF goes out as CR LF, and the next step starts after it.
	// The output has room for twice the input, so a store never runs past
	// it while 16 input bytes remain.
	while (i + 16 <= n) {
		__m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
		_mm_storeu_si128(reinterpret_cast<__m128i *>(out), v);
		int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(v, lf));
		if (mask == 0) {
			out += 16;
			i += 16;
			continue;
		}
		auto j = static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
		out[j] = '\r';
		out[j + 1] = '\n';
		out += j + 2;
		i += j + 1;
	}
	return static_cast<std::size_t>(out - start) + widen_lf_scalar(p + i, n - i, out);
}

} // namespace tavlo::textio
#endif
