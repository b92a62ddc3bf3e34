#include "textio/pieces.h"

#include <algorithm>
#include <cstring>

#include "textio/kernels/find_probe.h"

namespace tavlo::textio {

void use_sieve(InStream &s, const Sieve *sieve)
{
	s.msg.sifted.sieve = sieve;
	s.msg.sifted.plain_len = 0;
	s.msg.sifted.plain_to_hit = false;
}

namespace {

// Finds how far from pos the bytes hold no probe, within what is buffered.
void sift(InStream &s)
{
	std::size_t unread = buffered(s);
	if (s.msg.sifted.sieve == nullptr || s.msg.sifted.sieve->everything) {
		s.msg.sifted.plain_len = 0;
		s.msg.sifted.plain_to_hit = true;
		return;
	}
	// No text to find (a body with no boundary): all of it is plain.
	s.msg.sifted.plain_len = s.msg.sifted.sieve->count == 0
		? unread
		: find_probe(s.msg.pos, unread,
			  std::span<const Probe>(s.msg.sifted.sieve->probes, s.msg.sifted.sieve->count));
	s.msg.sifted.plain_to_hit = s.msg.sifted.plain_len < unread;
}

// Moves past n bytes; the plain stretch shrinks with them, or is gone.
void consume(InStream &s, std::size_t n)
{
	s.msg.pos += n;
	if (n <= s.msg.sifted.plain_len) {
		s.msg.sifted.plain_len -= n;
	} else {
		s.msg.sifted.plain_len = 0;
		s.msg.sifted.plain_to_hit = false;
	}
}

// The length of the piece at pos, the buffer refilled first if need be.
std::size_t cut_piece(InStream &s)
{
	if (buffered(s) < piece_max && !s.msg.at_end)
		refill(s);
	std::size_t avail = std::min(buffered(s), piece_max);
	if (avail == 0)
		return 0;
	const void *lf = std::memchr(s.msg.pos, '\n', avail);
	return lf != nullptr ? static_cast<std::size_t>(static_cast<const char *>(lf) - s.msg.pos) + 1 : avail;
}

} // namespace

Piece next_piece(InStream &s)
{
	std::size_t n = cut_piece(s);
	if (n == 0)
		return {};
	// A probe within the piece always lies within what is buffered, so a
	// stretch sifted up to the buffer's end covers every piece inside it.
	if (n > s.msg.sifted.plain_len && !s.msg.sifted.plain_to_hit)
		sift(s);
	Piece piece{std::string_view(s.msg.pos, n), n <= s.msg.sifted.plain_len && s.msg.sifted.sieve != nullptr};
	consume(s, n);
	return piece;
}

namespace {

// The length of the plain stretch from pos, the buffer refilled and sifted
// first if need be.
std::size_t plain_stretch(InStream &s)
{
	if (buffered(s) < piece_max && !s.msg.at_end)
		refill(s);
	if (!s.msg.sifted.plain_to_hit && s.msg.sifted.plain_len < buffered(s))
		sift(s);
	return s.msg.sifted.plain_len;
}

} // namespace

std::string_view take_plain_lines(InStream &s)
{
	if (s.msg.sifted.sieve == nullptr)
		return {};
	std::size_t plain = plain_stretch(s);
	// Back to the end of the last whole line of the stretch; most often
	// the candidate is on the first line, and nothing is plain.
	const char *start = s.msg.pos;
	const char *stop = start + plain;
	if (std::memchr(start, '\n', plain) == nullptr)
		stop = start;
	while (stop > start && stop[-1] != '\n')
		--stop;
	consume(s, static_cast<std::size_t>(stop - start));
	return {start, static_cast<std::size_t>(stop - start)};
}

std::string_view take_plain_pieces(InStream &s)
{
	if (s.msg.sifted.sieve == nullptr)
		return {};
	std::size_t plain = std::min(plain_stretch(s), block_size);
	const char *start = s.msg.pos;
	const char *q = start;
	const char *stop = start + plain;
	// Line by line, as long as each ends within a piece's length: within
	// a long line nothing is taken, after looking at one piece's bytes.
	while (q < stop) {
		const void *lf = std::memchr(q, '\n', std::min(piece_max, static_cast<std::size_t>(stop - q)));
		if (lf == nullptr)
			break;
		q = static_cast<const char *>(lf) + 1;
	}
	consume(s, static_cast<std::size_t>(q - start));
	return {start, static_cast<std::size_t>(q - start)};
}

std::size_t read_piece(InStream &s, char *buf)
{
	std::size_t n = cut_piece(s);
	if (n == 0)
		return 0;
	// Moved past first: the copy's stores would hold up the loads that
	// moving makes, whose addresses they resemble.
	const char *p = s.msg.pos;
	consume(s, n);
	std::memcpy(buf, p, n);
	buf[n] = '\0';
	return n;
}

} // namespace tavlo::textio
