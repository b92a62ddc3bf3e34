#include "textio/sieve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/memory_streams.h"
#include "textio/escapes.h"
#include "textio/line_ends.h"
#include "textio/textio.h"

namespace tavlo::textio {
namespace {

// The same pseudo-random bytes on every run.
std::uint32_t next_random(std::uint32_t &state)
{
	state = state * 1664525u + 1013904223u;
	return state >> 8;
}

// Bytes drawn from a small alphabet, so that probes hit often and at every
// offset of a vector, and near the end where no vector fits.
std::string random_text(std::uint32_t &state, std::size_t n, std::string_view alphabet)
{
	std::string s(n, ' ');
	for (char &c : s)
		c = alphabet[next_random(state) % alphabet.size()];
	return s;
}

// Every kernel the processor can run gives the reference's answer, for any
// length, any number of probes and gaps up to the longest.
TEST(FindProbe, EveryKernelAgreesWithTheReference)
{
	std::uint32_t state = 7;
	const std::string_view alphabets[] = {
		"ab=\n", "=-0123456789ABCDEF\n", "abcdefghijklmnopqrstuvwxyz=\n\t\x80\xff"};
	for (int round = 0; round < 6000; ++round) {
		std::string_view alphabet = alphabets[round % std::size(alphabets)];
		std::string text = random_text(state, next_random(state) % 700, alphabet);
		// Up to eight: the one- and two-probe paths, the few-probe ones and
		// the general loop beyond them.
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
		for (const Kernel &k : probe_kernels()) {
			if (!k.usable)
				continue;
			SCOPED_TRACE(k.name);
			ASSERT_EQ(k.find(text.data(), text.size(), probes), expected) << "round " << round;
		}
		EXPECT_EQ(find_probe(text.data(), text.size(), probes), expected);
	}
}

// A text anywhere in the bytes is found no later than its own last byte,
// whatever bytes surround it: the probe never misses the text it stands
// for.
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
			for (const Kernel &k : probe_kernels()) {
				if (k.usable) {
					EXPECT_LT(k.find(bytes.data(), bytes.size(), {&probe, 1}), at + text.size())
						<< k.name;
				}
			}
		}
	}
}

