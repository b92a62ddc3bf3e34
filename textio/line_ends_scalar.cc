#include "textio/line_ends.h"

#include <cstring>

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

std::size_t drop_cr(char *p, std::size_t n)
{
#if defined(__SSE2__)
	return drop_cr_sse2(p, n);
#else
	return drop_cr_scalar(p, n);
#endif
}

std::size_t widen_lf(const char *p, std::size_t n, char *out)
{
#if defined(__SSE2__)
	return widen_lf_sse2(p, n, out);
#else
	return widen_lf_scalar(p, n, out);
#endif
}

} // namespace tavlo::textio
