// Runs the text layer and the passes over bytes in memory, the way a run
// drives them over files.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "passes/passes.h"
#include "textio/textio.h"

namespace tavlo::testing {

// Every piece read_piece cuts from bytes.
inline std::vector<std::string> pieces_of(std::string_view bytes)
{
	auto in = std::make_unique<textio::InStream>();
	textio::attach(*in, bytes);
	std::vector<std::string> pieces;
	auto buf = std::make_unique<char[]>(textio::line_buf_size);
	while (std::size_t n = textio::read_piece(*in, buf.get()))
		pieces.emplace_back(buf.get(), n);
	return pieces;
}

// What writing text through the text layer puts on disk.
inline std::string written(std::string_view text)
{
	std::string bytes;
	auto out = std::make_unique<textio::OutStream>();
	textio::attach(*out, &bytes);
	textio::put_text(*out, text);
	(void)textio::close(*out);
	return bytes;
}

// The pass state the helpers below run the passes with, one for the test
// program, where each test looks at what a pass left.
inline passes::PassState &state()
{
	static const auto kept = std::make_unique<passes::PassState>();
	return *kept;
}

// The work file the join pass makes of input; its result stays in state().
inline std::string join(std::string_view input)
{
	passes::reset(state());
	std::string work;
	auto in = std::make_unique<textio::InStream>();
	auto out = std::make_unique<textio::OutStream>();
	textio::attach(*in, input);
	textio::attach(*out, &work);
	(void)passes::join_soft_breaks(state(), *in, *out);
	(void)textio::close(*out);
	return work;
}

// The output the header and body passes make of a work file, starting from
// the scan state as the join pass leaves it.
inline std::string rewrite(std::string_view work)
{
	passes::clear_sections(state().scan);
	state().scan.msg.decoded_count = 0;
	std::string output;
	auto in = std::make_unique<textio::InStream>();
	auto out = std::make_unique<textio::OutStream>();
	textio::attach(*in, work);
	textio::attach(*out, &output);
	passes::rewrite_header(state(), *in, *out);
	passes::decode_body(state(), *in, *out);
	(void)textio::close(*out);
	return output;
}

// The body pass alone, inside a quoted-printable section of a single-part
// message.
inline std::string decode_section(std::string_view body)
{
	passes::clear_sections(state().scan);
	state().scan.msg.decoded_count = 0;
	state().scan.msg.in_qp_section = true;
	std::string output;
	auto in = std::make_unique<textio::InStream>();
	auto out = std::make_unique<textio::OutStream>();
	textio::attach(*in, body);
	textio::attach(*out, &output);
	passes::decode_body(state(), *in, *out);
	(void)textio::close(*out);
	return output;
}

} // namespace tavlo::testing
