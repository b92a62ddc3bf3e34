#include "textio/sieve.h"

#include "textio/kernels.h"

#include <atomic>

namespace tavlo::textio {

namespace {

constexpr bool is_filler(char c) { return c == '=' || c == '-'; }

const Kernel kernels[] = {
	{"scalar", find_probe_scalar, true},
#if defined(__x86_64__) || defined(__i386__)
	{"sse2", find_probe_sse2, true},
	{"avx2", find_probe_avx2, cpu_has_avx2()},
#endif
};

std::size_t choose_and_find(const char *p, std::size_t n, std::span<const Probe> probes);

// Starts as the chooser, which puts the chosen kernel in its place; a
// relaxed atomic keeps each call one plain load.
std::atomic<FindProbe> chosen{choose_and_find};

std::size_t choose_and_find(const char *p, std::size_t n, std::span<const Probe> probes)
{
	FindProbe best = last_usable<Kernel>(kernels).find;
	chosen.store(best, std::memory_order_relaxed);
	return best(p, n, probes);
}

} // namespace

Probe probe_for(std::string_view text)
{
	std::size_t m = std::min(text.size(), probe_gap_max + 1);
	std::size_t i = 0;
	while (i < m && is_filler(text[i]))
		++i;
	std::size_t j = m;
	while (j > i + 1 && is_filler(text[j - 1]))
		--j;
	if (i == m || j <= i + 1) {
		// Nothing but filler, or one byte of anything else: the ends.
		i = 0;
		j = m;
	}
	// The byte nearest the middle that is no filler; the last byte when
	// only filler lies between.
	std::size_t mid = j - 1;
	std::size_t centre = i + (j - 1 - i) / 2;
	for (std::size_t d = 0; d <= centre - i; ++d) {
		if (centre + d < j - 1 && !is_filler(text[centre + d])) {
			mid = centre + d;
			break;
		}
		if (centre - d > i && !is_filler(text[centre - d])) {
			mid = centre - d;
			break;
		}
	}
	return {text[i], text[mid], text[j - 1], static_cast<std::uint8_t>(j - 1 - i),
		static_cast<std::uint8_t>(mid - i)};
}

std::span<const Kernel> probe_kernels() { return kernels; }

std::size_t find_probe(const char *p, std::size_t n, std::span<const Probe> probes)
{
	return chosen.load(std::memory_order_relaxed)(p, n, probes);
}

} // namespace tavlo::textio
