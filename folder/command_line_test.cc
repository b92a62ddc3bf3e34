#include <gtest/gtest.h>

#include <filesystem>
#include <getopt.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "folder/folder.h"
#include "tests/temporary_folder.h"

namespace tavlo::folder {
namespace {

// What a command line comes to, as the flags letters set ("r" for -r and
// so on), -j, --shard and the two folders.
struct Parsed {
	Asked asked = Asked::refused;
	std::string why;
	std::string flags;
	int jobs = 0;
	Shard shard;
	std::string src;
	std::string dest;
};

Parsed parse(std::vector<std::string> args)
{
	args.insert(args.begin(), "tavlo-folder");
	std::vector<char *> argv;
	argv.reserve(args.size() + 1);
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	// getopt_long starts afresh, as at a process's start.
	optind = 0;
	Run run;
	Parsed p;
	p.asked = parse_arguments(run, static_cast<int>(args.size()), argv.data(), p.why);
	for (auto [set, letter] : {std::pair{run.recursive, 'r'}, {run.dry_run, 'n'}, {run.verbose, 'v'},
		     {run.skip_existing, 's'}, {run.finish, 'f'}})
		if (set)
			p.flags += letter;
	p.jobs = run.jobs;
	p.shard = run.shard;
	p.src = run.src;
	p.dest = run.dest;
	return p;
}

TEST(CommandLine, WhatEachLineAsksFor)
{
	struct Row {
		std::vector<std::string> args;
		std::string flags; // s: --skip-existing, f: --finish
		int jobs;
		Shard shard;
		std::string src, dest;
	};
	const Row rows[] = {
		{{"a", "b"}, "", 0, {}, "a", "b"},
		{{"-rnv", "--skip-existing", "a", "b"}, "rnvs", 0, {}, "a", "b"},
		{{"--recursive", "--dry-run", "--verbose", "a", "b"}, "rnv", 0, {}, "a", "b"},
		{{"-j", "4", "a", "b"}, "", 4, {}, "a", "b"},
		{{"-j4", "a", "b"}, "", 4, {}, "a", "b"},
		{{"--jobs=256", "a", "b"}, "", 256, {}, "a", "b"},
		{{"-j", "0001", "a", "b"}, "", 1, {}, "a", "b"},
		{{"--shard", "3/4", "a", "b"}, "", 0, {3, 4}, "a", "b"},
		{{"--shard=0/1", "-r", "a", "b"}, "r", 0, {0, 1}, "a", "b"},
		{{"-r", "--finish", "a", "b"}, "rf", 0, {}, "a", "b"},
		// Long options by any prefix that names one alone.
		{{"--verb", "--rec", "--skip", "a", "b"}, "rvs", 0, {}, "a", "b"},
		// Trailing slashes dropped; the root stays itself.
		{{"a/", "b///"}, "", 0, {}, "a", "b"},
		{{"/", "//"}, "", 0, {}, "/", "/"},
		// "--" ends the options: a folder may begin with '-'.
		{{"--", "-r", "b"}, "", 0, {}, "-r", "b"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(::testing::PrintToString(row.args));
		Parsed p = parse(row.args);
		ASSERT_EQ(p.asked, Asked::run) << p.why;
		EXPECT_EQ(p.flags, row.flags);
		EXPECT_EQ(p.jobs, row.jobs);
		EXPECT_EQ(p.shard.index, row.shard.index);
		EXPECT_EQ(p.shard.count, row.shard.count);
		EXPECT_EQ(p.src, row.src);
		EXPECT_EQ(p.dest, row.dest);
	}

	// -h and --version end the options at once, whatever follows.
	EXPECT_EQ(parse({"-h", "--bogus"}).asked, Asked::help);
	EXPECT_EQ(parse({"-r", "--help"}).asked, Asked::help);
	EXPECT_EQ(parse({"--version", "-j", "0"}).asked, Asked::version);
}

// Each refusal with the complaint the usage line follows.
TEST(CommandLine, RefusalsSayWhy)
{
	const std::string jobs = "N must be a whole number from 1 to 256";
	const std::string shard = "K/N must be whole numbers, K below N, N from 1 to 65536";
	struct Row {
		std::vector<std::string> args;
		std::string why;
	};
	const Row rows[] = {
		{{"-j", "0", "a", "b"}, jobs},
		{{"-j257", "a", "b"}, jobs},
		{{"-j", "99999999999999999999", "a", "b"}, jobs},
		{{"-j", "+4", "a", "b"}, jobs},
		{{"-j", "4 ", "a", "b"}, jobs},
		{{"-j", "a", "b"}, jobs}, // the folder taken as -j's value
		{{"-j", "", "a", "b"}, "option --jobs needs a value"},
		{{"a", "b", "-j"}, "two folders are needed"}, // options end at the first folder
		{{"-j"}, "option --jobs needs a value"},
		{{"--jobs"}, "option --jobs needs a value"},
		{{"--shard", "4/4", "a", "b"}, shard},
		{{"--shard=1", "a", "b"}, shard},
		{{"--shard=", "a", "b"}, "option --shard needs a value"},
		{{"--shard"}, "option --shard needs a value"},
		{{"--finish", "--shard", "0/2", "a", "b"}, "--finish cannot be given with --shard"},
		{{"-n", "--finish", "a", "b"}, "--finish cannot be given with -n"},
		{{"-x", "a", "b"}, "unknown option -x"},
		{{"-\x1b", "a", "b"}, "unknown option -?"},
		{{"--bogus=1", "a", "b"}, "unknown option --bogus"},
		{{"--verbose=1", "a", "b"}, "option --verbose takes no value"},
		{{"--s", "a", "b"}, "option --s is ambiguous"},
		{{"--ver", "a", "b"}, "option --ver is ambiguous"},
		{{}, "two folders are needed"},
		{{"a"}, "two folders are needed"},
		{{"a", "-r", "b"}, "two folders are needed"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(::testing::PrintToString(row.args));
		Parsed p = parse(row.args);
		EXPECT_EQ(p.asked, Asked::refused);
		EXPECT_EQ(p.why, row.why);
	}
}

class Paths : public testing::TemporaryFolder {};

// SRC and DEST compared as the system finds them: links resolved as far
// as the path exists, the rest taken as written.
TEST_F(Paths, CanonicalAndWithin)
{
	namespace fs = std::filesystem;
	const std::string root = fs::canonical(dir).string();
	fs::create_directories(path("real/sub"));
	fs::create_directory_symlink("real", path("link"));

	struct Row {
		std::string path;
		std::string canonical; // below the test's own folder
	};
	const Row rows[] = {
		{"real", "/real"},
		{"link", "/real"},
		{"link/sub/", "/real/sub"},
		{"link/./sub/..", "/real"},
		{"link/missing", "/real/missing"},
		{"link/missing/deeper/..", "/real/missing"},
		{"link/missing/../sub", "/real/sub"},
		{"missing/../../" + fs::path(dir).filename().string() + "/real", "/real"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.path);
		EXPECT_EQ(canonical(path(row.path)), root + row.canonical);
	}
	// Relative to the folder the run starts in, as a user types it.
	EXPECT_EQ(canonical(dir + "/link"), root + "/real");
	EXPECT_EQ(canonical("/"), "/");

	struct Pair {
		const char *outer;
		const char *inner;
		bool within;
	};
	const Pair pairs[] = {
		{"/a/b", "/a/b", true},
		{"/a/b", "/a/b/c", true},
		{"/a/b", "/a/bc", false}, // a sibling whose name begins alike
		{"/a/b", "/a", false},
		{"/", "/a", true},
		{"/", "/", true},
		{"/a", "/", false},
	};
	for (const Pair &p : pairs) {
		SCOPED_TRACE(std::string(p.outer) + " " + p.inner);
		EXPECT_EQ(within(p.outer, p.inner), p.within);
	}
	EXPECT_TRUE(within(canonical(path("link")), canonical(path("real/sub"))));
}

} // namespace
} // namespace tavlo::folder
