// The three passes over a message. Each reads pieces through textio into
// its state's line_buf and writes through textio; none prints or ends the
// run. A pass stops early once its output stream has failed, since the run
// is over.
#pragma once

#include <cstdint>

#include "passes/scan_state.h"
#include "textio/textio.h"

namespace tavlo::passes {

// What the body pass holds back where a piece cut leaves it unsettled,
// until the next piece of the section says what it is: an escape, "=" or
// "=" and one digit; and before it a decoded CR whose line may yet end
// right after it.
struct HeldBack {
	char bytes[2] = {};
	std::size_t len = 0;
	bool cr = false;
};

// What the body passes keep of one message beside the scan state,
// value-initialised for each.
struct MessagePass {
	BodySieve body_sieve; // the texts the body is sifted for
	HeldBack held;
};

// Everything the passes change, one for each run of them: the checking
// stage has one, and the writing stage one of its own, so that it can run
// beside the join pass on a thread of its own. A few hundred KiB, part of
// a conversion and reused with it: `reset` readies it for a message
// without clearing its buffers.
struct PassState {
	// The piece being edited: a piece and the NUL kept after it.
	alignas(textio::page_size) char line_buf[textio::line_buf_size];
	// Room for a held-back escape in front of a whole piece.
	char resumed[textio::piece_max + sizeof HeldBack::bytes];
	ScanState scan;
	MessagePass msg;
};

// Back to the start of a message; the counts go to zero.
inline void reset(PassState &state)
{
	reset(state.scan);
	state.msg = MessagePass{};
}

// Input to work file: copies the message, joining the soft line breaks
// ("=" at a line end) of quoted-printable sections in the body. Returns the
// number joined, -1 when the message has markers but nothing to join, 0
// when it has no marker at all. Nested boundaries are learned from the
// body's part headers as it goes. Leaves the flags off, boundary_text empty
// and no nested boundary known; the counts stay in the scan state.
[[nodiscard]] std::int64_t join_soft_breaks(PassState &state, textio::InStream &in, textio::OutStream &work);

// Work file to output, up to and including the empty line that ends the
// header block: relabels a multipart type as multipart/alternative with
// its boundary on a TAB-indented line and every marker as "7bit", and sets
// multipart_seen, boundary_text and in_qp_section again for the body.
void rewrite_header(PassState &state, textio::InStream &work, textio::OutStream &out);

// Work file to output, from where rewrite_header stopped to the end:
// decodes the escapes of quoted-printable sections and counts them in
// decoded_count, relabels further markers, and ends a section at each
// boundary line, learning the nested boundaries again as it goes.
void decode_body(PassState &state, textio::InStream &work, textio::OutStream &out);

} // namespace tavlo::passes
