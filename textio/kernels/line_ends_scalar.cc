// The reference kernels: one byte at a time.
#include "textio/kernels/line_ends.h"

namespace tavlo::textio {

std::size_t drop_cr_scalar(char *p, std::size_t n)
{
	char *out = p;
	for (std::size_t i = 0; i < n; ++i)
		if (p[i] != '\r')
			*out++ = p[i];
	return static_cast<std::size_t>(out - p);
}

std::size_t widen_lf_scalar(const char *p, std::size_t n, char *out)
{
	char *start = out;
	for (std::size_t i = 0; i < n; ++i) {
		if (p[i] == '\n')
			*out++ = '\r';
		*out++ = p[i];
	}
	return static_cast<std::size_t>(out - start);
}

} // namespace tavlo::textio
