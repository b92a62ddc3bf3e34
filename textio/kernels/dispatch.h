// Choosing among kernels of one interface, the same way for every family.
//
// Each family keeps a table of Kernel entries from its plain reference
// kernel to its widest SIMD one, every entry saying whether this processor
// can run it. The family's entry point calls through a function pointer
// that starts as a chooser: the first call, from whichever thread, picks
// the last usable kernel and puts it in the pointer's place, so every
// later call is one relaxed load and an indirect call. Two threads racing
// on the first call both pick the same kernel, so the race is harmless.
//
// The vector kernels are built for x86 only, where SSE2 is part of every
// build (the 32-bit Windows toolchain asks for it) and AVX2 is asked of
// the processor. Each AVX2 kernel is built for AVX2 in its own functions
// only, never a whole file with -mavx2, whose inline functions the linker
// could merge into code that runs on any processor; and keeps no vector on
// the stack, which 32-bit Windows aligns to 4 bytes only.
#pragma once

#include <atomic>
#include <span>

#if defined(__x86_64__) || defined(__i386__)
#define TAVLO_X86_KERNELS 1
#endif

namespace tavlo::textio {

template <class Fn> struct Kernel {
	const char *name;
	Fn run;
	bool usable;
};

[[nodiscard]] inline bool cpu_has_avx2()
{
#if defined(TAVLO_X86_KERNELS)
	return static_cast<bool>(__builtin_cpu_supports("avx2"));
#else
	return false;
#endif
}

// The last usable kernel of a table; its first, the reference, always is.
template <class Fn> [[nodiscard]] const Kernel<Fn> &last_usable(std::span<const Kernel<Fn>> kernels)
{
	const Kernel<Fn> *chosen = kernels.data();
	for (const Kernel<Fn> &k : kernels)
		if (k.usable)
			chosen = &k;
	return *chosen;
}

// The chosen kernel of the family whose table `kernels` returns.
template <class Fn, std::span<const Kernel<Fn>> (*kernels)()> struct Chosen;

template <class R, class... A, std::span<const Kernel<R (*)(A...)>> (*kernels)()> struct Chosen<R (*)(A...), kernels> {
	static R choose_and_run(A... args)
	{
		R (*best)(A...) = last_usable(kernels()).run;
		run.store(best, std::memory_order_relaxed);
		return best(args...);
	}
	static inline std::atomic<R (*)(A...)> run{choose_and_run};
};

// Calls the chosen kernel of a family.
template <class Fn, std::span<const Kernel<Fn>> (*kernels)(), class... A> inline auto run_chosen(A... args)
{
	return Chosen<Fn, kernels>::run.load(std::memory_order_relaxed)(args...);
}

} // namespace tavlo::textio
