#include "textio/print.h"

namespace tavlo::textio {

namespace {

// A name as the console shows it: each control byte (below 0x20, and 0x7F)
// becomes "?", so a file name cannot end a line, move the cursor or clear
// the screen. Bytes from 0x80 on are Shift_JIS or UTF-8 text and stay.
bool shown_as_is(char c)
{
	auto byte = static_cast<unsigned char>(c);
	return byte >= 0x20 && byte != 0x7f;
}

void put_shown(OutStream &s, std::string_view text)
{
	std::size_t start = 0;
	for (std::size_t i = 0; i < text.size(); ++i) {
		if (shown_as_is(text[i]))
			continue;
		put_text(s, text.substr(start, i - start));
		put_text(s, "?");
		start = i + 1;
	}
	put_text(s, text.substr(start));
}

} // namespace

std::string shown_name(std::string_view name)
{
	std::string out(name);
	for (char &c : out) {
		if (!shown_as_is(c))
			c = '?';
	}
	return out;
}

void print(OutStream &s, std::string_view format, std::initializer_list<Arg> args)
{
	const Arg *arg = args.begin();
	std::size_t start = 0;
	for (std::size_t i = 0; i + 1 < format.size(); ++i) {
		if (format[i] != '%' || (format[i + 1] != 's' && format[i + 1] != 'd') || arg == args.end())
			continue;
		put_text(s, format.substr(start, i - start));
		if (format[i + 1] == 's') {
			put_shown(s, arg->text);
		} else {
			// Signed decimal, built from the end; the magnitude is taken
			// unsigned so the most negative value needs no special case.
			char digits[24];
			char *d = digits + sizeof digits;
			std::uint64_t v = arg->number < 0 ? 0 - static_cast<std::uint64_t>(arg->number)
							  : static_cast<std::uint64_t>(arg->number);
			do {
				*--d = static_cast<char>('0' + v % 10);
				v /= 10;
			} while (v != 0);
			if (arg->number < 0)
				*--d = '-';
			put_text(s, std::string_view(d, static_cast<std::size_t>(digits + sizeof digits - d)));
		}
		++arg;
		start = i + 2;
		++i;
	}
	put_text(s, format.substr(start));
}

} // namespace tavlo::textio
