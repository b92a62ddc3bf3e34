// The reference kernel: every position, every probe, one byte at a time.
#include "textio/kernels/find_probe.h"

namespace tavlo::textio {

std::size_t find_probe_scalar(const char *p, std::size_t n, std::span<const Probe> probes)
{
	for (std::size_t k = 0; k < n; ++k)
		for (const Probe &probe : probes)
			if (k + probe.gap < n && p[k] == probe.first && p[k + probe.middle_gap] == probe.second &&
				p[k + probe.gap] == probe.third)
				return k;
	return n;
}

} // namespace tavlo::textio
