// The sieve: the texts a stream's pieces are classified against, each as a
// probe.
//
// A probe stands for one text the rules search pieces for: three of its
// bytes at their distances apart. Every place the text occurs holds its
// probe, so a stretch with no probe in it holds none of the texts, and the
// rules need not look at it. A probe found is only a candidate: the rules
// decide on the piece. The kernels that find probes are in
// kernels/find_probe.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavlo::textio {

struct Probe {
	char first = 0;
	char second = 0;
	char third = 0;
	std::uint8_t gap = 0;        // third stands this many bytes after first
	std::uint8_t middle_gap = 0; // second this many, at most gap
};

// Texts longer than this get a probe from their first bytes only.
inline constexpr std::size_t probe_gap_max = 255;

// The probe for a non-empty text: bytes other than "=" and "-" where it
// has them (those fill encoded text and boundaries alike), the outermost
// two and one between them. Boundaries are mostly digits, which encoded
// text is full of too: two of them alone stand at their distance in a
// third of the lines of encoded Japanese, three in almost none.
[[nodiscard]] Probe probe_for(std::string_view text);

// The texts that make a piece more than a copy for a pass, as probes: 63
// nested boundaries and the message's own fit, with room to spare.
inline constexpr std::size_t sieve_max = 72;
struct Sieve {
	Probe probes[sieve_max];
	std::size_t count = 0;
	bool everything = false; // an empty text, held by every piece
};

void clear(Sieve &sieve);
// Adds a text; an empty one makes every piece a candidate.
void add_text(Sieve &sieve, std::string_view text);

// What a stream knows of its unread bytes against its sieve (pieces.h):
// the plain_len bytes from its cursor hold no probe, up to a probe found
// (plain_to_hit) or what was buffered.
struct Sifted {
	const Sieve *sieve = nullptr;
	std::size_t plain_len = 0;
	bool plain_to_hit = false;
};

} // namespace tavlo::textio
