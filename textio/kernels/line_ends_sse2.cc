// The SSE2 line-end kernels: the bodies of line_ends_body.h, 16 bytes at a
// time.
#include "textio/kernels/line_ends.h"

#include "textio/kernels/line_ends_body.h"

#if defined(TAVLO_X86_KERNELS)
namespace tavlo::textio {

std::size_t drop_cr_sse2(char *p, std::size_t n) { return drop_cr_body<V128>(p, n); }
std::size_t widen_lf_sse2(const char *p, std::size_t n, char *out) { return widen_lf_body<V128>(p, n, out); }

} // namespace tavlo::textio
#endif
