// The AVX2 kernels: the SSE2 ones, 32 bytes at a time. Built for AVX2 in
// these functions only and called only where the processor has it; leaves
// with unaligned loads and stores and no vector on the stack, since 32-bit
// Windows keeps the stack aligned to 4 bytes only.
#include "textio/kernels/line_ends.h"

#include <cstdint>
#include <cstring>

#if defined(TAVLO_X86_KERNELS)
#include <immintrin.h>

namespace tavlo::textio {

__attribute__((target("avx2"))) std::size_t drop_cr_avx2(char *p, std::size_t n)
{
	const __m256i cr = _mm256_set1_epi8('\r');
	char *out = p;
	std::size_t i = 0;
	for (; i + 32 <= n; i += 32) {
		// Loaded before anything is stored: out never passes p + i.
		auto v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i));
		auto mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, cr)));
		if (mask == 0) {
			_mm256_storeu_si256(reinterpret_cast<__m256i *>(out), v);
			out += 32;
			continue;
		}
		// Eight bytes at a time where they hold no CR: each copy ends
		// within the eight bytes it reads, so it overwrites nothing unread.
		for (std::size_t g = 0; g < 32; g += 8) {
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

__attribute__((target("avx2"))) std::size_t widen_lf_avx2(const char *p, std::size_t n, char *out)
{
	const __m256i lf = _mm256_set1_epi8('\n');
	char *start = out;
	std::size_t i = 0;
	// Each step takes 32 bytes, whatever they hold, so the next step's load
	// never waits for this one's LFs. They are stored as they are; then for
	// each LF, a CR goes where it was and the bytes from it on are stored
	// again one further on, over what the stores before put there. Those
	// reach up to 31 bytes past the step's own output and their loads 31
	// bytes past its input, so the loop stops where both would leave the n
	// bytes of p or the 2n bytes of out.
	while (i + 64 <= n) {
		__m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i));
		_mm256_storeu_si256(reinterpret_cast<__m256i *>(out), v);
		auto mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, lf)));
		// Most text has no LF in the next 32 bytes either.
		if (mask == 0 && i + 96 <= n) {
			__m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i + 32));
			_mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32), w);
			if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(w, lf)) == 0) {
				out += 64;
				i += 64;
				continue;
			}
		}
		std::size_t crs = 0;
		while (mask != 0) {
			auto j = static_cast<std::size_t>(__builtin_ctz(mask));
			out[j + crs] = '\r';
			++crs;
			__m256i rest = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i + j));
			_mm256_storeu_si256(reinterpret_cast<__m256i *>(out + j + crs), rest);
			mask &= mask - 1;
		}
		out += 32 + crs;
		i += 32;
	}
	for (; i < n; ++i) {
		if (p[i] == '\n')
			*out++ = '\r';
		*out++ = p[i];
	}
	return static_cast<std::size_t>(out - start);
}

} // namespace tavlo::textio
#endif
