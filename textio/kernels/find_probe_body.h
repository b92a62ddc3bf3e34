// The probe kernel (find_probe.h), written once over a vector type V of
// vectors.h: V::width positions at a time, each probe's three bytes
// compared at once; what is left at the end goes to the reference kernel.
// Included by the SSE2 and the AVX2 file, each instantiating it at its own
// width.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

#include "textio/kernels/find_probe.h"
#include "textio/kernels/vectors.h"

#if defined(TAVLO_X86_KERNELS)
namespace tavlo::textio {
namespace {

#if defined(__x86_64__)
// A few probes (the message's boundary and a few nested ones): their
// bytes made into vectors once, kept in registers or where the compiler
// spills them; the bytes at each probe's distances are compared straight
// from the text. Only where there are registers enough for them.
template <class V, std::size_t N>
std::size_t find_few(const char *p, std::size_t n, std::span<const Probe> probes, std::size_t reach)
{
	using Vec = typename V::Vec;
	Vec first[N];
	Vec second[N];
	Vec third[N];
	std::size_t middle_gap[N];
	std::size_t gap[N];
	for (std::size_t i = 0; i < N; ++i) {
		first[i] = V::splat(probes[i].first);
		second[i] = V::splat(probes[i].second);
		third[i] = V::splat(probes[i].third);
		middle_gap[i] = probes[i].middle_gap;
		gap[i] = probes[i].gap;
	}
	std::size_t k = 0;
	for (; k + V::width + reach <= n; k += V::width) {
		const char *q = p + k;
		Vec here = V::load(q);
		Vec any = V::zero();
		for (std::size_t i = 0; i < N; ++i) {
			Vec all = V::and_(V::eq(here, first[i]), V::eq(V::load(q + gap[i]), third[i]));
			all = V::and_(all, V::eq(V::load(q + middle_gap[i]), second[i]));
			any = V::or_(any, all);
		}
		unsigned mask = V::mask(any);
		if (mask != 0)
			return k + static_cast<std::size_t>(__builtin_ctz(mask));
	}
	return k + find_probe_scalar(p + k, n - k, probes);
}
#endif

template <class V> std::size_t find_probe_body(const char *p, std::size_t n, std::span<const Probe> probes)
{
	using Vec = typename V::Vec;
	std::size_t reach = 0;
	for (const Probe &probe : probes)
		reach = std::max<std::size_t>(reach, probe.gap);
#if defined(__x86_64__)
	// One probe (the message's own boundary), or two with a nested one,
	// is what most messages need; one is taken as two of the same.
	switch (probes.size()) {
	case 1:
	case 2: {
		const Probe pair[2] = {probes.front(), probes.back()};
		return find_few<V, 2>(p, n, pair, reach);
	}
	case 3:
		return find_few<V, 3>(p, n, probes, reach);
	case 4:
		return find_few<V, 4>(p, n, probes, reach);
	case 5:
		return find_few<V, 5>(p, n, probes, reach);
	case 6:
		return find_few<V, 6>(p, n, probes, reach);
	default:
		break;
	}
#endif
	std::size_t k = 0;
	for (; k + V::width + reach <= n; k += V::width) {
		Vec here = V::load(p + k);
		unsigned mask = 0;
		// Probes of texts alike (boundaries of one length) share their
		// loads: each is made only when the distance differs.
		int mid_at = -1;
		int there_at = -1;
		Vec mid = V::zero();
		Vec there = V::zero();
		for (const Probe &probe : probes) {
			if (probe.middle_gap != mid_at) {
				mid_at = probe.middle_gap;
				mid = V::load(p + k + probe.middle_gap);
			}
			if (probe.gap != there_at) {
				there_at = probe.gap;
				there = V::load(p + k + probe.gap);
			}
			Vec all = V::and_(V::eq(here, V::splat(probe.first)), V::eq(there, V::splat(probe.third)));
			all = V::and_(all, V::eq(mid, V::splat(probe.second)));
			mask |= V::mask(all);
		}
		if (mask != 0)
			return k + static_cast<std::size_t>(__builtin_ctz(mask));
	}
	return k + find_probe_scalar(p + k, n - k, probes);
}

} // namespace
} // namespace tavlo::textio
#endif
