// The AVX2 kernel: the SSE2 one, 32 positions at a time. Built for AVX2
// in this function only and called only where the processor has it; a
// leaf with unaligned loads and no vector on the stack, since 32-bit
// Windows keeps the stack aligned to 4 bytes only.
#include "textio/kernels/find_probe.h"

#include <algorithm>
#if defined(TAVLO_X86_KERNELS)
#include <immintrin.h>
#endif

#if defined(TAVLO_X86_KERNELS)
namespace tavlo::textio {

#if defined(__x86_64__)
namespace {

// A few probes (the marker and nested boundaries): their bytes made into
// vectors once, kept in registers or where the compiler spills them; the
// bytes at each probe's distances are compared straight from the text.
template <std::size_t N>
__attribute__((target("avx2"))) std::size_t find_few(
	const char *p, std::size_t n, std::span<const Probe> probes, std::size_t reach)
{
	__m256i first[N];
	__m256i second[N];
	__m256i third[N];
	std::size_t middle_gap[N];
	std::size_t gap[N];
	for (std::size_t i = 0; i < N; ++i) {
		first[i] = _mm256_set1_epi8(probes[i].first);
		second[i] = _mm256_set1_epi8(probes[i].second);
		third[i] = _mm256_set1_epi8(probes[i].third);
		middle_gap[i] = probes[i].middle_gap;
		gap[i] = probes[i].gap;
	}
	std::size_t k = 0;
	for (; k + 32 + reach <= n; k += 32) {
		const char *q = p + k;
		__m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q));
		__m256i any = _mm256_setzero_si256();
		for (std::size_t i = 0; i < N; ++i) {
			__m256i all = _mm256_and_si256(_mm256_cmpeq_epi8(here, first[i]),
				_mm256_cmpeq_epi8(
					_mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + gap[i])), third[i]));
			all = _mm256_and_si256(all,
				_mm256_cmpeq_epi8(
					_mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + middle_gap[i])),
					second[i]));
			any = _mm256_or_si256(any, all);
		}
		auto mask = static_cast<unsigned>(_mm256_movemask_epi8(any));
		if (mask != 0)
			return k + static_cast<std::size_t>(__builtin_ctz(mask));
	}
	return k + find_probe_scalar(p + k, n - k, probes);
}

} // namespace
#endif

__attribute__((target("avx2"))) std::size_t find_probe_avx2(const char *p, std::size_t n, std::span<const Probe> probes)
{
	std::size_t reach = 0;
	for (const Probe &probe : probes)
		reach = std::max<std::size_t>(reach, probe.gap);
	std::size_t k = 0;
#if defined(__x86_64__)
	// One or two probes (the marker, and the message's own boundary) is
	// what most messages need: their bytes stay in registers. Only where
	// there are registers enough for them.
	if (probes.size() <= 2 && !probes.empty()) {
		const Probe &a = probes.front();
		const Probe &b = probes.back();
		const __m256i a1 = _mm256_set1_epi8(a.first);
		const __m256i a2 = _mm256_set1_epi8(a.second);
		const __m256i a3 = _mm256_set1_epi8(a.third);
		const __m256i b1 = _mm256_set1_epi8(b.first);
		const __m256i b2 = _mm256_set1_epi8(b.second);
		const __m256i b3 = _mm256_set1_epi8(b.third);
		for (; k + 32 + reach <= n; k += 32) {
			const char *q = p + k;
			__m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q));
			__m256i all_a = _mm256_and_si256(_mm256_cmpeq_epi8(here, a1),
				_mm256_cmpeq_epi8(
					_mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + a.gap)), a3));
			all_a = _mm256_and_si256(all_a,
				_mm256_cmpeq_epi8(
					_mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + a.middle_gap)), a2));
			__m256i all_b = _mm256_and_si256(_mm256_cmpeq_epi8(here, b1),
				_mm256_cmpeq_epi8(
					_mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + b.gap)), b3));
			all_b = _mm256_and_si256(all_b,
				_mm256_cmpeq_epi8(
					_mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + b.middle_gap)), b2));
			auto mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(all_a, all_b)));
			if (mask != 0)
				return k + static_cast<std::size_t>(__builtin_ctz(mask));
		}
		return k + find_probe_scalar(p + k, n - k, probes);
	}
	switch (probes.size()) {
	case 3:
		return find_few<3>(p, n, probes, reach);
	case 4:
		return find_few<4>(p, n, probes, reach);
	case 5:
		return find_few<5>(p, n, probes, reach);
	case 6:
		return find_few<6>(p, n, probes, reach);
	default:
		break;
	}
#endif
	for (; k + 32 + reach <= n; k += 32) {
		__m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + k));
		unsigned mask = 0;
		// Probes of texts alike (boundaries of one length) share their
		// loads: each is made only when the distance differs.
		int mid_at = -1;
		int there_at = -1;
		__m256i mid = _mm256_setzero_si256();
		__m256i there = _mm256_setzero_si256();
		for (const Probe &probe : probes) {
			if (probe.middle_gap != mid_at) {
				mid_at = probe.middle_gap;
				mid = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + k + probe.middle_gap));
			}
			if (probe.gap != there_at) {
				there_at = probe.gap;
				there = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + k + probe.gap));
			}
			__m256i all = _mm256_and_si256(_mm256_cmpeq_epi8(here, _mm256_set1_epi8(probe.first)),
				_mm256_cmpeq_epi8(there, _mm256_set1_epi8(probe.third)));
			all = _mm256_and_si256(all, _mm256_cmpeq_epi8(mid, _mm256_set1_epi8(probe.second)));
			mask |= static_cast<unsigned>(_mm256_movemask_epi8(all));
		}
		if (mask != 0)
			return k + static_cast<std::size_t>(__builtin_ctz(mask));
	}
	return k + find_probe_scalar(p + k, n - k, probes);
}

} // namespace tavlo::textio
#endif
