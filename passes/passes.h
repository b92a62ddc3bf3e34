// The three passes over a message. Each reads pieces through textio into
// line_buf and writes through textio; none prints or ends the run. A pass
// stops early once its output stream has failed, since the run is over.
#pragma once

#include <cstdint>

#include "passes/scan_state.h"
#include "textio/textio.h"

namespace tavlo::passes {

// Input to work file: copies the message, joining the soft line breaks
// ("=" at a line end) of quoted-printable sections in the body. Returns the
// number joined, -1 when the message has markers but nothing to join, 0
// when it has no marker at all. Nested boundaries are learned from the
// body's part headers as it goes. Leaves the flags off, boundary_text empty
// and no nested boundary known; the counts stay in scan.
[[nodiscard]] std::int64_t join_soft_breaks(textio::InStream &in, textio::OutStream &work);

// Work file to output, up to and including the empty line that ends the
// header block: relabels a multipart type as multipart/alternative with
// its boundary on a TAB-indented line and every marker as "7bit", and sets
// multipart_seen, boundary_text and in_qp_section again for the body.
void rewrite_header(textio::InStream &work, textio::OutStream &out);

// Work file to output, from where rewrite_header stopped to the end:
// decodes the escapes of quoted-printable sections and counts them in
// decoded_count, relabels further markers, and ends a section at each
// boundary line, learning the nested boundaries again as it goes.
void decode_body(textio::InStream &work, textio::OutStream &out);

} // namespace tavlo::passes
