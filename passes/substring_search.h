// Substring search within a piece: an exact search, one with ASCII
// letters of either case alike, and the skip search that looks for one
// boundary in piece after piece. They know nothing of MIME; the marker
// rules that use them are in scan_state.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavlo::passes {

// How far a search for a needle may move on after each window, by the last
// two bytes under it; built once for each boundary, which is then searched
// for piece after piece.
struct SkipTable {
	std::uint8_t shift[256] = {};
	std::size_t after_miss = 0; // the move after a window that did not match
};

// A shift must fit its byte-sized slot, and a window needs two bytes.
[[nodiscard]] constexpr bool skip_searchable(std::size_t m) { return m >= 2 && m <= 256; }

// Position of the first occurrence of needle in piece, or npos. An empty
// needle is found at 0.
[[nodiscard]] std::size_t find_bytes(std::string_view piece, std::string_view needle);

// The same, with ASCII letters of either case alike; the needle is given
// in lower case. For the words MIME lets a mail program write in any case.
[[nodiscard]] std::size_t find_nocase(std::string_view piece, std::string_view needle);

// The same answer as find_bytes, by a search that moves on by up to the
// needle's length at each step, looking only at the last two bytes under
// it. Boundaries are often made of "=", "-" and digits, the bytes that
// fill encoded text, where looking for their first byte would stop at
// nearly every byte. The table must have been built for the needle, and
// only a needle skip_searchable can have one; any other is searched for
// by find_bytes.
void build_skip_table(std::string_view needle, SkipTable &table);
[[nodiscard]] std::size_t skip_search(std::string_view piece, std::string_view needle, const SkipTable &table);

[[nodiscard]] inline bool contains(std::string_view piece, std::string_view needle)
{
	return find_bytes(piece, needle) != std::string_view::npos;
}

} // namespace tavlo::passes
