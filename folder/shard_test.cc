#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "folder/folder.h"
#include "folder/shard.h"

namespace tavlo::folder {
namespace {

// The hash is fixed for good: a task of a later build must take the same
// share as one of this build. The values come from an independent
// implementation, Python's:
//   h = 0xcbf29ce484222325
//   for c in key: h = ((h ^ c) * 0x100000001b3) % 2**64
// "a" is also the published FNV-1a test vector.
TEST(Shard, PinnedHashValues)
{
	struct Row {
		const char *name;
		std::string key;
		std::uint64_t hash;
	};
	const Row rows[] = {
		{"empty: the offset basis", "", 0xcbf29ce484222325},
		{"one byte", "a", 0xaf63dc4c8601ec8c},
		{"SRC's own failed entry", ".", 0xaf63a34c86018bb1},
		{"a plain name", "msg-00000.eml", 0x89b8b972954fedeb},
		{"a nested path", "box/inner/m1.eml", 0x1e2c87d749cd0850},
		{"a Maildir key", "INBOX/T.M1P2.host", 0xfc586e9db465203e},
		{"bytes above 0x7f and a control byte", "caf\xc3\xa9\n", 0x8722cceed3c2f599},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		EXPECT_EQ(fnv1a(row.key), row.hash);
	}
	// The share is the hash modulo N, as the values above give it.
	EXPECT_TRUE(in_share(Shard{3, 4}, "msg-00000.eml"));
	EXPECT_TRUE(in_share(Shard{43, 64}, "msg-00000.eml"));
	EXPECT_FALSE(in_share(Shard{0, 4}, "msg-00000.eml"));
	EXPECT_TRUE(in_share(Shard{}, "msg-00000.eml")) << "without --shard every key is in";
}

TEST(Shard, ParsingAndRefusals)
{
	struct Row {
		const char *text;
		bool accepted;
		std::uint32_t index;
		std::uint32_t count;
	};
	const Row rows[] = {
		{"0/1", true, 0, 1},
		{"3/4", true, 3, 4},
		{"65535/65536", true, 65535, 65536},
		{"007/010", true, 7, 10},
		{"", false, 0, 0},
		{"1", false, 0, 0},
		{"/4", false, 0, 0},
		{"1/", false, 0, 0},
		{"4/4", false, 0, 0},
		{"5/4", false, 0, 0},
		{"0/0", false, 0, 0},
		{"0/65537", false, 0, 0},
		{"65536/65536", false, 0, 0},
		{"99999999999999999999/4", false, 0, 0},
		{"-1/4", false, 0, 0},
		{"+1/4", false, 0, 0},
		{" 1/4", false, 0, 0},
		{"1/4 ", false, 0, 0},
		{"1 /4", false, 0, 0},
		{"1//4", false, 0, 0},
		{"1/4/", false, 0, 0},
		{"0x1/4", false, 0, 0},
		{"1/4\n", false, 0, 0},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(std::string("\"") + row.text + "\"");
		Shard shard{9, 99};
		EXPECT_EQ(parse_shard(row.text, shard), row.accepted);
		if (row.accepted) {
			EXPECT_EQ(shard.index, row.index);
			EXPECT_EQ(shard.count, row.count);
		} else {
			EXPECT_EQ(shard.index, 9U) << "left as it was";
			EXPECT_EQ(shard.count, 99U);
		}
	}
}

// A tree of messages, nested and empty folders, a link and a FIFO, made in
// a fresh temporary folder and removed after.
class ShardTree : public ::testing::Test {
      protected:
	void SetUp() override
	{
		char name[] = "/tmp/tavlo-shard-test.XXXXXX";
		ASSERT_NE(mkdtemp(name), nullptr);
		root = name;
		for (const char *folder :
			{"src", "src/box", "src/box/inner", "src/empty", "src/deep", "src/deep/a", "src/deep/a/b"})
			ASSERT_EQ(mkdir((root + "/" + folder).c_str(), 0755), 0);
		for (int i = 0; i < 40; ++i) {
			const char *where[] = {"", "box/", "box/inner/", "deep/a/b/"};
			std::ofstream(root + "/src/" + where[i % 4] + "m" + std::to_string(i) + ".eml")
				<< "Subject: x\n\n";
		}
		ASSERT_EQ(symlink("m0.eml", (root + "/src/link").c_str()), 0);
		ASSERT_EQ(mkfifo((root + "/src/box/fifo").c_str(), 0600), 0);
	}

