// The hidden name of a temporary file, ".NAME.XXXXXX" beside the file NAME
// it becomes: the same on every platform but for where NAME may be cut.
// With at most 64 bytes of NAME, the hidden name fits wherever NAME itself
// does. Windows cuts NAME between two UTF-8 characters, since a name there
// is UTF-16 and half a character cannot be turned into it; POSIX names are
// bytes and are cut where 64 falls.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavlo::platform {

inline constexpr std::size_t hidden_name_max = 64;
// The characters each attempt fills in, at the end of the hidden name.
inline constexpr std::string_view unique_placeholder = "XXXXXX";

enum class NameCut { anywhere, between_utf8 };

// How many bytes of name the hidden name keeps; 0 only for an empty name.
[[nodiscard]] inline std::size_t hidden_name_keep(std::string_view name, NameCut cut)
{
	std::size_t keep = std::min(name.size(), hidden_name_max);
	if (cut == NameCut::between_utf8)
		while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xc0) == 0x80)
			--keep;
	return keep;
}

// The length of the hidden name made with keep bytes of NAME.
[[nodiscard]] constexpr std::size_t hidden_name_len(std::size_t keep)
{
	return 1 + keep + 1 + unique_placeholder.size();
}

// Sets path to folder (up to and with its last separator) and the hidden
// name for keep bytes of name, ending in the placeholder.
inline void make_hidden_path(std::string &path, std::string_view folder, std::string_view name, std::size_t keep)
{
	path.assign(folder);
	path += '.';
	path.append(name.substr(0, keep));
	path += '.';
	path.append(unique_placeholder);
}

// Fills the placeholder's characters at out with characters of alphabet
// drawn from seed, which splitmix64's finaliser mixes so that every bit of
// it counts. No other run is likely to choose the same at the same moment;
// an exclusive create settles any clash.
template <class Char> void fill_unique(Char *out, std::uint64_t seed, std::string_view alphabet)
{
	std::uint64_t x = seed;
	x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9U;
	x = (x ^ (x >> 27)) * 0x94d049bb133111ebU;
	x ^= x >> 31;
	for (std::size_t i = 0; i < unique_placeholder.size(); ++i) {
		out[i] = static_cast<Char>(alphabet[x % alphabet.size()]);
		x /= alphabet.size();
	}
}

} // namespace tavlo::platform
