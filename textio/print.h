// Printing: the console's messages, with the names they show made safe to
// show. Written through an output stream like any other text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "textio/out_stream.h"

namespace tavlo::textio {

// One argument of `print`: a text for "%s" or a number for "%d".
struct Arg {
	std::string_view text;
	std::int64_t number = 0;
	Arg(std::string_view t) : text(t) {}
	Arg(const char *t) : text(t) {}
	Arg(std::int64_t n) : number(n) {}
};

// Writes format with each "%s" or "%d" replaced by the next argument. The
// texts are file names: a control byte in one is shown as "?".
void print(OutStream &s, std::string_view format, std::initializer_list<Arg> args = {});

// A name as print shows it.
[[nodiscard]] std::string shown_name(std::string_view name);

} // namespace tavlo::textio