// The plain lines handed over are whole lines free of every text, and what
// follows them is the line with the first candidate.
TEST(TakePlainLines, StopsAtTheLineOfTheFirstCandidate)
{
	Sieve sieve;
	add_text(sieve, "quoted-printable");
	add_text(sieve, "=\n");
	struct Row {
		const char *name;
		std::string text;
		std::string plain;
	};
	const Row rows[] = {
		{"no candidate: every whole line", "ab\ncd\nef", "ab\ncd\n"},
		{"marker on the second line", "ab\nx quoted-printable\ncd\n", "ab\n"},
		{"soft break first", "ab=\ncd\n", ""},
		{"= not at a line end is plain", "a=b\n=\n", "a=b\n"},
		{"cr lf read as lf", "ab\r\ncd=\r\n", "ab\n"},
		{"a long plain line is whole", std::string(3000, 'p') + "\nq=\n", std::string(3000, 'p') + "\n"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		auto in = std::make_unique<InStream>();
		attach(*in, row.text);
		use_sieve(*in, &sieve);
		EXPECT_EQ(take_plain_lines(*in), row.plain);
		std::string rest;
		char buf[line_buf_size];
		while (std::size_t n = read_piece(*in, buf))
			rest.append(buf, n);
		std::string expected;
		for (const std::string &p : testing::pieces_of(row.text))
			expected += p;
		EXPECT_EQ(row.plain + rest, expected);
	}
	Sieve everything;
	add_text(everything, "");
	auto in = std::make_unique<InStream>();
	attach(*in, "ab\ncd\n");
	use_sieve(*in, &everything);
	EXPECT_EQ(take_plain_lines(*in), "");
	EXPECT_FALSE(next_piece(*in).plain);
}

// Over a text of several blocks, read by pieces and plain runs in turn and
// with the sieve changed on the way: the same pieces as read_piece cuts,
// and no piece called plain holds a text of the sieve in use.
TEST(NextPiece, PlainPiecesHoldNoText)
{
	const std::string texts[] = {"quoted-printable", "--b0", "==z=="};
	std::uint32_t state = 5;
	std::string text;
	while (text.size() < 2 * block_size + 5000) {
		std::uint32_t r = next_random(state) % 100;
		if (r < 3)
			text += texts[next_random(state) % std::size(texts)];
		else if (r < 6)
			text += std::string(next_random(state) % 1500, 'L');
		else
			text += random_text(state, next_random(state) % 40, "=-zb0qd\n");
		text += r % 2 == 0 ? "\n" : "";
	}
	Sieve one;
	add_text(one, texts[0]);
	Sieve all;
	for (const std::string &t : texts)
		add_text(all, t);
	auto in = std::make_unique<InStream>();
	attach(*in, text);
	const Sieve *sieve = &one;
	use_sieve(*in, sieve);
	// Whether bytes hold a text of the sieve in use.
	auto holds_text = [&](std::string_view bytes) {
		return std::ranges::any_of(texts, [&](const std::string &t) {
			return (sieve == &all || t == texts[0]) && bytes.find(t) != std::string_view::npos;
		});
	};
	// Whether every line of a run is one piece.
	auto whole_pieces = [](std::string_view run) {
		return std::ranges::all_of(
			testing::pieces_of(run), [](const std::string &p) { return p.back() == '\n'; });
	};
	std::string got;
	for (int i = 0;; ++i) {
		std::string_view run;
		if (i % 3 == 0)
			run = take_plain_lines(*in);
		else if (i % 3 == 1)
			run = take_plain_pieces(*in);
		ASSERT_FALSE(holds_text(run)) << "run at " << got.size();
		ASSERT_TRUE(i % 3 != 1 || whole_pieces(run)) << "run at " << got.size();
		got += run;
		if (i % 101 == 0) {
			sieve = sieve == &one ? &all : &one;
			use_sieve(*in, sieve);
		}
		Piece piece = next_piece(*in);
		if (piece.text.empty())
			break;
		ASSERT_FALSE(piece.plain && holds_text(piece.text)) << "piece at " << got.size();
		got += piece.text;
	}
	std::string expected;
	for (const std::string &p : testing::pieces_of(text))
		expected += p;
	EXPECT_EQ(got, expected);
}

// The line-end conversions of every kernel agree with the reference on
// bytes thick and thin with CR and LF (up to a vector of nothing but LF),
// at every length around a vector or two.
TEST(LineEnds, EveryKernelAgreesWithTheReference)
{
	constexpr const char *alphabets[] = {"abcdefghij\r\n", "\r\nab", "\n\n\n\n\n\n\n\na"};
	std::uint32_t state = 3;
	for (int round = 0; round < 3000; ++round) {
		std::string text = random_text(state, next_random(state) % 300, alphabets[round % 3]);
		std::string dropped = text;
		dropped.resize(drop_cr_scalar(dropped.data(), dropped.size()));
		std::string wide(2 * text.size(), '\0');
		wide.resize(widen_lf_scalar(text.data(), text.size(), wide.data()));
		std::string expected_wide;
		for (char c : text)
			expected_wide += c == '\n' ? std::string("\r\n") : std::string(1, c);
		ASSERT_EQ(wide, expected_wide);
		ASSERT_EQ(dropped.find('\r'), std::string::npos);
		for (const LineEndKernel &k : line_end_kernels()) {
			if (!k.usable)
				continue;
			SCOPED_TRACE(k.name);
			std::string d2 = text;
			d2.resize(k.drop_cr(d2.data(), d2.size()));
			ASSERT_EQ(d2, dropped) << "round " << round;
			std::string w2(2 * text.size(), '\0');
			w2.resize(k.widen_lf(text.data(), text.size(), w2.data()));
			ASSERT_EQ(w2, wide) << "round " << round;
		}
		std::string d3 = text;
		d3.resize(drop_cr(d3.data(), d3.size()));
		ASSERT_EQ(d3, dropped) << "round " << round;
	}
}

// Escapes as the reference decodes them: the run and the bytes it wrote.
struct EscapeCase {
	std::string text;
	std::size_t escapes;
	std::string bytes;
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

// Every escape kernel decodes what the reference does, from every offset
// of a vector, with room for exactly the span.
void expect_kernels_agree(std::string_view text)
{
	for (std::size_t from = 0; from <= std::min<std::size_t>(text.size(), 33); ++from) {
		std::string_view span = text.substr(from);
		std::string expected(span.size(), '\0');
		std::size_t k = decode_escapes_scalar(span.data(), span.size(), expected.data()).escapes;
		expected.resize(k);
		for (const EscapeKernel &kernel : escape_kernels()) {
			if (!kernel.usable)
				continue;
			SCOPED_TRACE(kernel.name);
			std::string in(span);
			std::vector<char> got(span.size());
			EscapeRun run = kernel.decode(in.data(), in.size(), got.data());
			ASSERT_EQ(run.escapes, k) << "from " << from << " of " << text;
			ASSERT_EQ(std::string(got.data(), run.escapes), expected) << "from " << from << " of " << text;
		}
	}
}

TEST(DecodeEscapes, ReferenceTakesTheRunOfWholeEscapes)
{
	const EscapeCase cases[] = {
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
	for (const EscapeCase &c : cases) {
		SCOPED_TRACE(c.text);
		std::string out(c.text.size(), '\0');
		EscapeRun run = decode_escapes_scalar(c.text.data(), c.text.size(), out.data());
		EXPECT_EQ(run.escapes, c.escapes);
		EXPECT_EQ(out.substr(0, run.escapes), c.bytes);
		expect_kernels_agree(c.text);
	}
}

// Runs of every length up to past two AVX2 steps, so that each kind of end
// falls at every place of a vector, and random text thick with escapes.
TEST(DecodeEscapes, EveryKernelAgreesWithTheReference)
{
	for (std::size_t n = 1; n <= 40; ++n) {
		for (std::string_view end : {"", "=", "=4", "=0D", "=00", "=4G", "=G4", " x", "=\n", "=0D=0A=41"}) {
			std::string text = escape_run(n, end);
			std::string out(text.size(), '\0');
			ASSERT_EQ(decode_escapes_scalar(text.data(), text.size(), out.data()).escapes, n) << text;
			expect_kernels_agree(text);
			// The same run in the middle of a longer span.
			expect_kernels_agree(text + escape_run(n % 7, "tail of the line\n"));
		}
	}
	std::uint32_t state = 11;
	for (int round = 0; round < 2000; ++round) {
		std::string text = random_text(state, next_random(state) % 120,
			round % 2 == 1 ? "====0D0Aaf" : "======0123456789abcdefABCDEFgG\r\n");
		expect_kernels_agree(text);
	}
}

} // namespace
} // namespace tavlo::textio
