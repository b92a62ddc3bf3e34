// Runs the passes over bytes in memory, the way a run drives them over
// files. Each run takes the pass state it is given, which a test keeps to
// look at what the passes left, or a fresh one of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "passes/passes.h"
#include "textio/textio.h"

namespace tavlo::testing {

// A pass state for one test. A few hundred KiB: on the heap.
[[nodiscard]] inline std::unique_ptr<passes::PassState> new_pass_state()
{
	return std::make_unique<passes::PassState>();
}

// The work file the join pass makes of input, from the start of a message.
inline std::string join(passes::PassState &state, std::string_view input)
{
	passes::reset(state);
	std::string work;
	auto in = std::make_unique<textio::InStream>();
	auto out = std::make_unique<textio::OutStream>();
	textio::attach(*in, input);
	textio::attach(*out, &work);
	(void)passes::join_soft_breaks(state, *in, *out);
	(void)textio::close(*out);
	return work;
}

// The output the header and body passes make of a work file, from a state
// readied for the message as the writing stage readies its own.
inline std::string rewrite(passes::PassState &state, std::string_view work)
{
	passes::reset(state);
	std::string output;
	auto in = std::make_unique<textio::InStream>();
	auto out = std::make_unique<textio::OutStream>();
	textio::attach(*in, work);
	textio::attach(*out, &output);
	passes::rewrite_header(state, *in, *out);
	passes::decode_body(state, *in, *out);
	(void)textio::close(*out);
	return output;
}

// The body pass alone, inside a quoted-printable section of a single-part
// message.
inline std::string decode_section(passes::PassState &state, std::string_view body)
{
	passes::reset(state);
	state.scan.msg.in_qp_section = true;
	std::string output;
	auto in = std::make_unique<textio::InStream>();
	auto out = std::make_unique<textio::OutStream>();
	textio::attach(*in, body);
	textio::attach(*out, &output);
	passes::decode_body(state, *in, *out);
	(void)textio::close(*out);
	return output;
}

// The same, each with a fresh state, for a test that looks at the bytes
// alone.
inline std::string join(std::string_view input) { return join(*new_pass_state(), input); }
inline std::string rewrite(std::string_view work) { return rewrite(*new_pass_state(), work); }
inline std::string decode_section(std::string_view body) { return decode_section(*new_pass_state(), body); }

} // namespace tavlo::testing
