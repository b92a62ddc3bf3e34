#include "textio/escapes.h"

#include "textio/kernels.h"

#include <atomic>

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

EscapeRun choose_and_decode(const char *p, std::size_t n, char *out);

// Starts as the chooser, which puts the chosen kernel in its place. A run
// of escapes can be a few bytes, so the call goes straight through one
// pointer; a relaxed atomic keeps that a plain load.
std::atomic<DecodeEscapes> chosen{choose_and_decode};

EscapeRun choose_and_decode(const char *p, std::size_t n, char *out)
{
	DecodeEscapes best = last_usable<EscapeKernel>(kernels).decode;
	chosen.store(best, std::memory_order_relaxed);
	return best(p, n, out);
}

} // namespace

std::span<const EscapeKernel> escape_kernels() { return kernels; }

EscapeRun decode_escapes(const char *p, std::size_t n, char *out)
{
	return chosen.load(std::memory_order_relaxed)(p, n, out);
}

} // namespace tavlo::textio
