// Finding probes (see sieve.h), the sieve's kernels: a plain reference and
// SIMD variants of one interface, chosen as dispatch.h says.
#pragma once

#include <cstddef>
#include <span>

#include "textio/kernels/dispatch.h"
#include "textio/sieve.h"

namespace tavlo::textio {

// First position k in [0, n) where some probe's bytes stand, p[k] being
// its first, p[k + middle_gap] its second and p[k + gap] (inside the n
// bytes) its third; n when none.
using FindProbe = std::size_t (*)(const char *p, std::size_t n, std::span<const Probe> probes);

[[nodiscard]] std::size_t find_probe_scalar(const char *p, std::size_t n, std::span<const Probe> probes);
#if defined(TAVLO_X86_KERNELS)
[[nodiscard]] std::size_t find_probe_sse2(const char *p, std::size_t n, std::span<const Probe> probes);
[[nodiscard]] std::size_t find_probe_avx2(const char *p, std::size_t n, std::span<const Probe> probes);
#endif

[[nodiscard]] std::span<const Kernel<FindProbe>> find_probe_kernels();

[[nodiscard]] inline std::size_t find_probe(const char *p, std::size_t n, std::span<const Probe> probes)
{
	return run_chosen<FindProbe, find_probe_kernels>(p, n, probes);
}

} // namespace tavlo::textio
