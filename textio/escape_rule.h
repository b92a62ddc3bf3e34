// The escape rule of quoted-printable text, in one place for the decode
// pass and the kernels that decode runs of escapes: an escape is "=" and
// two hex digits of either case, and stands for the byte they spell, any
// byte but zero ("=00" stays text, as every "=" that starts no escape
// does). What becomes of a decoded CR is the pass's rule, not this one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tavlo::textio {

inline constexpr char escape_mark = '=';
inline constexpr std::size_t escape_len = 3;

// Value of a hex digit, either case; -1 for every other byte. Digits are
// ASCII, so a byte from 0x80 on is never one (the kernels compare signed).
inline constexpr std::array<std::int8_t, 256> hex_digit_value = [] {
	std::array<std::int8_t, 256> t{};
	for (auto &v : t)
		v = -1;
	for (int c = 0; c < 10; ++c)
		t['0' + c] = static_cast<std::int8_t>(c);
	for (int c = 0; c < 6; ++c) {
		t['A' + c] = static_cast<std::int8_t>(10 + c);
		t['a' + c] = static_cast<std::int8_t>(10 + c);
	}
	return t;
}();

[[nodiscard]] constexpr int hex_value(char c) { return hex_digit_value[static_cast<unsigned char>(c)]; }

// The byte the escape_len bytes at p stand for; -1 when they are no escape.
[[nodiscard]] constexpr int escape_byte(const char *p)
{
	if (p[0] != escape_mark)
		return -1;
	int hi = hex_value(p[1]);
	int lo = hex_value(p[2]);
	// Both are digits (neither is -1) and not both zero.
	if ((hi | lo) <= 0)
		return -1;
	return hi * 16 + lo;
}

} // namespace tavlo::textio
