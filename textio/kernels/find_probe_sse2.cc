// The SSE2 probe kernel: the body of find_probe_body.h, 16 positions at a
// time.
#include "textio/kernels/find_probe.h"

#include "textio/kernels/find_probe_body.h"

#if defined(TAVLO_X86_KERNELS)
namespace tavlo::textio {

std::size_t find_probe_sse2(const char *p, std::size_t n, std::span<const Probe> probes)
{
	return find_probe_body<V128>(p, n, probes);
}

} // namespace tavlo::textio
#endif
