#include "textio/escapes.h"

#include "textio/kernels.h"

namespace tavlo::textio {

namespace {

const EscapeKernel kernels[] = {
	{"scalar", decode_escapes_scalar, true},
#if defined(__SSE2__)
	{"sse2", decode_escapes_sse2, true},
#endif
#if defined(__x86_64__) || defined(__i386__)
	{"avx2", decode_escapes_avx2, cpu_has_avx2()},
#endif
};

// Chosen at the first call, by whichever thread makes it.
const EscapeKernel &best()
{
	static const EscapeKernel &chosen = last_usable<EscapeKernel>(kernels);
	return chosen;
}

} // namespace

std::span<const EscapeKernel> escape_kernels() { return kernels; }

EscapeRun decode_escapes(const char *p, std::size_t n, char *out) { return best().decode(p, n, out); }

} // namespace tavlo::textio
