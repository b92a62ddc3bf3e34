#include "textio/sieve.h"

#include "textio/kernels.h"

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

// Chosen at the first call, by whichever thread makes it.
const Kernel &best()
{
	static const Kernel &chosen = last_usable<Kernel>(kernels);
	return chosen;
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
	return best().find(p, n, probes);
}

} // namespace tavlo::textio
