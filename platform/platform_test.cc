#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace tavlo::platform {
namespace {

namespace fs = std::filesystem;

// Each test in a fresh folder of its own below the current one; paths are
// relative, as a user gives them.
class Platform : public ::testing::Test {
      protected:
	void SetUp() override
	{
		const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
		dir = std::string("platform_test.") + info->name();
		fs::remove_all(dir);
		fs::create_directory(dir);
	}
	void TearDown() override { fs::remove_all(dir); }

	[[nodiscard]] std::string path(const std::string &name) const { return dir + "/" + name; }

	void make_file(const std::string &name, const std::string &bytes) const
	{
		std::ofstream(path(name), std::ios::binary) << bytes;
	}

	[[nodiscard]] static std::string contents(const std::string &p)
	{
		std::ifstream in(p, std::ios::binary);
		return {std::istreambuf_iterator<char>(in), {}};
	}

	std::string dir;
};

TEST_F(Platform, EntryExistsForEveryKindOfEntry)
{
	make_file("file", "x");
	fs::create_directory(path("folder"));
#if !defined(_WIN32)
	ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);
#endif
	struct Row {
		std::string name;
		bool exists;
	};
	const Row rows[] = {
		{"file", true},
		{"folder", true},
#if !defined(_WIN32)
		{"dangling", true},
#endif
		{"missing", false},
		{"missing/file", false},
		{"fil?", false},
		{"", false},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		EXPECT_EQ(entry_exists(row.name.empty() ? "" : path(row.name).c_str()), row.exists);
	}
}

TEST_F(Platform, CreateNewRefusesAnyExistingEntryUntouched)
{
	make_file("file", "keep me");
	fs::create_directory(path("folder"));
	for (const char *name : {"file", "folder"}) {
		SCOPED_TRACE(name);
		OpenStatus status = OpenStatus::ok;
		EXPECT_EQ(create_new(path(name).c_str(), status), no_handle);
		EXPECT_EQ(status, OpenStatus::exists);
	}
	EXPECT_EQ(contents(path("file")), "keep me");

	OpenStatus status = OpenStatus::exists;
	EXPECT_EQ(create_new(path("missing/file").c_str(), status), no_handle);
	EXPECT_EQ(status, OpenStatus::failed);

	Handle h = create_new(path("new").c_str(), status);
	ASSERT_NE(h, no_handle);
	EXPECT_EQ(status, OpenStatus::ok);
	EXPECT_TRUE(close(h));
	EXPECT_TRUE(entry_exists(path("new").c_str()));
}

// Every byte goes through unchanged: no CR is added or dropped and Ctrl-Z
// does not end the file at this level.
TEST_F(Platform, BytesRoundTripUnchanged)
{
	const std::string bytes("a\r\nb\nc\r\x1a\0d\xff\n", 12);
	OpenStatus status;
	Handle out = create_new(path("bytes").c_str(), status);
	ASSERT_NE(out, no_handle);
	EXPECT_TRUE(write_all(out, bytes.data(), bytes.size()));
	EXPECT_TRUE(close(out));
	EXPECT_EQ(contents(path("bytes")), bytes);

	Handle in = open_read(path("bytes").c_str(), status);
	ASSERT_NE(in, no_handle);
	char buf[64];
	std::ptrdiff_t got = read(in, buf, sizeof buf);
	ASSERT_EQ(got, static_cast<std::ptrdiff_t>(bytes.size()));
	EXPECT_EQ(std::string(buf, static_cast<std::size_t>(got)), bytes);
	EXPECT_EQ(read(in, buf, sizeof buf), 0);
	EXPECT_TRUE(close(in));
}

TEST_F(Platform, OpenReadRefusesFoldersAndMissingFiles)
{
	fs::create_directory(path("folder"));
	struct Row {
		std::string name;
		OpenStatus status;
	};
	const Row rows[] = {
		{"folder", OpenStatus::is_directory},
		{"missing", OpenStatus::failed},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		OpenStatus status = OpenStatus::ok;
		EXPECT_EQ(open_read(path(row.name).c_str(), status), no_handle);
		EXPECT_EQ(status, row.status);
	}
}

TEST_F(Platform, SameFileByIdentityNotByName)
{
	make_file("work.tmp", "w");
	make_file("other", "w");
	fs::create_directory(path("sub"));
	OpenStatus status;
	Handle h = open_read(path("work.tmp").c_str(), status);
	ASSERT_NE(h, no_handle);
	EXPECT_TRUE(same_file(h, path("work.tmp").c_str()));
	EXPECT_TRUE(same_file(h, (dir + "/sub/../work.tmp").c_str()));
	EXPECT_TRUE(same_file(h, fs::absolute(path("work.tmp")).string().c_str()));
	EXPECT_FALSE(same_file(h, path("other").c_str()));
	EXPECT_FALSE(same_file(h, path("missing").c_str()));
	EXPECT_TRUE(close(h));
}

// A second run waits for the first one's lock, even after the first has
// closed its writing handle, and only then empties the work file.
TEST_F(Platform, WorkLockMakesASecondRunWait)
{
	make_file("tool.tmp", "first run's work");
	std::string work = path("tool.tmp");
	Handle lock = no_handle;
	Handle first = open_work_locked(work.c_str(), lock);
	ASSERT_NE(first, no_handle);
	ASSERT_NE(lock, no_handle);
	const std::string written = "first run's work";
	EXPECT_TRUE(write_all(first, written.data(), written.size()));
	EXPECT_TRUE(close(first));

	std::atomic<bool> got_lock = false;
	Handle second_lock = no_handle;
	Handle second = no_handle;
	std::thread other([&] {
		second = open_work_locked(work.c_str(), second_lock);
		got_lock = true;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	EXPECT_FALSE(got_lock) << "the second run must wait";
	EXPECT_EQ(contents(work), written) << "not emptied while locked";
	unlock(lock);
	other.join();
	ASSERT_NE(second, no_handle);
	EXPECT_EQ(contents(work), "");
	EXPECT_TRUE(close(second));
	unlock(second_lock);
}

TEST(PlatformPaths, ExecutablePathNamesThisProgram)
{
	char exe[path_max];
	std::size_t n = executable_path(exe, sizeof exe, nullptr);
	ASSERT_GT(n, 0u);
	EXPECT_EQ(exe[n], '\0');
	EXPECT_TRUE(fs::path(exe).is_absolute()) << exe;
	EXPECT_EQ(fs::path(exe).stem().string(), "tavlo_unit_tests");
	EXPECT_TRUE(entry_exists(exe));
	EXPECT_EQ(executable_path(exe, n, nullptr), 0u) << "a path that does not fit is refused";
}

TEST(PlatformPaths, Separators)
{
	EXPECT_TRUE(is_separator('/'));
#if defined(_WIN32)
	EXPECT_TRUE(is_separator('\\'));
#else
	EXPECT_FALSE(is_separator('\\'));
#endif
	EXPECT_FALSE(is_separator('.'));
	EXPECT_FALSE(is_separator(':'));
}

} // namespace
} // namespace tavlo::platform
