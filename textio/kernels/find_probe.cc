#include "textio/kernels/find_probe.h"

namespace tavlo::textio {

namespace {

const Kernel<FindProbe> kernels[] = {
	{"scalar", find_probe_scalar, true},
#if defined(TAVLO_X86_KERNELS)
	{"sse2", find_probe_sse2, true},
	{"avx2", find_probe_avx2, cpu_has_avx2()},
#endif
};

} // namespace

std::span<const Kernel<FindProbe>> find_probe_kernels() { return kernels; }

} // namespace tavlo::textio
