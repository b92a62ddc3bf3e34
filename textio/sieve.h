// Finding where the piece rules might apply, a block at a time.
//
// A probe stands for one text the rules search pieces for: two of its
// bytes at their distance apart. Every place the text occurs holds its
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
	std::uint8_t gap = 0; // second stands this many bytes after first
};

// Texts longer than this get a probe from their first bytes only.
inline constexpr std::size_t probe_gap_max = 255;

// The probe for a non-empty text: two bytes other than "=" and "-" where it
// has them (those fill encoded text and boundaries alike), as far apart as
// it allows.
[[nodiscard]] Probe probe_for(std::string_view text);

// First position k in [0, n) where some probe's bytes stand, p[k] being
// its first and p[k + gap] (inside the n bytes) its second; n when none.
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
