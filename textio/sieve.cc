#include "textio/sieve.h"

#include <algorithm>

namespace tavlo::textio {

namespace {

constexpr bool is_filler(char c) { return c == '=' || c == '-'; }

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

void clear(Sieve &sieve)
{
	sieve.count = 0;
	sieve.everything = false;
}

void add_text(Sieve &sieve, std::string_view text)
{
	// An empty text, or one past the room for probes, makes every piece
	// a candidate.
	if (text.empty() || sieve.count == sieve_max)
		sieve.everything = true;
	else
		sieve.probes[sieve.count++] = probe_for(text);
}

} // namespace tavlo::textio
