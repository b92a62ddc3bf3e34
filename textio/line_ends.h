// The text-mode conversions of whole blocks: dropping every CR on reading,
// putting a CR before every LF on writing. A plain reference and an SSE2
// kernel of each, which copies 16 bytes at a time wherever there is no
// byte to drop or widen; the reference does what is left at the end.
#pragma once

#include <cstddef>

namespace tavlo::textio {

// Removes every CR from the n bytes at p, in place; returns how many remain.
[[nodiscard]] std::size_t drop_cr_scalar(char *p, std::size_t n);
// Copies n bytes from p to out (room for 2 * n), CR before each LF; returns
// how many were written.
[[nodiscard]] std::size_t widen_lf_scalar(const char *p, std::size_t n, char *out);
#if defined(__SSE2__)
[[nodiscard]] std::size_t drop_cr_sse2(char *p, std::size_t n);
[[nodiscard]] std::size_t widen_lf_sse2(const char *p, std::size_t n, char *out);
#endif

// The best of them this build has.
[[nodiscard]] std::size_t drop_cr(char *p, std::size_t n);
[[nodiscard]] std::size_t widen_lf(const char *p, std::size_t n, char *out);

} // namespace tavlo::textio
