// The SSE2 escape kernel: the body of escapes_body.h, five escapes a step.
#include "textio/kernels/escapes.h"

#include "textio/kernels/escapes_body.h"

#if defined(TAVLO_X86_KERNELS)
namespace tavlo::textio {

EscapeRun decode_escapes_sse2(const char *p, std::size_t n, char *out) { return decode_escapes_body<V128>(p, n, out); }

} // namespace tavlo::textio
#endif
