// Byte strings of a few MiB, as the tests of whole files have them: a file
// read in one go (a character at a time would take seconds in a build
// without optimisation), and a comparison whose failure names the first
// byte that differs rather than printing both strings.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace tavlo::testing {

// Empty when the file is not there.
inline std::string file_contents(const std::string &path)
{
	std::ifstream in(path, std::ios::binary | std::ios::ate);
	if (!in)
		return {};
	std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
	in.seekg(0);
	in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
	return bytes;
}

inline ::testing::AssertionResult same_bytes(const std::string &got, const std::string &expected)
{
	if (got == expected)
		return ::testing::AssertionSuccess();
	auto at = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
	return ::testing::AssertionFailure() << "differ at byte " << (at.first - got.begin()) << " (sizes "
					     << got.size() << " and " << expected.size() << ")";
}

} // namespace tavlo::testing
