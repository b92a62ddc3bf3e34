// The AVX2 probe kernel: the body of find_probe_body.h, 32 positions at a
// time, built for AVX2 (see vectors.h) and called only where the processor
// has it.
#include "textio/kernels/find_probe.h"

#include <algorithm>
#include <cstddef>
#include <span>

#include "textio/kernels/vectors.h"

#if defined(TAVLO_X86_KERNELS)
TAVLO_AVX2_BEGIN
#include "textio/kernels/find_probe_body.h"
TAVLO_AVX2_END

namespace tavlo::textio {

__attribute__((target("avx2"))) std::size_t find_probe_avx2(const char *p, std::size_t n, std::span<const Probe> probes)
{
	return find_probe_body<V256>(p, n, probes);
}

} // namespace tavlo::textio
#endif
