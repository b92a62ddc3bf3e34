#include "textio/line_ends.h"

#include "textio/kernels.h"

#include <cstring>

namespace tavlo::textio {

namespace {

const LineEndKernel kernels[] = {
	{"scalar", drop_cr_scalar, widen_lf_scalar, true},
#if defined(__SSE2__)
	{"sse2", drop_cr_sse2, widen_lf_sse2, true},
#endif
#if defined(__x86_64__) || defined(__i386__)
	{"avx2", drop_cr_avx2, widen_lf_avx2, cpu_has_avx2()},
#endif
};

// Chosen at the first call, by whichever thread makes it.
const LineEndKernel &best()
{
	static const LineEndKernel &chosen = last_usable<LineEndKernel>(kernels);
	return chosen;
}

} // namespace

std::span<const LineEndKernel> line_end_kernels() { return kernels; }

std::size_t drop_cr(char *p, std::size_t n)
{
	const void *cr = std::memchr(p, '\r', n);
	if (cr == nullptr)
		return n;
	auto k = static_cast<std::size_t>(static_cast<const char *>(cr) - p);
	return k + best().drop_cr(p + k, n - k);
}

std::size_t widen_lf(const char *p, std::size_t n, char *out) { return best().widen_lf(p, n, out); }

} // namespace tavlo::textio