	// A Maildir++ tree: INBOX with a subfolder .Sent, each with cur, new
	// and tmp, and a uidlist.
	static void make_maildirs(const std::string &top)
	{
		for (const char *folder :
			{"", "/cur", "/new", "/tmp", "/.Sent", "/.Sent/cur", "/.Sent/new", "/.Sent/tmp"})
			ASSERT_EQ(mkdir((top + folder).c_str(), 0700), 0);
		for (const char *file : {"/cur/T.M1P2.host,S=10,W=11:2,S", "/new/T.M3P4.host", "/new/T.M5P6.host:2,",
			     "/.Sent/cur/T.M7P8.host:2,RS", "/tmp/T.M9P1.host", "/dovecot-uidlist"})
			std::ofstream(top + file) << "Subject: x\n\n";
	}

	void TearDown() override
	{
		std::string command = "rm -rf '" + root + "'";
		EXPECT_EQ(std::system(command.c_str()), 0); // NOLINT(concurrency-mt-unsafe): one test at a time
	}

	// SRC listed as a run lists it, with -r and the share given; with
	// dropped, as the task keeps it once its mirrors are made.
	static Listing list(const std::string &src, Shard shard = {}, bool dropped = false)
	{
		folder::Run run;
		run.src = src;
		run.recursive = true;
		run.shard = shard;
		EXPECT_EQ(list_source(run), ListStatus::listed);
		if (dropped)
			drop_other_shares(run);
		return run.listing;
	}

