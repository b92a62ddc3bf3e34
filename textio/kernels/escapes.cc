#include "textio/kernels/escapes.h"

namespace tavlo::textio {

namespace {

const Kernel<DecodeEscapes> kernels[] = {
	{"scalar", decode_escapes_scalar, true},
#if defined(TAVLO_X86_KERNELS)
	{"sse2", decode_escapes_sse2, true},
	{"avx2", decode_escapes_avx2, cpu_has_avx2()},
#endif
};

} // namespace

std::span<const Kernel<DecodeEscapes>> escape_kernels() { return kernels; }

} // namespace tavlo::textio
