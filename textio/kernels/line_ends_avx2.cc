// The AVX2 line-end kernels: the bodies of line_ends_body.h, 32 bytes at a
// time, built for AVX2 (see vectors.h) and called only where the processor
// has it.
#include "textio/kernels/line_ends.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "textio/kernels/vectors.h"

#if defined(TAVLO_X86_KERNELS)
TAVLO_AVX2_BEGIN
#include "textio/kernels/line_ends_body.h"
TAVLO_AVX2_END

namespace tavlo::textio {

__attribute__((target("avx2"))) std::size_t drop_cr_avx2(char *p, std::size_t n) { return drop_cr_body<V256>(p, n); }
__attribute__((target("avx2"))) std::size_t widen_lf_avx2(const char *p, std::size_t n, char *out)
{
	return widen_lf_body<V256>(p, n, out);
}

} // namespace tavlo::textio
#endif
