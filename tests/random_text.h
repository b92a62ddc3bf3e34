// Pseudo-random text for the tests, the same bytes on every run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavlo::testing {

inline std::uint32_t next_random(std::uint32_t &state)
{
	state = state * 1664525u + 1013904223u;
	return state >> 8;
}

// Bytes drawn from a small alphabet, so that what the code under test looks
// for turns up often and at every offset of a vector, and near the end
// where no vector fits.
inline std::string random_text(std::uint32_t &state, std::size_t n, std::string_view alphabet)
{
	std::string s(n, ' ');
	for (char &c : s)
		c = alphabet[next_random(state) % alphabet.size()];
	return s;
}

} // namespace tavlo::testing
