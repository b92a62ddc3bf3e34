// Maildir's rules over names and texts. A message's name is
// BASE[,FIELD...][:2,FLAGS]: the fields before the info are comma
// separated, and S=<n> and W=<n> among them state its sizes, which mail
// servers take without looking at the file.
#include "folder/maildir.h"

#include <algorithm>
#include <array>

namespace tavlo::folder {

namespace {

constexpr std::string_view info_mark = ":2,";

// The part of a name before its info: where its fields are.
std::string_view fields_part(std::string_view name) { return name.substr(0, name.find(info_mark)); }

bool all_digits(std::string_view s)
{
	return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Calls take(field, digits) for each field "X=<digits>" after the first
// comma of the fields part, digits being where the value lies in name.
template <typename Take> void each_size_field(std::string_view name, Take take)
{
	std::string_view head = fields_part(name);
	std::size_t comma = head.find(',');
	while (comma != std::string_view::npos) {
		std::size_t start = comma + 1;
		comma = head.find(',', start);
		std::string_view field =
			head.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
		if (field.size() > 2 && (field[0] == 'S' || field[0] == 'W') && field[1] == '=' &&
			all_digits(field.substr(2)))
			take(field[0], start + 2, field.size() - 2);
	}
}

// The value of digits, or none where it passes 64 bits.
std::optional<std::uint64_t> number(std::string_view digits)
{
	std::uint64_t n = 0;
	for (char c : digits) {
		auto d = static_cast<std::uint64_t>(c - '0');
		if (n > (UINT64_MAX - d) / 10)
			return std::nullopt;
		n = n * 10 + d;
	}
	return n;
}

// One message line of a version 3 uidlist, "UID [FIELD ...] :NAME",
// rewritten into out; false where the line is to be dropped. A line of
// another form is kept as it is.
bool rewrite_line(std::string_view line, const DestMessages &dest, std::string &out)
{
	std::size_t colon = line.find(" :");
	if (colon == std::string_view::npos) {
		out += line;
		return true;
	}
	std::string_view old_name = line.substr(colon + 2);
	auto found = dest.find(std::string(base_name(old_name)));
	if (found == dest.end())
		return false;
	const DestMessage &m = found->second;
	// The UID first, then the fields, each but S and W as it was.
	std::string_view head = line.substr(0, colon);
	std::size_t start = 0;
	bool first = true;
	while (start <= head.size()) {
		std::size_t space = head.find(' ', start);
		std::string_view token =
			head.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
		if (!first)
			out += ' ';
		if (!first && token.size() > 1 && (token[0] == 'S' || token[0] == 'W') && all_digits(token.substr(1)))
			out += token[0] + std::to_string(token[0] == 'S' ? m.size : m.crlf_size);
		else
			out += token;
		first = false;
		if (space == std::string_view::npos)
			break;
		start = space + 1;
	}
	out += " :";
	out += old_name.find(info_mark) == std::string_view::npos ? fields_part(m.name) : std::string_view(m.name);
	return true;
}

} // namespace

MaildirPart maildir_part(std::string_view name)
{
	if (name == "cur")
		return MaildirPart::cur;
	if (name == "new")
		return MaildirPart::new_mail;
	if (name == "tmp")
		return MaildirPart::tmp;
	return MaildirPart::none;
}

std::string_view base_name(std::string_view name)
{
	std::size_t end = name.size();
	for (std::string_view mark : {std::string_view(",S="), std::string_view(",W="), info_mark})
		end = std::min(end, name.find(mark));
	return name.substr(0, end);
}

std::optional<std::uint64_t> stated_size(std::string_view name, char field)
{
	std::optional<std::uint64_t> size;
	each_size_field(name, [&](char f, std::size_t at, std::size_t length) {
		if (f == field && !size)
			size = number(name.substr(at, length));
	});
	return size;
}

bool states_sizes(std::string_view name)
{
	bool any = false;
	each_size_field(name, [&any](char, std::size_t, std::size_t) { any = true; });
	return any;
}

std::string with_sizes(std::string_view name, std::uint64_t size, std::uint64_t crlf_size)
{
	std::string out;
	std::size_t done = 0;
	each_size_field(name, [&](char f, std::size_t at, std::size_t length) {
		out += name.substr(done, at - done);
		out += std::to_string(f == 'S' ? size : crlf_size);
		done = at + length;
	});
	out += name.substr(done);
	return out;
}

void add_to_crlf_size(CrlfSize &c, std::string_view piece)
{
	if (piece.empty())
		return;
	c.size += piece.size();
	for (std::size_t lf = piece.find('\n'); lf != std::string_view::npos; lf = piece.find('\n', lf + 1)) {
		bool cr = lf == 0 ? c.after_cr : piece[lf - 1] == '\r';
		c.size += cr ? 0 : 1;
	}
	c.after_cr = piece.back() == '\r';
}

bool is_stale_index(std::string_view name)
{
	static constexpr std::array<std::string_view, 4> exact{
		"dovecot.index", "dovecot.index.cache", "maildirsize", "courierimapuiddb"};
	return std::find(exact.begin(), exact.end(), name) != exact.end() || name.starts_with("dovecot.index.log") ||
		name.starts_with("dovecot.list.index");
}

UidlistStatus rewrite_uidlist(std::string_view text, const DestMessages &dest, std::string &out)
{
	out.clear();
	std::size_t end = text.find('\n');
	std::string_view header = text.substr(0, end);
	if (header.substr(0, header.find(' ')) != "3")
		return UidlistStatus::other_version;
	out += text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
	while (end != std::string_view::npos && end + 1 < text.size()) {
		std::size_t start = end + 1;
		end = text.find('\n', start);
		std::string_view line =
			text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
		if (rewrite_line(line, dest, out) && end != std::string_view::npos)
			out += '\n';
	}
	return UidlistStatus::rewritten;
}

} // namespace tavlo::folder
