// The SSE2 kernel: 16 positions at a time, each probe's three bytes
// compared at once; what is left at the end goes to the reference kernel.
#include "textio/kernels/find_probe.h"

#include <algorithm>
#if defined(TAVLO_X86_KERNELS)
#include <emmintrin.h>
#endif

#if defined(TAVLO_X86_KERNELS)
namespace tavlo::textio {

std::size_t find_probe_sse2(const char *p, std::size_t n, std::span<const Probe> probes)
{
	std::size_t reach = 0;
	for (const Probe &probe : probes)
		reach = std::max<std::size_t>(reach, probe.gap);
	std::size_t k = 0;
	for (; k + 16 + reach <= n; k += 16) {
		__m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k));
		unsigned mask = 0;
		// Probes of texts alike (boundaries of one length) share their
		// loads: each is made only when the distance differs.
		int mid_at = -1;
		int there_at = -1;
		__m128i mid = _mm_setzero_si128();
		__m128i there = _mm_setzero_si128();
		for (const Probe &probe : probes) {
			if (probe.middle_gap != mid_at) {
				mid_at = probe.middle_gap;
				mid = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k + probe.middle_gap));
			}
			if (probe.gap != there_at) {
				there_at = probe.gap;
				there = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + k + probe.gap));
			}
			__m128i all = _mm_and_si128(_mm_cmpeq_epi8(here, _mm_set1_epi8(probe.first)),
				_mm_cmpeq_epi8(there, _mm_set1_epi8(probe.third)));
			all = _mm_and_si128(all, _mm_cmpeq_epi8(mid, _mm_set1_epi8(probe.second)));
			mask |= static_cast<unsigned>(_mm_movemask_epi8(all));
		}
		if (mask != 0)
			return k + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
	}
	return k + find_probe_scalar(p + k, n - k, probes);
}

} // namespace tavlo::textio
#endif
