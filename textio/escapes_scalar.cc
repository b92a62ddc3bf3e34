// The reference kernel: one escape at a time.
#include "textio/escapes.h"

namespace tavlo::textio {

namespace {

// Value of a hex digit, either case; -1 for every other byte.
int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

} // namespace

EscapeRun decode_escapes_scalar(const char *p, std::size_t n, char *out)
{
	std::size_t k = 0;
	for (std::size_t i = 0; i + 3 <= n && p[i] == '='; i += 3, ++k) {
		int hi = hex_value(p[i + 1]);
		int lo = hex_value(p[i + 2]);
		if (hi < 0 || lo < 0)
			break;
		int byte = hi * 16 + lo;
		if (byte == 0 || byte == '\r')
			break;
		out[k] = static_cast<char>(byte);
	}
	return {k};
}

} // namespace tavlo::textio
