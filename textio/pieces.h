// Pieces: how a reading stream's bytes are cut and handed to the passes.
//
// A piece is at most piece_max bytes and ends after its first LF, or where
// the line is longer than that; it carries its length, so a NUL is an
// ordinary byte. A stream given a sieve (sieve.h) also says of each piece
// whether it is plain, holding none of the sieve's texts, and hands out
// whole runs of plain lines at once, sifted a block at a time.
#pragma once

#include <cstddef>
#include <string_view>

#include "textio/in_stream.h"
#include "textio/sieve.h"
#include "textio/sizes.h"

namespace tavlo::textio {

// Reads the next piece into buf, line_buf_size bytes (NUL after the
// piece), and returns its length; 0 at end of file or after a read failure,
// which never yields a piece.
[[nodiscard]] std::size_t read_piece(InStream &s, char *buf);

// The pieces from the next one on are classified against sieve, which
// must stay in place while in use; null for none.
void use_sieve(InStream &s, const Sieve *sieve);

// A piece as cut from the stream's buffer, good until the next read.
// `plain`: it holds none of the texts of the stream's sieve.
struct Piece {
	std::string_view text;
	bool plain = false;
};

// The next piece, like read_piece but left where it is, not copied into a
// buffer; empty at end of file or after a read failure.
[[nodiscard]] Piece next_piece(InStream &s);

// Takes the longest run of whole lines, from the next piece on and within
// what is buffered, whose pieces are all plain: pieces a pass in the right
// state copies unchanged, handed over at once. Empty when the next line is
// not plain or not buffered whole. The view is good until the next read.
[[nodiscard]] std::string_view take_plain_lines(InStream &s);

// The same, but only as far as each line is a single piece (at most
// piece_max bytes with its LF), and never more than block_size bytes: a
// pass can apply its piece rule to the whole run where the rule never
// reaches past a line end.
[[nodiscard]] std::string_view take_plain_pieces(InStream &s);

// The last piece reading cuts from a line, or from the rest of one, that
// starts where a piece starts: all of it unless it is longer than a piece.
[[nodiscard]] inline std::string_view last_piece(std::string_view line)
{
	return line.empty() ? line : line.substr((line.size() - 1) / piece_max * piece_max);
}

} // namespace tavlo::textio
