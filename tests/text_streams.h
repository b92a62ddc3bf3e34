// The text layer over bytes in memory: what it cuts from them and what it
// puts on disk.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

} // namespace tavlo::testing