	std::string root;
};

// Each entry's name and kind, in listing order; a folder's entry as every
// task lists it, for the making of its mirror.
std::vector<std::pair<std::string, Kind>> entries_of(const Listing &l, bool theirs_too)
{
	std::vector<std::pair<std::string, Kind>> out;
	for (const Entry &e : l.entries) {
		if (theirs_too || !e.theirs)
			out.emplace_back(e.name, e.kind);
	}
	return out;
}

std::vector<std::string> folders_of(const Listing &l)
{
	std::vector<std::string> out;
	for (const ListedFolder &f : l.folders)
		out.push_back(f.name);
	return out;
}

// Each entry's key, by its name.
std::map<std::string, std::string> keys_of(const Listing &l)
{
	std::map<std::string, std::string> keys;
	for (const Entry &e : l.entries)
		keys[e.name] = shard_key(l, e);
	return keys;
}

TEST_F(ShardTree, KeysArePathsBelowSourceAsListed)
{
	Listing whole = list(root + "/src");
	std::map<std::string, std::string> keys = keys_of(whole);
	EXPECT_EQ(keys.at("m0.eml"), "m0.eml");
	EXPECT_EQ(keys.at("box"), "box");
	EXPECT_EQ(keys.at("box/inner/m2.eml"), "box/inner/m2.eml");
	EXPECT_EQ(keys.at("deep/a/b/m3.eml"), "deep/a/b/m3.eml");
	EXPECT_EQ(keys.at("link"), "link");
	// SRC's trailing slashes, and a way round to it, are no part of a key.
	for (const std::string &src : {root + "/src/", root + "/src///", root + "/src/box/../"}) {
		SCOPED_TRACE(src);
		Listing again = list(src);
		ASSERT_EQ(entries_of(again, true), entries_of(whole, true));
		for (const Entry &e : again.entries)
			EXPECT_EQ(shard_key(again, e), keys.at(e.name));
	}
	// SRC's own failed entry, as the listing names it.
	Entry self;
	self.name = ".";
	self.kind = Kind::failed;
	EXPECT_EQ(shard_key(whole, self), ".");
}

// A Maildir's message is keyed by its Maildir and base name, so that its
// flags and a move from new/ to cur/ leave it in its share; everything
// else in a Maildir by its path.
TEST_F(ShardTree, MaildirMessagesKeyedByTheirBaseNames)
{
	make_maildirs(root + "/src/INBOX");
	Listing whole = list(root + "/src");
	std::map<std::string, std::string> keys = keys_of(whole);
	EXPECT_EQ(keys.at("INBOX/cur/T.M1P2.host,S=10,W=11:2,S"), "INBOX/T.M1P2.host");
	EXPECT_EQ(keys.at("INBOX/new/T.M3P4.host"), "INBOX/T.M3P4.host");
	EXPECT_EQ(keys.at("INBOX/new/T.M5P6.host:2,"), "INBOX/T.M5P6.host");
	EXPECT_EQ(keys.at("INBOX/.Sent/cur/T.M7P8.host:2,RS"), "INBOX/.Sent/T.M7P8.host");
	EXPECT_EQ(keys.at("INBOX/tmp/T.M9P1.host"), "INBOX/tmp/T.M9P1.host");
	EXPECT_EQ(keys.at("INBOX/dovecot-uidlist"), "INBOX/dovecot-uidlist");
	EXPECT_EQ(keys.at("INBOX/cur"), "INBOX/cur") << "a folder is keyed by its path";
	// The key of the entry listed as name; none where it is not listed.
	auto key_of = [](const Listing &l, const std::string &name) {
		for (const Entry &e : l.entries) {
			if (e.name == name)
				return shard_key(l, e);
		}
		return std::string("(not listed)");
	};
	// A Maildir given as SRC: its messages by their base names alone.
	EXPECT_EQ(key_of(list(root + "/src/INBOX"), "new/T.M3P4.host"), "T.M3P4.host");
	// The message moved to cur/ with flags, as a server moves it: the same
	// key, and so in every N the same share.
	ASSERT_EQ(rename((root + "/src/INBOX/new/T.M3P4.host").c_str(),
			  (root + "/src/INBOX/cur/T.M3P4.host,S=13:2,RS").c_str()),
		0);
	EXPECT_EQ(key_of(list(root + "/src"), "INBOX/cur/T.M3P4.host,S=13:2,RS"), "INBOX/T.M3P4.host");
	// Under --shard the uidlist waits for --finish: no task keeps it.
	for (std::uint32_t k = 0; k < 4; ++k) {
		for (const Entry &e : list(root + "/src", Shard{k, 4}, true).entries)
			EXPECT_NE(e.kind, Kind::uidlist) << e.name;
	}
}

// The tasks of any N share out every entry once, each by its key, and
// each lists every folder, so that every one of them mirrors the tree.
TEST_F(ShardTree, DisjointSharesWhoseUnionIsTheListing)
{
	Listing whole = list(root + "/src");
	auto all = entries_of(whole, false);
	std::sort(all.begin(), all.end());
	ASSERT_EQ(all.size(), 40U + 2 + 6) << "messages, link, FIFO and folders";
	for (std::uint32_t n : {1U, 2U, 3U, 7U, 64U}) {
		SCOPED_TRACE("N = " + std::to_string(n));
		std::vector<std::pair<std::string, Kind>> joined;
		for (std::uint32_t k = 0; k < n; ++k) {
			Listing share = list(root + "/src", Shard{k, n});
			EXPECT_EQ(folders_of(share), folders_of(whole)) << "K = " << k << ": every folder";
			for (const Entry &e : share.entries) {
				EXPECT_EQ(in_share(Shard{k, n}, e.name), !e.theirs) << e.name;
				EXPECT_TRUE(!e.theirs || e.kind == Kind::folder)
					<< e.name << ": only folders of another share";
			}
			for (const auto &entry : entries_of(list(root + "/src", Shard{k, n}, true), true))
				joined.push_back(entry);
		}
		std::sort(joined.begin(), joined.end());
		EXPECT_EQ(joined, all) << "each entry in exactly one share";
	}
	// Every entry falls in some share of N = 3 but not all in one: the
	// test shows a share, not the whole.
	Listing first = list(root + "/src", Shard{0, 3}, true);
	EXPECT_GT(first.entries.size(), 0U);
	EXPECT_LT(first.entries.size(), all.size());
}

} // namespace
} // namespace tavlo::folder
