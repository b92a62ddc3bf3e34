#include "textio/escapes.h"

namespace tavlo::textio {

namespace {

bool has_avx2()
{
#if defined(__x86_64__) || defined(__i386__)
	return static_cast<bool>(__builtin_cpu_supports("avx2"));
#else
	return false;
#endif
}

const EscapeKernel kernels[] = {
	{"scalar", decode_escapes_scalar, true},
#if defined(__SSE2__)
	{"sse2", decode_escapes_sse2, true},
#endif
#if defined(__x86_64__) || defined(__i386__)
	{"avx2", decode_escapes_avx2, has_avx2()},
#endif
};

EscapeRun choose_and_decode(const char *p, std::size_t n, char *out);

// Starts as the chooser, which puts the chosen kernel in its place.
DecodeEscapes chosen = choose_and_decode;

EscapeRun choose_and_decode(const char *p, std::size_t n, char *out)
{
	for (const EscapeKernel &k : kernels)
		if (k.usable)
			chosen = k.decode;
	return chosen(p, n, out);
}

} // namespace

std::span<const EscapeKernel> escape_kernels() { return kernels; }

EscapeRun decode_escapes(const char *p, std::size_t n, char *out) { return chosen(p, n, out); }

} // namespace tavlo::textio
