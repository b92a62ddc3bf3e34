// The line-end kernels (line_ends.h), written once over a vector type V of
// vectors.h. Line ends are a byte in dozens: most vectors hold none and are
// copied whole. Included by the SSE2 and the AVX2 file, each instantiating
// it at its own width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "textio/kernels/line_ends.h"
#include "textio/kernels/vectors.h"

#if defined(TAVLO_X86_KERNELS)
namespace tavlo::textio {
namespace {

template <class V> std::size_t drop_cr_body(char *p, std::size_t n)
{
	const typename V::Vec cr = V::splat('\r');
	char *out = p;
	std::size_t i = 0;
	for (; i + V::width <= n; i += V::width) {
		// Loaded before anything is stored: out never passes p + i.
		typename V::Vec v = V::load(p + i);
		unsigned mask = V::mask(V::eq(v, cr));
		if (mask == 0) {
			V::store(out, v);
			out += V::width;
			continue;
		}
		// Eight bytes at a time where they hold no CR: each copy ends
		// within the eight bytes it reads, so it overwrites nothing unread.
		for (std::size_t g = 0; g < V::width; g += 8) {
			const char *q = p + i + g;
			if (((mask >> g) & 0xffu) == 0) {
				std::uint64_t word;
				std::memcpy(&word, q, 8);
				std::memcpy(out, &word, 8);
				out += 8;
				continue;
			}
			for (std::size_t j = 0; j < 8; ++j)
				if (q[j] != '\r')
					*out++ = q[j];
		}
	}
	for (; i < n; ++i)
		if (p[i] != '\r')
			*out++ = p[i];
	return static_cast<std::size_t>(out - p);
}

template <class V> std::size_t widen_lf_body(const char *p, std::size_t n, char *out)
{
	constexpr std::size_t w = V::width;
	const typename V::Vec lf = V::splat('\n');
	char *start = out;
	std::size_t i = 0;
	// Each step takes a vector, whatever it holds, so the next step's load
	// never waits for this one's LFs. It is stored as it is; then for each
	// LF, a CR goes where it was and the bytes from it on are stored again
	// one further on, over what the stores before put there. Those reach up
	// to w - 1 bytes past the step's own output and their loads w - 1 bytes
	// past its input, so the loop stops where both would leave the n bytes
	// of p or the 2n bytes of out.
	while (i + 2 * w <= n) {
		typename V::Vec v = V::load(p + i);
		V::store(out, v);
		unsigned mask = V::mask(V::eq(v, lf));
		// Most text has no LF in the next vector either.
		if (mask == 0 && i + 3 * w <= n) {
			typename V::Vec next = V::load(p + i + w);
			V::store(out + w, next);
			if (V::mask(V::eq(next, lf)) == 0) {
				out += 2 * w;
				i += 2 * w;
				continue;
			}
		}
		std::size_t crs = 0;
		while (mask != 0) {
			auto j = static_cast<std::size_t>(__builtin_ctz(mask));
			out[j + crs] = '\r';
			++crs;
			V::store(out + j + crs, V::load(p + i + j));
			mask &= mask - 1;
		}
		out += w + crs;
		i += w;
	}
	return static_cast<std::size_t>(out - start) + widen_lf_scalar(p + i, n - i, out);
}

} // namespace
} // namespace tavlo::textio
#endif
