// Choosing among kernels of one interface. Each family keeps a table from
// its plain reference kernel to its widest SIMD one, every entry saying
// whether this processor can run it; the last one that it can is used.
#pragma once

#include <span>

namespace tavlo::textio {

[[nodiscard]] inline bool cpu_has_avx2()
{
#if defined(__x86_64__) || defined(__i386__)
	return static_cast<bool>(__builtin_cpu_supports("avx2"));
#else
	return false;
#endif
}

// The last usable kernel of a table; its first, the reference, always is.
template <class Kernel> [[nodiscard]] const Kernel &last_usable(std::span<const Kernel> kernels)
{
	const Kernel *chosen = kernels.data();
	for (const Kernel &k : kernels)
		if (k.usable)
			chosen = &k;
	return *chosen;
}

} // namespace tavlo::textio
