#include "passes/substring_search.h"

#include <cstring>

namespace tavlo::passes {

std::size_t find_bytes(std::string_view piece, std::string_view needle)
{
	if (needle.empty())
		return 0;
	if (needle.size() > piece.size())
		return std::string_view::npos;
	const char *p = piece.data();
	const char *last = piece.data() + (piece.size() - needle.size());
	const char first = needle[0];
	while (p <= last) {
		p = static_cast<const char *>(std::memchr(p, first, static_cast<std::size_t>(last - p) + 1));
		if (p == nullptr)
			break;
		// The last byte first: it rules out most places without a call.
		if (p[needle.size() - 1] == needle.back() &&
			std::memcmp(p + 1, needle.data() + 1, needle.size() - 1) == 0)
			return static_cast<std::size_t>(p - piece.data());
		++p;
	}
	return std::string_view::npos;
}

std::size_t find_nocase(std::string_view piece, std::string_view needle)
{
	auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
	for (std::size_t at = 0; at + needle.size() <= piece.size(); ++at) {
		std::size_t i = 0;
		while (i < needle.size() && lower(piece[at + i]) == needle[i])
			++i;
		if (i == needle.size())
			return at;
	}
	return std::string_view::npos;
}

namespace {

// Folds a pair of bytes into one of the 256 slots of a skip table. Pairs
// that share a slot only make the search move on less far.
constexpr std::size_t pair_slot(char a, char b)
{
	return ((static_cast<std::size_t>(static_cast<unsigned char>(a)) << 3) ^ static_cast<unsigned char>(b)) & 255u;
}

} // namespace

void build_skip_table(std::string_view needle, SkipTable &t)
{
	const std::size_t m = needle.size();
	std::memset(t.shift, static_cast<int>(m - 1), sizeof t.shift);
	for (std::size_t j = 1; j + 1 < m; ++j)
		t.shift[pair_slot(needle[j - 1], needle[j])] = static_cast<std::uint8_t>(m - 1 - j);
	const std::size_t last = pair_slot(needle[m - 2], needle[m - 1]);
	t.after_miss = t.shift[last];
	t.shift[last] = 0;
}

std::size_t skip_search(std::string_view piece, std::string_view needle, const SkipTable &table)
{
	const std::size_t m = needle.size();
	if (!skip_searchable(m) || m > piece.size())
		return find_bytes(piece, needle);
	const std::uint8_t *shift = table.shift;
	const char *p = piece.data();
	const std::size_t stop = piece.size() - m;
	std::size_t at = 0;
	while (at <= stop) {
		std::size_t s = shift[pair_slot(p[at + m - 2], p[at + m - 1])];
		if (s == 0) {
			if (std::memcmp(p + at, needle.data(), m) == 0)
				return at;
			s = table.after_miss;
		}
		at += s;
	}
	return std::string_view::npos;
}

} // namespace tavlo::passes
