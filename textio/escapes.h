// Decoding a run of escapes ("=" and two hex digits) into the bytes they
// stand for. A plain reference kernel and SIMD variants of the same
// interface, one small file each, which check and decode a vector's worth
// of escapes at a time; the best one the processor has is chosen at the
// first call. Which escapes count, and what the pass does at the bytes a
// run stops before, are the pass's rules: a kernel only takes the run.
#pragma once

#include <cstddef>
#include <span>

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
#if defined(__SSE2__)
[[nodiscard]] EscapeRun decode_escapes_sse2(const char *p, std::size_t n, char *out);
#endif
#if defined(__x86_64__) || defined(__i386__)
[[nodiscard]] EscapeRun decode_escapes_avx2(const char *p, std::size_t n, char *out);
#endif

// Every kernel this build has, with whether this processor can run it.
struct EscapeKernel {
	const char *name;
	DecodeEscapes decode;
	bool usable;
};
[[nodiscard]] std::span<const EscapeKernel> escape_kernels();

// The best usable kernel, chosen once.
[[nodiscard]] EscapeRun decode_escapes(const char *p, std::size_t n, char *out);

} // namespace tavlo::textio
