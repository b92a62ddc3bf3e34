// The text-mode conversions of whole blocks: dropping every CR on reading,
// putting a CR before every LF on writing. A plain reference kernel of
// each and SIMD variants of the same interface, one small file each, which
// copy a vector at a time wherever there is no byte to drop or widen; the
// best one the processor has is chosen at the first call.
#pragma once

#include <cstddef>
#include <span>

namespace tavlo::textio {

// Removes every CR from the n bytes at p, in place; returns how many remain.
using DropCr = std::size_t (*)(char *p, std::size_t n);
// Copies n bytes from p to out (room for 2 * n), CR before each LF; returns
// how many were written.
using WidenLf = std::size_t (*)(const char *p, std::size_t n, char *out);

[[nodiscard]] std::size_t drop_cr_scalar(char *p, std::size_t n);
[[nodiscard]] std::size_t widen_lf_scalar(const char *p, std::size_t n, char *out);
#if defined(__SSE2__)
[[nodiscard]] std::size_t drop_cr_sse2(char *p, std::size_t n);
[[nodiscard]] std::size_t widen_lf_sse2(const char *p, std::size_t n, char *out);
#endif
#if defined(__x86_64__) || defined(__i386__)
[[nodiscard]] std::size_t drop_cr_avx2(char *p, std::size_t n);
[[nodiscard]] std::size_t widen_lf_avx2(const char *p, std::size_t n, char *out);
#endif

// Every kernel this build has, with whether this processor can run it.
struct LineEndKernel {
	const char *name;
	DropCr drop_cr;
	WidenLf widen_lf;
	bool usable;
};
[[nodiscard]] std::span<const LineEndKernel> line_end_kernels();

// The best usable kernel, chosen once. Most blocks hold no CR at all, which
// the C library finds fastest; the kernel starts at the first one.
[[nodiscard]] std::size_t drop_cr(char *p, std::size_t n);
[[nodiscard]] std::size_t widen_lf(const char *p, std::size_t n, char *out);

} // namespace tavlo::textio
