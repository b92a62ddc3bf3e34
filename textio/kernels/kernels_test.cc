// Every kernel against the scalar reference of its family. Each vector
// kernel has a test of its own, skipped by name where this build or this
// processor cannot run it, so a run says which kernels it did not check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/random_text.h"
#include "textio/kernels/escapes.h"
#include "textio/kernels/find_probe.h"
#include "textio/kernels/line_ends.h"

namespace tavlo::textio {
namespace {

using testing::next_random;
using testing::random_text;

// The kernel of a family by name, if this build has it and the processor
// can run it.
template <class Fn> const Kernel<Fn> *usable(std::span<const Kernel<Fn>> kernels, std::string_view name)
{
	for (const Kernel<Fn> &k : kernels)
		if (k.name == name && k.usable)
			return &k;
	return nullptr;
}

#define SKIP_UNLESS_USABLE(k, kernels, name)                                                                           \
	const auto *k = usable(kernels, name);                                                                         \
	if ((k) == nullptr)                                                                                            \
	GTEST_SKIP() << "kernel " << (name) << ": not in this build, or this processor cannot run it"

// For any length, any number of probes and gaps up to the longest: up to
// eight probes take the one- and two-probe paths, the few-probe ones and
// the general loop beyond them.
void expect_finds_as_reference(FindProbe find)
{
	std::uint32_t state = 7;
	const std::string_view alphabets[] = {
		"ab=\n", "=-0123456789ABCDEF\n", "abcdefghijklmnopqrstuvwxyz=\n\t\x80\xff"};
	for (int round = 0; round < 6000; ++round) {
		std::string_view alphabet = alphabets[round % std::size(alphabets)];
		std::string text = random_text(state, next_random(state) % 700, alphabet);
		std::vector<Probe> probes(next_random(state) % 9);
		for (Probe &p : probes) {
			p.first = alphabet[next_random(state) % alphabet.size()];
			p.second = alphabet[next_random(state) % alphabet.size()];
			p.third = alphabet[next_random(state) % alphabet.size()];
			p.gap = static_cast<std::uint8_t>(
				round % 7 == 0 ? next_random(state) % 256 : next_random(state) % 20);
			p.middle_gap = static_cast<std::uint8_t>(next_random(state) % (p.gap + 1u));
		}
		std::size_t expected = find_probe_scalar(text.data(), text.size(), probes);
		ASSERT_EQ(find(text.data(), text.size(), probes), expected) << "round " << round;
	}
}

TEST(FindProbe, ReferenceFindsTheFirstPlaceOfAnyProbe)
{
	const Probe probes[] = {{'a', 'b', 'c', 4, 2}, {'x', 'x', 'y', 1, 0}};
	EXPECT_EQ(find_probe_scalar("..a.b.c", 7, probes), 2u);
	EXPECT_EQ(find_probe_scalar("a.b.c..xy", 9, probes), 0u);
	EXPECT_EQ(find_probe_scalar("....xy", 6, probes), 4u);
	// The third byte must lie within the n bytes.
	EXPECT_EQ(find_probe_scalar("..a.b.c", 6, probes), 6u);
	EXPECT_EQ(find_probe_scalar("abc", 3, {}), 3u);
}

TEST(FindProbe, Sse2AgreesWithTheReference)
{
	SKIP_UNLESS_USABLE(k, find_probe_kernels(), "sse2");
	expect_finds_as_reference(k->run);
}

TEST(FindProbe, Avx2AgreesWithTheReference)
{
	SKIP_UNLESS_USABLE(k, find_probe_kernels(), "avx2");
	expect_finds_as_reference(k->run);
}

TEST(FindProbe, ChosenAgreesWithTheReference) { expect_finds_as_reference(find_probe); }

// Bytes thick and thin with CR and LF (up to a vector of nothing but LF),
// at every length around a vector or two.
template <class Test> void for_line_end_texts(Test test)
{
	constexpr const char *alphabets[] = {"abcdefghij\r\n", "\r\nab", "\n\n\n\n\n\n\n\na"};
	std::uint32_t state = 3;
	for (int round = 0; round < 3000; ++round) {
		SCOPED_TRACE(round);
		test(random_text(state, next_random(state) % 300, alphabets[round % 3]));
		if (::testing::Test::HasFatalFailure())
			return;
	}
}

void expect_drops_as_reference(DropCr drop)
{
	for_line_end_texts([&](const std::string &text) {
		std::string dropped = text;
		dropped.resize(drop_cr_scalar(dropped.data(), dropped.size()));
		std::string got = text;
		got.resize(drop(got.data(), got.size()));
		ASSERT_EQ(got, dropped);
	});
}

void expect_widens_as_reference(WidenLf widen)
{
	for_line_end_texts([&](const std::string &text) {
		std::string wide(2 * text.size(), '\0');
		wide.resize(widen_lf_scalar(text.data(), text.size(), wide.data()));
		std::string got(2 * text.size(), '\0');
		got.resize(widen(text.data(), text.size(), got.data()));
		ASSERT_EQ(got, wide);
	});
}

TEST(LineEnds, ReferenceDropsEveryCrAndWidensEveryLf)
{
	for_line_end_texts([](const std::string &text) {
		std::string dropped = text;
		dropped.resize(drop_cr_scalar(dropped.data(), dropped.size()));
		std::string expected_dropped;
		for (char c : text)
			if (c != '\r')
				expected_dropped += c;
		ASSERT_EQ(dropped, expected_dropped);
		std::string wide(2 * text.size(), '\0');
		wide.resize(widen_lf_scalar(text.data(), text.size(), wide.data()));
		std::string expected_wide;
		for (char c : text)
			expected_wide += c == '\n' ? std::string("\r\n") : std::string(1, c);
		ASSERT_EQ(wide, expected_wide);
	});
}

TEST(LineEnds, Sse2DropsCrAsTheReference)
{
	SKIP_UNLESS_USABLE(k, drop_cr_kernels(), "sse2");
	expect_drops_as_reference(k->run);
}

TEST(LineEnds, Avx2DropsCrAsTheReference)
{
	SKIP_UNLESS_USABLE(k, drop_cr_kernels(), "avx2");
	expect_drops_as_reference(k->run);
}

TEST(LineEnds, Sse2WidensLfAsTheReference)
{
	SKIP_UNLESS_USABLE(k, widen_lf_kernels(), "sse2");
	expect_widens_as_reference(k->run);
}

TEST(LineEnds, Avx2WidensLfAsTheReference)
{
	SKIP_UNLESS_USABLE(k, widen_lf_kernels(), "avx2");
	expect_widens_as_reference(k->run);
}

// The chosen kernels, and drop_cr's start at the first CR.
TEST(LineEnds, ChosenAgreeWithTheReference)
{
	expect_drops_as_reference(drop_cr);
	expect_widens_as_reference(widen_lf);
}

// Escapes as the reference decodes them: the run and the bytes it wrote.
struct EscapeRow {
	std::string text;
	std::size_t escapes;
	std::string bytes;
};
const EscapeRow escape_rows[] = {
	{"", 0, ""},
	{"=41=62=c3=C3", 4, "Ab\xc3\xc3"},
	{"=e3=81=82 text", 3, "\xe3\x81\x82"},
	// A digit that is none, first or second.
	{"=41=G1=42", 1, "A"},
	{"=41=4g=42", 1, "A"},
	{"=41=:1", 1, "A"},
	{"=41=/1", 1, "A"},
	{"=41=1@", 1, "A"},
	{"=41=1`", 1, "A"},
	// "=" at the end, with a digit or none: held back by the pass.
	{"=41=", 1, "A"},
	{"=41=4", 1, "A"},
	// Zero is no escape; CR is left to the pass.
	{"=41=00=42", 1, "A"},
	{"=41=0D=0A", 1, "A"},
	{"=41=0d", 1, "A"},
	{"=0A=0D", 1, "\n"},
	// A soft break, plain text and the line end stop it.
	{"=41=\n=42", 1, "A"},
	{"=41A", 1, "A"},
	{"=41\n", 1, "A"},
	{"a=41", 0, ""},
};

// Runs of n escapes of either case, each decoding to a byte other than
// zero and CR, then what ends them.
std::string escape_run(std::size_t n, std::string_view end)
{
	std::string s;
	for (std::size_t i = 0; i < n; ++i) {
		static constexpr std::string_view digits = "0123456789ABCDEFabcdef";
		s += '=';
		s += digits[(i * 7 + 1) % digits.size()];
		s += digits[(i * 5 + 3) % digits.size()];
	}
	return s + std::string(end);
}

// The kernel decodes what the reference does, from every offset of a
// vector, with room for exactly the span.
void expect_decodes_as_reference(DecodeEscapes decode, std::string_view text)
{
	for (std::size_t from = 0; from <= std::min<std::size_t>(text.size(), 33); ++from) {
		std::string_view span = text.substr(from);
		std::string expected(span.size(), '\0');
		std::size_t k = decode_escapes_scalar(span.data(), span.size(), expected.data()).escapes;
		expected.resize(k);
		std::string in(span);
		std::vector<char> got(span.size());
		EscapeRun run = decode(in.data(), in.size(), got.data());
		ASSERT_EQ(run.escapes, k) << "from " << from << " of " << text;
		ASSERT_EQ(std::string(got.data(), run.escapes), expected) << "from " << from << " of " << text;
	}
}

// Runs of every length up to past two AVX2 steps, so that each kind of end
// falls at every place of a vector, and random text thick with escapes.
void expect_decodes_as_reference(DecodeEscapes decode)
{
	for (const EscapeRow &row : escape_rows)
		ASSERT_NO_FATAL_FAILURE(expect_decodes_as_reference(decode, row.text));
	for (std::size_t n = 1; n <= 40; ++n) {
		for (std::string_view end : {"", "=", "=4", "=0D", "=00", "=4G", "=G4", " x", "=\n", "=0D=0A=41"}) {
			std::string text = escape_run(n, end);
			ASSERT_NO_FATAL_FAILURE(expect_decodes_as_reference(decode, text));
			// The same run in the middle of a longer span.
			ASSERT_NO_FATAL_FAILURE(
				expect_decodes_as_reference(decode, text + escape_run(n % 7, "tail of the line\n")));
		}
	}
	std::uint32_t state = 11;
	for (int round = 0; round < 2000; ++round) {
		std::string text = random_text(state, next_random(state) % 120,
			round % 2 == 1 ? "====0D0Aaf" : "======0123456789abcdefABCDEFgG\r\n");
		ASSERT_NO_FATAL_FAILURE(expect_decodes_as_reference(decode, text));
	}
}

TEST(DecodeEscapes, ReferenceTakesTheRunOfWholeEscapes)
{
	for (const EscapeRow &row : escape_rows) {
		SCOPED_TRACE(row.text);
		std::string out(row.text.size(), '\0');
		EscapeRun run = decode_escapes_scalar(row.text.data(), row.text.size(), out.data());
		EXPECT_EQ(run.escapes, row.escapes);
		EXPECT_EQ(out.substr(0, run.escapes), row.bytes);
	}
}

TEST(DecodeEscapes, Sse2AgreesWithTheReference)
{
	SKIP_UNLESS_USABLE(k, escape_kernels(), "sse2");
	expect_decodes_as_reference(k->run);
}

TEST(DecodeEscapes, Avx2AgreesWithTheReference)
{
	SKIP_UNLESS_USABLE(k, escape_kernels(), "avx2");
	expect_decodes_as_reference(k->run);
}

TEST(DecodeEscapes, ChosenAgreesWithTheReference) { expect_decodes_as_reference(decode_escapes); }

} // namespace
} // namespace tavlo::textio
