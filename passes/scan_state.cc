#include "passes/scan_state.h"

#include <algorithm>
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
		if (std::memcmp(p + 1, needle.data() + 1, needle.size() - 1) == 0)
			return static_cast<std::size_t>(p - piece.data());
		++p;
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

bool is_boundary_line(std::string_view piece) { return scan.multipart_seen && contains(piece, scan.boundary()); }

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
