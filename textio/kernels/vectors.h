// The vector types the SIMD kernels are written over: each kernel body is
// one template over a vector type, instantiated once per width, V128 for
// SSE2 and V256 for AVX2. Every operation is forced inline, so it becomes
// code of the function it lands in; V256's are built for AVX2 themselves.
//
// GCC's and clang's target attribute reaches no further than the function
// it is written on: not into the templates that function instantiates.
// So a family's AVX2 file includes its bodies between TAVLO_AVX2_BEGIN and
// TAVLO_AVX2_END, after every other header, and those bodies and these
// types live in anonymous namespaces: no function built for AVX2 is one
// the linker could merge with a copy that runs on any processor.
//
// Loads and stores are unaligned, and the 32-bit Windows stack, aligned to
// 4 bytes only, never holds a vector a kernel asked for.
#pragma once

#include <cstddef>

#include "textio/kernels/dispatch.h"

#if defined(TAVLO_X86_KERNELS)
#include <immintrin.h>

#if defined(__clang__)
#define TAVLO_AVX2_BEGIN _Pragma("clang attribute push(__attribute__((target(\"avx2\"))), apply_to = function)")
#define TAVLO_AVX2_END _Pragma("clang attribute pop")
#else
#define TAVLO_AVX2_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define TAVLO_AVX2_END _Pragma("GCC pop_options")
#endif

#define TAVLO_VECTOR_OP __attribute__((always_inline)) static inline
#define TAVLO_VECTOR_OP_AVX2 __attribute__((always_inline, target("avx2"))) static inline

namespace tavlo::textio {
namespace {

// 16 bytes, one lane.
struct V128 {
	using Vec = __m128i;
	static constexpr std::size_t width = 16;
	static constexpr std::size_t lanes = 1;

	TAVLO_VECTOR_OP Vec load(const char *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
	TAVLO_VECTOR_OP void store(char *p, Vec v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }
	// Lane l from p + l * stride: here the one lane, from p.
	TAVLO_VECTOR_OP Vec load_lanes(const char *p, std::size_t /*stride*/) { return load(p); }
	TAVLO_VECTOR_OP Vec splat(char c) { return _mm_set1_epi8(c); }
	TAVLO_VECTOR_OP Vec zero() { return _mm_setzero_si128(); }
	// The same 16 bytes in every lane.
	TAVLO_VECTOR_OP Vec each_lane(Vec v) { return v; }
	TAVLO_VECTOR_OP Vec eq(Vec a, Vec b) { return _mm_cmpeq_epi8(a, b); }
	// Signed, byte by byte.
	TAVLO_VECTOR_OP Vec gt(Vec a, Vec b) { return _mm_cmpgt_epi8(a, b); }
	TAVLO_VECTOR_OP Vec and_(Vec a, Vec b) { return _mm_and_si128(a, b); }
	TAVLO_VECTOR_OP Vec or_(Vec a, Vec b) { return _mm_or_si128(a, b); }
	TAVLO_VECTOR_OP Vec adds_u8(Vec a, Vec b) { return _mm_adds_epu8(a, b); }
	// Byte by byte, a where m is all ones, b where it is zero.
	TAVLO_VECTOR_OP Vec select(Vec m, Vec a, Vec b)
	{
		return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b));
	}
	TAVLO_VECTOR_OP Vec shift_left_4_each_16_bits(Vec v) { return _mm_slli_epi16(v, 4); }
	// Each lane's bytes one place down, a zero in at its top.
	TAVLO_VECTOR_OP Vec next_byte(Vec v) { return _mm_srli_si128(v, 1); }
	// Bit i of the result is the top bit of byte i.
	TAVLO_VECTOR_OP unsigned mask(Vec v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); }
	// Bytes 1, 4, 7, 10 and 13 of each lane, five to a lane, at out; up to
	// thirds_reach bytes from out are written, those past the kept ones
	// with anything.
	static constexpr std::size_t thirds_reach = 5;
	TAVLO_VECTOR_OP void store_thirds(char *out, Vec v)
	{
		// No byte shuffle in SSE2: each byte from the 16-bit word that
		// holds it, in registers.
		out[0] = static_cast<char>(_mm_extract_epi16(v, 0) >> 8);
		out[1] = static_cast<char>(_mm_extract_epi16(v, 2));
		out[2] = static_cast<char>(_mm_extract_epi16(v, 3) >> 8);
		out[3] = static_cast<char>(_mm_extract_epi16(v, 5));
		out[4] = static_cast<char>(_mm_extract_epi16(v, 6) >> 8);
	}
};

// 32 bytes, two lanes of 16 that byte shifts keep apart.
struct V256 {
	using Vec = __m256i;
	static constexpr std::size_t width = 32;
	static constexpr std::size_t lanes = 2;

	TAVLO_VECTOR_OP_AVX2 Vec load(const char *p)
	{
		return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
	}
	TAVLO_VECTOR_OP_AVX2 void store(char *p, Vec v) { _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v); }
	TAVLO_VECTOR_OP_AVX2 Vec load_lanes(const char *p, std::size_t stride)
	{
		return _mm256_inserti128_si256(
			_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))),
			_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + stride)), 1);
	}
	TAVLO_VECTOR_OP_AVX2 Vec splat(char c) { return _mm256_set1_epi8(c); }
	TAVLO_VECTOR_OP_AVX2 Vec zero() { return _mm256_setzero_si256(); }
	TAVLO_VECTOR_OP_AVX2 Vec each_lane(__m128i v) { return _mm256_broadcastsi128_si256(v); }
	TAVLO_VECTOR_OP_AVX2 Vec eq(Vec a, Vec b) { return _mm256_cmpeq_epi8(a, b); }
	TAVLO_VECTOR_OP_AVX2 Vec gt(Vec a, Vec b) { return _mm256_cmpgt_epi8(a, b); }
	TAVLO_VECTOR_OP_AVX2 Vec and_(Vec a, Vec b) { return _mm256_and_si256(a, b); }
	TAVLO_VECTOR_OP_AVX2 Vec or_(Vec a, Vec b) { return _mm256_or_si256(a, b); }
	TAVLO_VECTOR_OP_AVX2 Vec adds_u8(Vec a, Vec b) { return _mm256_adds_epu8(a, b); }
	TAVLO_VECTOR_OP_AVX2 Vec select(Vec m, Vec a, Vec b) { return _mm256_blendv_epi8(b, a, m); }
	TAVLO_VECTOR_OP_AVX2 Vec shift_left_4_each_16_bits(Vec v) { return _mm256_slli_epi16(v, 4); }
	TAVLO_VECTOR_OP_AVX2 Vec next_byte(Vec v) { return _mm256_srli_si256(v, 1); }
	TAVLO_VECTOR_OP_AVX2 unsigned mask(Vec v) { return static_cast<unsigned>(_mm256_movemask_epi8(v)); }
	static constexpr std::size_t thirds_reach = 21;
	TAVLO_VECTOR_OP_AVX2 void store_thirds(char *out, Vec v)
	{
		const __m256i thirds = _mm256_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1,
			4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
		__m256i kept = _mm256_shuffle_epi8(v, thirds);
		// The upper lane's store covers what the lower's leaves unused.
		_mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm256_castsi256_si128(kept));
		_mm_storeu_si128(reinterpret_cast<__m128i *>(out + 5), _mm256_extracti128_si256(kept, 1));
	}
};

} // namespace
} // namespace tavlo::textio

#endif
