#include "textio/kernels/line_ends.h"

#include <cstring>

namespace tavlo::textio {

namespace {

const Kernel<DropCr> drop_kernels[] = {
	{"scalar", drop_cr_scalar, true},
#if defined(TAVLO_X86_KERNELS)
	{"sse2", drop_cr_sse2, true},
	{"avx2", drop_cr_avx2, cpu_has_avx2()},
#endif
};

const Kernel<WidenLf> widen_kernels[] = {
	{"scalar", widen_lf_scalar, true},
#if defined(TAVLO_X86_KERNELS)
	{"sse2", widen_lf_sse2, true},
	{"avx2", widen_lf_avx2, cpu_has_avx2()},
#endif
};

} // namespace

std::span<const Kernel<DropCr>> drop_cr_kernels() { return drop_kernels; }
std::span<const Kernel<WidenLf>> widen_lf_kernels() { return widen_kernels; }

std::size_t drop_cr(char *p, std::size_t n)
{
	const void *cr = std::memchr(p, '\r', n);
	if (cr == nullptr)
		return n;
	auto k = static_cast<std::size_t>(static_cast<const char *>(cr) - p);
	return k + run_chosen<DropCr, drop_cr_kernels>(p + k, n - k);
}

} // namespace tavlo::textio
