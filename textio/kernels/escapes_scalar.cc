// The reference kernel: one escape at a time.
#include "textio/kernels/escapes.h"

#include "textio/escape_rule.h"

namespace tavlo::textio {

EscapeRun decode_escapes_scalar(const char *p, std::size_t n, char *out)
{
	std::size_t k = 0;
	for (std::size_t i = 0; i + escape_len <= n; i += escape_len, ++k) {
		int byte = escape_byte(p + i);
		if (byte < 0 || byte == '\r')
			break;
		out[k] = static_cast<char>(byte);
	}
	return {k};
}

} // namespace tavlo::textio
