// Finding where the piece rules might apply, a block at a time.
//
// A probe stands for one text the rules search pieces for: three of its
// bytes at their distances apart. Every place the text occurs holds its
// probe, so a stretch with no probe in it holds none of the texts, and the
// rules need not look at it. A probe found is only a candidate: the rules
// decide on the piece. The kernels that find probes are a plain reference
// and SIMD variants of the same interface, one small file each; the best
// one the processor has is chosen at the first call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tavlo::textio {

struct Probe {
	char first = 0;
	char second = 0;
	char third = 0;
	std::uint8_t gap = 0;        // third stands this many bytes after first
	std::uint8_t middle_gap = 0; // second this many, at most gap
};

// Texts longer than this get a probe from their first bytes only.
inline constexpr std::size_t probe_gap_max = 255;

// The probe for a non-empty text: bytes other than "=" and "-" where it
// has them (those fill encoded text and boundaries alike), the outermost
// two and one between them. Boundaries are mostly digits, which encoded
// text is full of too: two of them alone stand at their distance in a
// third of the lines of encoded Japanese, three in almost none.
[[nodiscard]] Probe probe_for(std::string_view text);

// First position k in [0, n) where some probe's bytes stand, p[k] being
// its first, p[k + middle_gap] its second and p[k + gap] (inside the n
// bytes) its third; n when none.
using FindProbe = std::size_t (*)(const char *p, std::size_t n, std::span<const Probe> probes);

[[nodiscard]] std::size_t find_probe_scalar(const char *p, std::size_t n, std::span<const Probe> probes);
#if defined(__x86_64__) || defined(__i386__)
[[nodiscard]] std::size_t find_probe_sse2(const char *p, std::size_t n, std::span<const Probe> probes);
[[nodiscard]] std::size_t find_probe_avx2(const char *p, std::size_t n, std::span<const Probe> probes);
#endif

// Every kernel this build has, with whether this processor can run it.
struct Kernel {
	const char *name;
	FindProbe find;
	bool usable;
};
[[nodiscard]] std::span<const Kernel> probe_kernels();

// The best usable kernel, chosen once.
[[nodiscard]] std::size_t find_probe(const char *p, std::size_t n, std::span<const Probe> probes);

} // namespace tavlo::textio
