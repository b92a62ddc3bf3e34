// One task's share of a tree converted by many: the entries whose key
// hashes to K modulo N, with no coordination between the tasks. The hash
// and the key are fixed, as the manual names them: a task of a later
// build must take the same entries as one of an earlier build.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "folder/folder.h"

namespace tavlo::folder {

// The most tasks a tree is shared among.
inline constexpr std::uint32_t max_shards = 65536;

// K/N as --shard takes it: digits only, 0 <= K < N <= max_shards. False
// for anything else, shard left as it was.
[[nodiscard]] bool parse_shard(std::string_view text, Shard &shard);

// 64-bit FNV-1a over the bytes.
[[nodiscard]] std::uint64_t fnv1a(std::string_view bytes);

// The key an entry is shared out by: its path below SRC as listed, or
// for an entry of a Maildir's cur/ or new/ its Maildir's path, "/" and
// its base name, which its flags and a move between cur/ and new/ leave
// alone (only the base name where SRC is the Maildir). The entry needs
// its name and folder only, so that every task keys it alike without a
// stat.
[[nodiscard]] std::string shard_key(const Listing &l, const Entry &e);

// Whether the key falls in the share; every key does without --shard.
[[nodiscard]] bool in_share(const Shard &shard, std::string_view key);

// Under --shard, drops the entries listed for another task's share (the
// folders every task mirrors), once the mirrors are made or looked at,
// and the Maildirs' uidlists, which wait for every message of their
// Maildir: --finish writes them.
void drop_other_shares(Run &run);

} // namespace tavlo::folder
