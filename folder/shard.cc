// The share of one task: K/N parsed, the key of an entry and its hash.
#include "folder/shard.h"

#include <vector>

namespace tavlo::folder {

namespace {

// A whole number of digits only, at most max; false where it is empty,
// holds anything else, or is larger.
bool parse_number(std::string_view text, std::uint32_t max, std::uint32_t &out)
{
	if (text.empty())
		return false;
	std::uint64_t n = 0;
	for (char c : text) {
		if (c < '0' || c > '9')
			return false;
		n = n * 10 + static_cast<std::uint64_t>(c - '0');
		if (n > max)
			return false;
	}
	out = static_cast<std::uint32_t>(n);
	return true;
}

// For an entry of a Maildir's cur/ or new/, its Maildir's path, "/" and
// its base name; false for any other.
bool maildir_key(const Listing &l, const Entry &e, std::string &key)
{
	const ListedFolder &f = l.folders[e.folder];
	if (f.part != MaildirPart::cur && f.part != MaildirPart::new_mail)
		return false;
	key = joined(l.folders[f.maildir].name, std::string(base_name(last_name(e.name))));
	return true;
}

} // namespace

bool parse_shard(std::string_view text, Shard &shard)
{
	std::size_t slash = text.find('/');
	if (slash == std::string_view::npos)
		return false;
	Shard parsed;
	if (!parse_number(text.substr(0, slash), max_shards, parsed.index) ||
		!parse_number(text.substr(slash + 1), max_shards, parsed.count) || parsed.index >= parsed.count)
		return false;
	shard = parsed;
	return true;
}

std::uint64_t fnv1a(std::string_view bytes)
{
	std::uint64_t hash = 0xcbf29ce484222325;
	for (char c : bytes) {
		hash ^= static_cast<unsigned char>(c);
		hash *= 0x100000001b3;
	}
	return hash;
}

std::string shard_key(const Listing &l, const Entry &e)
{
	std::string key;
	if (maildir_key(l, e, key))
		return key;
	return e.name;
}

bool in_share(const Shard &shard, std::string_view key)
{
	return shard.count == 0 || fnv1a(key) % shard.count == shard.index;
}

void drop_other_shares(Run &run)
{
	if (run.shard.count == 0)
		return;
	std::erase_if(run.listing.entries, [](const Entry &e) { return e.theirs || e.kind == Kind::uidlist; });
}

} // namespace tavlo::folder
