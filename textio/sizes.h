// The sizes the text layer's buffers are made from, together, with the
// invariants that tie them.
#pragma once

#include <cstddef>

namespace tavlo::textio {

// One piece and the NUL kept after it, so a piece can be shown as C text.
inline constexpr std::size_t line_buf_size = 1024;
inline constexpr std::size_t piece_max = line_buf_size - 1;

// Streams move data in page-aligned blocks this large: big enough that a
// read or write costs little per byte, small enough to stay in the cache
// while the other thread works on the block beside it.
inline constexpr std::size_t page_size = 4096;
inline constexpr std::size_t block_size = std::size_t{256} * 1024;
static_assert(block_size >= 2 * line_buf_size && block_size % page_size == 0);

// In front of each read block, room for the unread end of the block before
// it (less than a piece), so a piece always lies in one buffer. A page, so
// the block's own bytes start page-aligned.
inline constexpr std::size_t lead_room = page_size;
static_assert(lead_room >= piece_max);

} // namespace tavlo::textio
