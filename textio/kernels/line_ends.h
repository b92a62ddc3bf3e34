// The text-mode conversions of whole blocks: dropping every CR on reading,
// putting a CR before every LF on writing. For each, a plain reference
// kernel and SIMD variants of one interface, which copy a vector at a time
// wherever there is no byte to drop or widen; chosen as dispatch.h says.
#pragma once

#include <cstddef>
#include <span>

#include "textio/kernels/dispatch.h"

namespace tavlo::textio {

// Removes every CR from the n bytes at p, in place; returns how many remain.
using DropCr = std::size_t (*)(char *p, std::size_t n);
// Copies n bytes from p to out (room for 2 * n), CR before each LF; returns
// how many were written.
using WidenLf = std::size_t (*)(const char *p, std::size_t n, char *out);

[[nodiscard]] std::size_t drop_cr_scalar(char *p, std::size_t n);
[[nodiscard]] std::size_t widen_lf_scalar(const char *p, std::size_t n, char *out);
#if defined(TAVLO_X86_KERNELS)
[[nodiscard]] std::size_t drop_cr_sse2(char *p, std::size_t n);
[[nodiscard]] std::size_t widen_lf_sse2(const char *p, std::size_t n, char *out);
[[nodiscard]] std::size_t drop_cr_avx2(char *p, std::size_t n);
[[nodiscard]] std::size_t widen_lf_avx2(const char *p, std::size_t n, char *out);
#endif

[[nodiscard]] std::span<const Kernel<DropCr>> drop_cr_kernels();
[[nodiscard]] std::span<const Kernel<WidenLf>> widen_lf_kernels();

// Most blocks hold no CR at all, which the C library finds fastest; the
// chosen kernel starts at the first one.
[[nodiscard]] std::size_t drop_cr(char *p, std::size_t n);

[[nodiscard]] inline std::size_t widen_lf(const char *p, std::size_t n, char *out)
{
	return run_chosen<WidenLf, widen_lf_kernels>(p, n, out);
}

} // namespace tavlo::textio
