#include "passes/scan_state.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tavlo::passes {

ScanState scan;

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

namespace {

// Folds a pair of bytes into one of the 256 slots of a skip table. Pairs
// that share a slot only make the search move on less far.
constexpr std::size_t pair_slot(char a, char b)
{
	return ((static_cast<std::size_t>(static_cast<unsigned char>(a)) << 3) ^ static_cast<unsigned char>(b)) & 255u;
}

// The skip table of the last needle searched for. A body is searched for
// the same boundary piece after piece, so the table is built once for it.
struct SkipTable {
	std::size_t len = 0;
	char needle[256];
	// For the pair under the window's last two bytes: how far the window
	// may move before that pair could line up with the needle again.
	std::uint8_t shift[256];
	std::size_t after_miss = 0; // the move after a window that did not match
};

SkipTable skip_table;

void build_skip_table(std::string_view needle)
{
	SkipTable &t = skip_table;
	const std::size_t m = needle.size();
	t.len = m;
	std::memcpy(t.needle, needle.data(), m);
	std::memset(t.shift, static_cast<int>(m - 1), sizeof t.shift);
	for (std::size_t j = 1; j + 1 < m; ++j)
		t.shift[pair_slot(needle[j - 1], needle[j])] = static_cast<std::uint8_t>(m - 1 - j);
	const std::size_t last = pair_slot(needle[m - 2], needle[m - 1]);
	t.after_miss = t.shift[last];
	t.shift[last] = 0;
}

} // namespace

std::size_t skip_search(std::string_view piece, std::string_view needle)
{
	const std::size_t m = needle.size();
	// A shift must fit its byte-sized slot; the needles in use are shorter.
	if (m < 2 || m > sizeof skip_table.needle || m > piece.size())
		return find_bytes(piece, needle);
	if (skip_table.len != m || std::memcmp(skip_table.needle, needle.data(), m) != 0)
		build_skip_table(needle);

	const std::uint8_t *shift = skip_table.shift;
	const char *p = piece.data();
	const std::size_t stop = piece.size() - m;
	std::size_t at = 0;
	while (at <= stop) {
		std::size_t s = shift[pair_slot(p[at + m - 2], p[at + m - 1])];
		if (s == 0) {
			if (std::memcmp(p + at, needle.data(), m) == 0)
				return at;
			s = skip_table.after_miss;
		}
		at += s;
	}
	return std::string_view::npos;
}

void capture_boundary(std::string_view piece)
{
	std::size_t at = find_bytes(piece, boundary_key);
	if (at == std::string_view::npos)
		return;
	std::string_view value = piece.substr(at + boundary_key.size());
	std::size_t stop;
	if (!value.empty() && value[0] == '"') {
		value.remove_prefix(1);
		stop = value.find('"');
		if (stop == std::string_view::npos)
			stop = value.find('\n');
	} else {
		stop = value.find_first_of("; \t\r\n");
	}
	value = value.substr(0, std::min({stop, value.size(), boundary_max}));
	std::memcpy(scan.boundary_text, value.data(), value.size());
	scan.boundary_text[value.size()] = '\0';
	scan.boundary_len = value.size();
}

bool is_boundary_line(std::string_view piece)
{
	return scan.multipart_seen && skip_search(piece, scan.boundary()) != std::string_view::npos;
}

std::size_t mark_7bit(char *p, std::size_t n)
{
	std::size_t at = find_bytes(std::string_view(p, n), qp_marker);
	if (at == std::string_view::npos)
		return n;
	constexpr std::string_view label = "7bit";
	std::memcpy(p + at, label.data(), label.size());
	std::size_t tail = at + qp_marker.size();
	std::memmove(p + at + label.size(), p + tail, n - tail);
	n -= qp_marker.size() - label.size();
	p[n] = '\0';
	return n;
}

void clear_sections()
{
	scan.multipart_seen = false;
	scan.in_qp_section = false;
	scan.boundary_len = 0;
	scan.boundary_text[0] = '\0';
}

void reset_scan_state() { scan = ScanState{}; }

} // namespace tavlo::passes
