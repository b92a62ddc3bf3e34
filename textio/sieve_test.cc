#include "textio/sieve.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/random_text.h"
#include "textio/kernels/find_probe.h"

namespace tavlo::textio {
namespace {

using testing::next_random;
using testing::random_text;

TEST(ProbeFor, NeverMissesItsText)
{
	const std::string texts[] = {"quoted-printable", "=\n", "=", "x",
		"===============5036453838475867393==", "----=_Part_1_2.3", "--", "=-=-a", std::string(131, '=') + "z",
		std::string(300, 'b') + "c"};
	std::uint32_t state = 11;
	for (const std::string &text : texts) {
		SCOPED_TRACE(text);
		Probe probe = probe_for(text);
		for (int round = 0; round < 200; ++round) {
			std::string filler = random_text(state, next_random(state) % 300, "=-0123456789ABCDEF\n xyz");
			std::size_t at = next_random(state) % (filler.size() + 1);
			std::string bytes = filler.substr(0, at) + text + filler.substr(at);
			for (const auto &k : find_probe_kernels()) {
				if (k.usable) {
					EXPECT_LT(k.run(bytes.data(), bytes.size(), {&probe, 1}), at + text.size())
						<< k.name;
				}
			}
		}
	}
}

// Past the room for probes, or with an empty text, every piece is a
// candidate; clearing starts afresh.
TEST(AddText, TooManyOrEmptyTextsMakeEverythingACandidate)
{
	Sieve sieve;
	for (std::size_t i = 0; i < sieve_max; ++i)
		add_text(sieve, "boundary" + std::to_string(i));
	EXPECT_EQ(sieve.count, sieve_max);
	EXPECT_FALSE(sieve.everything);
	add_text(sieve, "one more");
	EXPECT_TRUE(sieve.everything);
	clear(sieve);
	EXPECT_EQ(sieve.count, 0u);
	EXPECT_FALSE(sieve.everything);
	add_text(sieve, "");
	EXPECT_TRUE(sieve.everything);
}

} // namespace
} // namespace tavlo::textio
