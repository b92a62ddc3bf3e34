// The AVX2 escape kernel: the body of escapes_body.h, ten escapes a step,
// built for AVX2 (see vectors.h) and called only where the processor has
// it.
#include "textio/kernels/escapes.h"

#include <cstddef>

#include "textio/escape_rule.h"
#include "textio/kernels/vectors.h"

#if defined(TAVLO_X86_KERNELS)
TAVLO_AVX2_BEGIN
#include "textio/kernels/escapes_body.h"
TAVLO_AVX2_END

namespace tavlo::textio {

__attribute__((target("avx2"))) EscapeRun decode_escapes_avx2(const char *p, std::size_t n, char *out)
{
	return decode_escapes_body<V256>(p, n, out);
}

} // namespace tavlo::textio
#endif
