// Decoding a run of escapes (see escape_rule.h) into the bytes they stand
// for. A plain reference kernel and SIMD variants of one interface, which
// check and decode a vector's worth of escapes at a time; chosen as
// dispatch.h says. Which escapes count, and what the pass does at the bytes a
// run stops before, are the pass's rules: a kernel only takes the run.
#pragma once

#include <cstddef>
#include <span>

#include "textio/kernels/dispatch.h"

namespace tavlo::textio {

// How much of a span a run of escapes took: escapes * 3 bytes read,
// escapes bytes written.
struct EscapeRun {
	std::size_t escapes;
};

// Decodes the longest run of escapes at the start of the n bytes at p into
// out (room for n bytes, which a kernel may fill with anything past what it
// reports). An escape is what escape_rule.h says, whole within the n
// bytes; the run also stops before one of value CR, whose fate hangs on
// what follows it.
using DecodeEscapes = EscapeRun (*)(const char *p, std::size_t n, char *out);

[[nodiscard]] EscapeRun decode_escapes_scalar(const char *p, std::size_t n, char *out);
#if defined(TAVLO_X86_KERNELS)
[[nodiscard]] EscapeRun decode_escapes_sse2(const char *p, std::size_t n, char *out);
[[nodiscard]] EscapeRun decode_escapes_avx2(const char *p, std::size_t n, char *out);
#endif

[[nodiscard]] std::span<const Kernel<DecodeEscapes>> escape_kernels();

// A run of escapes can be a few bytes: the call goes straight through the
// chosen kernel's pointer.
[[nodiscard]] inline EscapeRun decode_escapes(const char *p, std::size_t n, char *out)
{
	return run_chosen<DecodeEscapes, escape_kernels>(p, n, out);
}

} // namespace tavlo::textio
