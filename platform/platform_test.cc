#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <vector>

#include "tests/temporary_folder.h"

#if defined(_WIN32)
#include <windows.h>

#include <aclapi.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tavlo::platform {
namespace {

namespace fs = std::filesystem;

[[nodiscard]] std::string repeat(const std::string &text, int times)
{
	std::string out;
	for (int i = 0; i < times; ++i)
		out += text;
	return out;
}

// Each test in a fresh folder of its own below the current one; paths are
// relative, as a user gives them.
class Platform : public testing::TemporaryFolder {
      protected:
	void TearDown() override
	{
		discard_temporary(t);
		TemporaryFolder::TearDown();
	}

	// The test's temporary, as a conversion holds its own.
	mutable Temporary t;
	// What the last open_work_locked of the test's own thread said.
	WorkStatus work_status = WorkStatus::failed;

	void make_file(const std::string &name, const std::string &bytes) const
	{
		std::ofstream(path(name), std::ios::binary) << bytes;
	}

	// The temporary for a new file of that name, as a run makes its output,
	// with the permissions of a file made here.
	[[nodiscard]] Handle new_temporary(const std::string &name) const
	{
		make_file(".like", "");
		OpenStatus status;
		Handle like = open_read(path(".like").c_str());
		if (like == no_handle)
			return no_handle;
		Handle out = create_temporary(t, path(name).c_str(), like, {}, status);
		(void)close(like);
		fs::remove(path(".like"));
		return out;
	}

	[[nodiscard]] static std::string contents(const std::string &p)
	{
		std::ifstream in(p, std::ios::binary);
		return {std::istreambuf_iterator<char>(in), {}};
	}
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

// Publishing never replaces an entry that took the name, of any kind, and
// leaves it untouched; the temporary then goes when it is discarded.
TEST_F(Platform, PublishRefusesAnyExistingEntryUntouched)
{
	make_file("file", "keep me");
	fs::create_directory(path("folder"));
	std::vector<std::string> names = {"file", "folder"};
#if !defined(_WIN32)
	fs::create_symlink("nowhere", path("dangling"));
	names.emplace_back("dangling");
#endif
	for (const std::string &name : names) {
		SCOPED_TRACE(name);
		Handle out = new_temporary(name);
		ASSERT_NE(out, no_handle);
		EXPECT_TRUE(close(out));
		EXPECT_EQ(publish_temporary(t, path(name).c_str()), PublishStatus::exists);
		discard_temporary(t);
		EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()),
			static_cast<std::ptrdiff_t>(names.size()));
	}
	EXPECT_EQ(contents(path("file")), "keep me");
	EXPECT_TRUE(fs::is_directory(path("folder")));
#if !defined(_WIN32)
	EXPECT_EQ(fs::read_symlink(path("dangling")), "nowhere");
#endif
}

// Every byte goes through unchanged: no CR is added or dropped and Ctrl-Z
// does not end the file at this level.
TEST_F(Platform, BytesRoundTripUnchanged)
{
	const std::string bytes("a\r\nb\nc\r\x1a\0d\xff\n", 12);
	Handle out = new_temporary("bytes");
	ASSERT_NE(out, no_handle);
	EXPECT_TRUE(write_all(out, bytes.data(), bytes.size()));
	EXPECT_TRUE(close(out));
	EXPECT_EQ(publish_temporary(t, path("bytes").c_str()), PublishStatus::published);
	EXPECT_EQ(contents(path("bytes")), bytes);

	Handle in = open_read(path("bytes").c_str());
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
	for (const char *name : {"folder", "missing"}) {
		SCOPED_TRACE(name);
		EXPECT_EQ(open_read(path(name).c_str()), no_handle);
	}
}

TEST_F(Platform, SameFileByIdentityNotByName)
{
	make_file("work.tmp", "w");
	make_file("other", "w");
	fs::create_directory(path("sub"));
	Handle h = open_read(path("work.tmp").c_str());
	ASSERT_NE(h, no_handle);
	EXPECT_TRUE(same_file(h, path("work.tmp").c_str()));
	EXPECT_TRUE(same_file(h, (dir + "/sub/../work.tmp").c_str()));
	EXPECT_TRUE(same_file(h, fs::absolute(path("work.tmp")).string().c_str()));
	EXPECT_FALSE(same_file(h, path("other").c_str()));
	EXPECT_FALSE(same_file(h, path("missing").c_str()));
	EXPECT_TRUE(close(h));
}

// A second run waits for the first one's lock, even after the first has
// closed its writing handle, and then finds the work file as the first
// left it, to write over.
TEST_F(Platform, WorkLockMakesASecondRunWait)
{
	make_file("tool.tmp", "first run's work");
	std::string work = path("tool.tmp");
	Handle lock = open_work_locked(work.c_str(), work_status);
	ASSERT_NE(lock, no_handle);
	EXPECT_EQ(work_status, WorkStatus::ok);
	Handle first = duplicate(lock);
	ASSERT_NE(first, no_handle);
	const std::string written = "first run's work";
	EXPECT_TRUE(write_all(first, written.data(), written.size()));
	EXPECT_TRUE(close(first));

	std::atomic<bool> got_lock = false;
	Handle second = no_handle;
	std::thread other([&] {
		WorkStatus second_status;
		second = open_work_locked(work.c_str(), second_status);
		got_lock = true;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	EXPECT_FALSE(got_lock) << "the second run must wait";
	EXPECT_EQ(contents(work), written) << "not touched while locked";
	close_work_lock(lock);
	other.join();
	ASSERT_NE(second, no_handle);
	EXPECT_EQ(contents(work), written);
	close_work_lock(second);
}

// A run writes over what an earlier run left, from the start, and cuts the
// file to what it wrote; the cut leaves the shared position where the
// writes put it, and never makes a file longer.
TEST_F(Platform, WorkFileIsWrittenOverAndCut)
{
	struct Row {
		std::string name, earlier, written;
		std::uint64_t cut_to;
		std::int64_t size; // after the cut
		std::string after; // once "+" is written at the position
	};
	const Row rows[] = {
		{"longer earlier file", "an earlier run's work", "this run", 8, 8, "this run+"},
		{"shorter earlier file", "old", "this run", 8, 8, "this run+"},
		{"same length", "old work", "new work", 8, 8, "new work+"},
		{"nothing written", "an earlier run's work", "", 0, 0, "+"},
		{"cut before the position", "an earlier run's work", "this run", 4, 4,
			"this" + std::string(4, '\0') + "+"},
		{"cut past the end", "old", "this run", 20, 8, "this run+"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		make_file("tool.tmp", row.earlier);
		std::string work = path("tool.tmp");
		Handle lock = open_work_locked(work.c_str(), work_status);
		ASSERT_NE(lock, no_handle);
		EXPECT_EQ(contents(work), row.earlier);
		Handle writer = duplicate(lock);
		ASSERT_NE(writer, no_handle);
		EXPECT_TRUE(write_all(writer, row.written.data(), row.written.size()));
		EXPECT_TRUE(cut(lock, row.cut_to));
		EXPECT_EQ(file_size(lock), row.size);
		EXPECT_TRUE(write_all(writer, "+", 1));
		EXPECT_TRUE(close(writer));
		close_work_lock(lock);
		EXPECT_EQ(contents(work), row.after);
	}
}

// What the checking stage writes through one duplicate, the writing stage
// reads back through another after a rewind, even once the name is gone;
// emptying works through the lock's own handle.
TEST_F(Platform, WorkFileIsReadBackThroughItsHandle)
{
	std::string work = path("tool.tmp");
	Handle lock = open_work_locked(work.c_str(), work_status);
	ASSERT_NE(lock, no_handle);
	Handle writer = duplicate(lock);
	ASSERT_NE(writer, no_handle);
	EXPECT_TRUE(write_all(writer, "joined\r\n", 8));
	EXPECT_TRUE(close(writer));
	fs::rename(work, path("moved.tmp"));
	make_file("tool.tmp", "another file");

	Handle reader = duplicate(lock);
	ASSERT_NE(reader, no_handle);
	ASSERT_TRUE(rewind(reader));
	char buf[32];
	std::ptrdiff_t got = read(reader, buf, sizeof buf);
	EXPECT_EQ(std::string(buf, got > 0 ? static_cast<std::size_t>(got) : 0), "joined\r\n");
	EXPECT_TRUE(close(reader));
	EXPECT_TRUE(truncate(lock));
	close_work_lock(lock);
	EXPECT_EQ(contents(path("moved.tmp")), "");
	EXPECT_EQ(contents(path("tool.tmp")), "another file");
}

// The writing stage reads the work file at offsets of its own while the
// checking stage still writes it through a duplicate: where the platform
// allows that, a read at an offset leaves the writer's place alone.
TEST_F(Platform, ReadAtLeavesTheSharedPositionAlone)
{
	std::string work = path("tool.tmp");
	Handle lock = open_work_locked(work.c_str(), work_status);
	ASSERT_NE(lock, no_handle);
	Handle writer = duplicate(lock);
	Handle reader = duplicate(lock);
	ASSERT_NE(writer, no_handle);
	ASSERT_NE(reader, no_handle);
	EXPECT_EQ(file_size(lock), 0);
	EXPECT_TRUE(write_all(writer, "first ", 6));
	char buf[16];
	EXPECT_EQ(read_at(reader, 6, buf, sizeof buf), 0);
	EXPECT_EQ(read_at(reader, 1, buf, 2), 2);
	EXPECT_EQ(std::string(buf, 2), "ir");
	if (reads_beside_writes) {
		EXPECT_TRUE(write_all(writer, "second", 6));
		EXPECT_EQ(file_size(writer), 12);
		EXPECT_EQ(read_at(reader, 0, buf, 12), 12);
		EXPECT_EQ(std::string(buf, 12), "first second");
	}
	EXPECT_TRUE(close(reader));
	EXPECT_TRUE(close(writer));
	close_work_lock(lock);
	EXPECT_EQ(contents(work), reads_beside_writes ? "first second" : "first ");
}

#if !defined(_WIN32)
// Only a plain file has a size to go by; a pipe has none.
TEST_F(Platform, FileSizeOfAPlainFileOnly)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	EXPECT_EQ(file_size(fds[0]), -1);
	(void)::close(fds[0]);
	(void)::close(fds[1]);
}
#endif

// Only a plain file of one name, the runner's, is taken as the work file;
// whatever else has its name is refused at once, with the cause, and left
// as it was.
TEST_F(Platform, WorkFileRefusalsSayWhy)
{
	make_file("target", "someone's data");
	fs::create_directory(path("folder"));
	struct Row {
		std::string name;
		std::string what;
		WorkStatus status;
	};
	std::vector<Row> rows;
#if defined(_WIN32)
	// Without backup semantics a folder cannot be opened at all.
	rows.push_back({"folder", "a folder", WorkStatus::failed});
	rows.push_back({"NUL", "a device", WorkStatus::not_plain_file});
	ASSERT_NE(CreateHardLinkA(path("hard").c_str(), path("target").c_str(), nullptr), 0);
	rows.push_back({"hard", "a second name of another file", WorkStatus::other_links});
#else
	fs::create_symlink("target", path("link"));
	fs::create_symlink("nowhere", path("dangling"));
	ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
	fs::create_hard_link(path("target"), path("hard"));
	rows.push_back({"folder", "a folder", WorkStatus::not_plain_file});
	rows.push_back({"link", "a symbolic link", WorkStatus::not_plain_file});
	rows.push_back({"dangling", "a dangling symbolic link", WorkStatus::not_plain_file});
	rows.push_back({"fifo", "a FIFO", WorkStatus::not_plain_file});
	rows.push_back({"hard", "a second name of another file", WorkStatus::other_links});
	// Only root can hand a file to another owner.
	bool root = geteuid() == 0;
	if (root) {
		make_file("theirs", "another user's work");
		ASSERT_EQ(chown(path("theirs").c_str(), 65534, 65534), 0);
		rows.push_back({"theirs", "another user's file", WorkStatus::other_owner});
	}
#endif
	for (const Row &row : rows) {
		SCOPED_TRACE(row.what);
		std::string p = row.name == "NUL" ? row.name : path(row.name);
		work_status = WorkStatus::ok;
		Handle h = open_work_locked(p.c_str(), work_status);
		EXPECT_EQ(h, no_handle);
		EXPECT_EQ(work_status, row.status);
		if (h != no_handle)
			close_work_lock(h);
	}
	EXPECT_EQ(contents(path("target")), "someone's data");
#if !defined(_WIN32)
	EXPECT_FALSE(fs::exists(path("nowhere")));
	if (root)
		EXPECT_EQ(contents(path("theirs")), "another user's work");
	else
		std::cout << "[ NOTE     ] another owner's file not tried: only root can make one\n";
#endif
}

#if defined(_WIN32)
// The work file's access list lets the running user alone in, and none of
// the folder's entries is inherited, for a new work file and an old one.
TEST_F(Platform, WorkFileAccessListIsTheRunnersAlone)
{
	// Wine answers with entries made up from the POSIX permission bits.
	if (GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr)
		GTEST_SKIP() << "Wine keeps no access list of a file's own";
	for (bool existing : {false, true}) {
		SCOPED_TRACE(existing ? "existing" : "new");
		std::string work = path("tool.tmp");
		fs::remove(work);
		if (existing)
			make_file("tool.tmp", "old");
		Handle h = open_work_locked(work.c_str(), work_status);
		ASSERT_NE(h, no_handle);
		PACL dacl = nullptr;
		PSECURITY_DESCRIPTOR descriptor = nullptr;
		DWORD got_info = GetNamedSecurityInfoA(work.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
			nullptr, &dacl, nullptr, &descriptor);
		close_work_lock(h);
		ASSERT_EQ(got_info, static_cast<DWORD>(ERROR_SUCCESS));
		SECURITY_DESCRIPTOR_CONTROL control = 0;
		DWORD revision = 0;
		ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
		EXPECT_NE(control & SE_DACL_PROTECTED, 0);
		ASSERT_NE(dacl, nullptr);
		ASSERT_EQ(dacl->AceCount, 1);
		void *ace = nullptr;
		ASSERT_TRUE(GetAce(dacl, 0, &ace));
		HANDLE token = nullptr;
		ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
		alignas(DWORD) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
		DWORD got = 0;
		ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &got));
		CloseHandle(token);
		auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(ace);
		EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
		EXPECT_TRUE(EqualSid(&allowed->SidStart, reinterpret_cast<TOKEN_USER *>(user)->User.Sid));
		LocalFree(descriptor);
	}
}
#else
[[nodiscard]] mode_t mode_of(const std::string &p)
{
	struct stat st {};
	EXPECT_EQ(stat(p.c_str(), &st), 0);
	return st.st_mode & 07777;
}

// 0600 whatever the umask, for a new work file and an old one alike.
TEST_F(Platform, WorkFileIsPrivate)
{
	struct Row {
		mode_t umask_value;
		int existing; // mode of a work file already there, or -1
	};
	const Row rows[] = {{0, -1}, {022, -1}, {0277, -1}, {022, 0644}, {0, 0666}, {022, 0400}};
	for (const Row &row : rows) {
		SCOPED_TRACE(::testing::Message()
			<< "umask " << std::oct << row.umask_value << " existing " << row.existing);
		std::string work = path("tool.tmp");
		fs::remove(work);
		if (row.existing >= 0) {
			make_file("tool.tmp", "old");
			ASSERT_EQ(chmod(work.c_str(), static_cast<mode_t>(row.existing)), 0);
		}
		mode_t saved = umask(row.umask_value);
		Handle h = open_work_locked(work.c_str(), work_status);
		umask(saved);
		ASSERT_NE(h, no_handle);
		EXPECT_EQ(mode_of(work), 0600u);
		close_work_lock(h);
	}
}

// A new output gets the input's permission bits less the umask, as cp(1)
// gives a new copy.
TEST_F(Platform, TemporaryTakesTheInputsPermissions)
{
	struct Row {
		mode_t input, umask_value, output;
	};
	const Row rows[] = {{0600, 022, 0600}, {0644, 022, 0644}, {0666, 0, 0666}, {0666, 077, 0600}, {0755, 022, 0644},
		{0440, 0, 0440}};
	for (const Row &row : rows) {
		SCOPED_TRACE(::testing::Message() << std::oct << row.input << " umask " << row.umask_value);
		make_file("in", "x");
		ASSERT_EQ(chmod(path("in").c_str(), row.input), 0);
		OpenStatus status;
		Handle in = open_read(path("in").c_str());
		ASSERT_NE(in, no_handle);
		mode_t saved = umask(row.umask_value);
		Handle out = create_temporary(t, path("out").c_str(), in, {}, status);
		umask(saved);
		ASSERT_NE(out, no_handle);
		EXPECT_TRUE(close(out));
		EXPECT_EQ(publish_temporary(t, path("out").c_str()), PublishStatus::published);
		EXPECT_EQ(mode_of(path("out")), row.output);
		EXPECT_TRUE(close(in));
		fs::remove(path("out"));
	}
}

TEST(PlatformPaths, BareArgumentZeroIsFoundInThePath)
{
	std::string dir = "platform_test.argv0";
	fs::remove_all(dir);
	fs::create_directories(dir + "/bin");
	fs::create_directories(dir + "/other");
	std::string cwd = fs::current_path().string();
	std::ofstream(dir + "/bin/tool") << "x";
	std::ofstream(dir + "/other/tool") << "not executable";
	std::ofstream(dir + "/other/data") << "x";
	fs::permissions(dir + "/bin/tool", fs::perms::owner_all);
	fs::permissions(dir + "/other/tool", fs::perms::owner_read);
	fs::create_directories(dir + "/sub/tool");
	std::string abs = cwd + "/" + dir;
	struct Row {
		std::string argv0, search, found;
	};
	const Row rows[] = {
		{"tool", abs + "/other:" + abs + "/bin", abs + "/bin/tool"},
		{"tool", abs + "/sub:" + dir + "/bin", cwd + "/" + dir + "/bin/tool"},
		{"tool", abs + "/other::" + abs + "/bin", abs + "/bin/tool"},
		{"tool", abs + "/other", ""},
		{"data", abs + "/other", ""},
		{"missing", abs + "/bin", ""},
		{dir + "/bin/tool", "", cwd + "/" + dir + "/bin/tool"},
		{"/opt/x/tool", abs + "/bin", "/opt/x/tool"},
		{"", abs + "/bin", ""},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.argv0 + " in " + row.search);
		char out[path_max];
		std::size_t n = path_from_argv0(out, sizeof out, row.argv0.c_str(), row.search.c_str());
		EXPECT_EQ(std::string(out, n), row.found);
	}
	// An empty entry is the current folder.
	fs::current_path(dir + "/bin");
	char out[path_max];
	std::size_t n = path_from_argv0(out, sizeof out, "tool", (abs + "/other::").c_str());
	fs::current_path(cwd);
	EXPECT_EQ(std::string(out, n), abs + "/bin/tool");
	fs::remove_all(dir);
}

// Found through a link, the executable is named by its real path, where its
// work file is: a link to the file, a link to its folder, in PATH or in
// argument zero.
TEST(PlatformPaths, LinksToTheExecutableAreResolved)
{
	std::string dir = "platform_test.argv0_links";
	fs::remove_all(dir);
	fs::create_directories(dir + "/bin");
	fs::create_directories(dir + "/links");
	std::ofstream(dir + "/bin/tool") << "x";
	fs::permissions(dir + "/bin/tool", fs::perms::owner_all);
	fs::create_symlink("../bin/tool", dir + "/links/tool");
	fs::create_directory_symlink("bin", dir + "/folder_link");
	std::string abs = fs::current_path().string() + "/" + dir;
	struct Row {
		std::string argv0, search;
	};
	const Row rows[] = {
		{"tool", abs + "/links"},
		{"tool", abs + "/folder_link"},
		{"tool", dir + "/links"},
		{dir + "/links/tool", ""},
		{abs + "/folder_link/tool", ""},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.argv0 + " in " + row.search);
		char out[path_max];
		std::size_t n = path_from_argv0(out, sizeof out, row.argv0.c_str(), row.search.c_str());
		EXPECT_EQ(std::string(out, n), abs + "/bin/tool");
	}
	fs::remove_all(dir);
}
#endif

// The temporary is a new hidden file beside the final name; publishing
// gives it that name unless something took it meanwhile, and discarding
// removes it.
TEST_F(Platform, TemporaryIsPublishedOnlyUnderAFreeName)
{
	make_file("in", "x");
	OpenStatus status;
	Handle in = open_read(path("in").c_str());
	ASSERT_NE(in, no_handle);
	const std::string body = "converted";

	Handle out = create_temporary(t, path("out.eml").c_str(), in, {}, status);
	ASSERT_NE(out, no_handle);
	EXPECT_EQ(status, OpenStatus::ok);
	EXPECT_TRUE(write_all(out, body.data(), body.size()));
	EXPECT_TRUE(close(out));
	std::vector<std::string> names;
	for (const auto &entry : fs::directory_iterator(dir))
		names.push_back(entry.path().filename().string());
	ASSERT_EQ(names.size(), 2u);
	std::string temp = names[0] == "in" ? names[1] : names[0];
	EXPECT_EQ(temp.rfind(".out.eml.", 0), 0u) << temp;
	EXPECT_EQ(temp.size(), std::string(".out.eml.").size() + 6);
	EXPECT_FALSE(entry_exists(path("out.eml").c_str()));
	EXPECT_EQ(publish_temporary(t, path("out.eml").c_str()), PublishStatus::published);
	EXPECT_EQ(contents(path("out.eml")), body);
	EXPECT_FALSE(entry_exists(path(temp).c_str()));
	discard_temporary(t);
	EXPECT_EQ(contents(path("out.eml")), body) << "a published file is no longer the temporary";

	out = create_temporary(t, path("out.eml").c_str(), in, {}, status);
	ASSERT_NE(out, no_handle);
	EXPECT_TRUE(close(out));
	EXPECT_EQ(publish_temporary(t, path("out.eml").c_str()), PublishStatus::exists);
	EXPECT_EQ(contents(path("out.eml")), body);
	discard_temporary(t);
	EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);

	// A long name is cut in the temporary's, on Windows between characters.
	std::string long_name;
	for (int i = 0; i < 30; ++i)
		long_name += "\xe6\x97\xa5"; // 日
	out = create_temporary(t, path(long_name).c_str(), in, {}, status);
	ASSERT_NE(out, no_handle);
	EXPECT_TRUE(close(out));
	EXPECT_EQ(publish_temporary(t, path(long_name).c_str()), PublishStatus::published);
	EXPECT_TRUE(entry_exists(path(long_name).c_str()));
	EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);

	for (const char *name : {"missing/out.eml", ""}) {
		SCOPED_TRACE(name);
		EXPECT_EQ(create_temporary(t, path(name).c_str(), in, {}, status), no_handle);
		EXPECT_EQ(status, OpenStatus::failed);
	}
	EXPECT_TRUE(close(in));
}

#if defined(__linux__)
// Allowed an unnamed temporary, a file system that makes one adds no entry
// to the folder until the file is published, with its bits and times, and
// never over an entry that took the name meanwhile.
TEST_F(Platform, UnnamedTemporaryTakesNoEntryUntilPublished)
{
	make_file("in", "x");
	OpenStatus status;
	Handle in = open_read(path("in").c_str());
	ASSERT_NE(in, no_handle);
	PublishOptions options;
	options.unnamed = true;
	options.set_mode = true;
	options.mode = 0640;
	options.set_times = true;
	options.access = {1'600'000'000, 123'456'789};
	// Past 2262, where a count of nanoseconds would end.
	options.modify = {10'413'792'000, 987'654'321};
	auto entries = [this] { return std::distance(fs::directory_iterator(dir), fs::directory_iterator()); };

	Handle out = create_temporary(t, path("out.eml").c_str(), in, options, status);
	ASSERT_NE(out, no_handle);
	if (entries() != 1) {
		EXPECT_TRUE(close(out));
		EXPECT_TRUE(close(in));
		GTEST_SKIP() << "the file system of " << dir << " makes no unnamed files";
	}
	EXPECT_TRUE(write_all(out, "converted", 9));
	EXPECT_TRUE(close(out));
	EXPECT_EQ(entries(), 1);
	EXPECT_EQ(publish_temporary(t, path("out.eml").c_str()), PublishStatus::published);
	// Before it is read, which may set its access time.
	struct stat st;
	ASSERT_EQ(stat(path("out.eml").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	EXPECT_EQ(st.st_atim.tv_sec, options.access.seconds);
	EXPECT_EQ(st.st_atim.tv_nsec, options.access.nanoseconds);
	EXPECT_EQ(st.st_mtim.tv_sec, options.modify.seconds);
	EXPECT_EQ(st.st_mtim.tv_nsec, options.modify.nanoseconds);
	EXPECT_EQ(contents(path("out.eml")), "converted");
	discard_temporary(t);
	EXPECT_EQ(contents(path("out.eml")), "converted") << "a published file is no longer the temporary";

	out = create_temporary(t, path("out.eml").c_str(), in, options, status);
	ASSERT_NE(out, no_handle);
	EXPECT_TRUE(write_all(out, "second", 6));
	EXPECT_TRUE(close(out));
	EXPECT_EQ(publish_temporary(t, path("out.eml").c_str()), PublishStatus::exists);
	discard_temporary(t);
	EXPECT_EQ(contents(path("out.eml")), "converted");
	EXPECT_EQ(entries(), 2);

	// A path whose hidden temporary's would pass path_max: the unnamed one
	// needs no name, the hidden one is refused as too long.
	std::string deep = dir;
	while (deep.size() + 51 < path_max - 20)
		deep += "/" + std::string(50, 'd');
	fs::create_directories(deep);
	std::string long_path = deep + "/" + std::string(path_max - 4 - deep.size() - 1, 'n');
	ASSERT_EQ(long_path.size(), path_max - 4);
	PublishOptions hidden;
	errno = 0;
	EXPECT_EQ(create_temporary(t, long_path.c_str(), in, hidden, status), no_handle);
	EXPECT_EQ(status, OpenStatus::too_long);
	EXPECT_EQ(last_error(), ENAMETOOLONG);
	out = create_temporary(t, long_path.c_str(), in, options, status);
	ASSERT_NE(out, no_handle);
	EXPECT_TRUE(close(out));
	EXPECT_EQ(publish_temporary(t, long_path.c_str()), PublishStatus::published);
	EXPECT_TRUE(entry_exists(long_path.c_str()));
	EXPECT_TRUE(close(in));
}
#endif

#if !defined(_WIN32)
// Within an open folder, by name: a folder renamed and a link put in its
// place, or a link at the name, lead nowhere else, on the unnamed path and
// the hidden one; a discarded hidden temporary goes from where it was made.
TEST_F(Platform, TemporaryWithinAnOpenFolderFollowsNoLink)
{
	make_file("in", "x");
	OpenStatus status;
	Handle in = open_read(path("in").c_str());
	ASSERT_NE(in, no_handle);
	for (bool unnamed : {true, false}) {
		SCOPED_TRACE(unnamed ? "unnamed" : "hidden");
		fs::remove_all(path("box"));
		fs::remove_all(path("moved"));
		fs::remove_all(path("elsewhere"));
		fs::create_directory(path("box"));
		fs::create_directory(path("elsewhere"));
		int folder = ::open(path("box").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		ASSERT_GE(folder, 0);
		fs::rename(path("box"), path("moved"));
		fs::create_directory_symlink("elsewhere", path("box"));
		fs::create_symlink("../elsewhere/taken.eml", path("moved/taken.eml"));
		PublishOptions options;
		options.unnamed = unnamed;

		Handle out = create_temporary_at(t, folder, "out.eml", in, options, status);
		ASSERT_NE(out, no_handle);
		EXPECT_TRUE(write_all(out, "converted", 9));
		EXPECT_TRUE(close(out));
		EXPECT_EQ(publish_temporary_at(t, folder, "out.eml"), PublishStatus::published);
		EXPECT_EQ(contents(path("moved/out.eml")), "converted");

		out = create_temporary_at(t, folder, "taken.eml", in, options, status);
		ASSERT_NE(out, no_handle);
		EXPECT_TRUE(close(out));
		EXPECT_TRUE(entry_exists_at(folder, "taken.eml"));
		EXPECT_EQ(publish_temporary_at(t, folder, "taken.eml"), PublishStatus::exists);
		discard_temporary(t);
		std::vector<std::string> left;
		for (const auto &entry : fs::directory_iterator(path("moved")))
			left.push_back(entry.path().filename().string());
		std::sort(left.begin(), left.end());
		EXPECT_EQ(left, (std::vector<std::string>{"out.eml", "taken.eml"}));
		EXPECT_TRUE(fs::is_empty(path("elsewhere")));
		EXPECT_EQ(::close(folder), 0);
	}
	EXPECT_TRUE(close(in));
}
#endif

// Paths are UTF-8 above this layer on every platform: a name outside any
// one code page is created, found and opened under its own name. So is one
// that takes the path, relative and with "/" between folders, well past
// MAX_PATH, which Windows then gets in the \\?\ form of its full path.
TEST_F(Platform, NamesBeyondAsciiAreFilesOfThatName)
{
	const std::string names[] = {
		"\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "\xe8\xa1\xa8", "\xe3\x82\xbd", std::string(240, 'n')};
	for (const std::string &name : names) {
		SCOPED_TRACE(name);
		std::string p = path(std::string("in-") + name + ".eml");
		EXPECT_FALSE(entry_exists(p.c_str()));
		Handle out = new_temporary(std::string("in-") + name + ".eml");
		ASSERT_NE(out, no_handle);
		EXPECT_TRUE(write_all(out, "x", 1));
		EXPECT_TRUE(close(out));
		EXPECT_EQ(publish_temporary(t, p.c_str()), PublishStatus::published);
		EXPECT_TRUE(entry_exists(p.c_str()));
		// Named so as the system itself sees it, not as bytes of a code page.
		EXPECT_TRUE(fs::exists(fs::path(std::u8string(p.begin(), p.end()))));
		Handle in = open_read(p.c_str());
		ASSERT_NE(in, no_handle);
		EXPECT_TRUE(same_file(in, p.c_str()));
		EXPECT_TRUE(close(in));
	}
}

// The console's form of a path: its own bytes on POSIX; on Windows (here a
// pipe, so the ANSI code page) each character in that code page, "?" for
// one it lacks, never a look-alike.
TEST(PlatformPaths, ShownPathInTheConsolesCodePage)
{
	struct Row {
		std::string path, cp1252, cp932;
	};
	const Row rows[] = {
		{"in.eml", "in.eml", "in.eml"},
		{"caf\xc3\xa9.eml", "caf\xe9.eml", "caf?.eml"},
		{"\xe6\x97\xa5\xe6\x9c\xac\\\xe8\xa1\xa8\xe3\x82\xbd", "??\\??", "\x93\xfa\x96\x7b\\\x95\x5c\x83\x5c"},
		// Whole however long: 400 characters, 800 bytes in code page 932.
		{repeat("\xe6\x97\xa5", 400), std::string(400, '?'), repeat("\x93\xfa", 400)},
	};
#if defined(_WIN32)
	UINT code_page = GetACP();
	if (code_page != 1252 && code_page != 932)
		GTEST_SKIP() << "the rows are for code pages 1252 and 932, not " << code_page;
#endif
	for (const Row &row : rows) {
		SCOPED_TRACE(row.path);
		std::string buf;
		std::string shown(shown_path(row.path.c_str(), buf));
#if defined(_WIN32)
		EXPECT_EQ(shown, code_page == 1252 ? row.cp1252 : row.cp932);
#else
		EXPECT_EQ(shown, row.path);
#endif
	}
}

TEST(PlatformPaths, ExecutablePathNamesThisProgram)
{
	std::string exe;
	ASSERT_TRUE(executable_path(exe, nullptr));
	EXPECT_TRUE(fs::path(exe).is_absolute()) << exe;
	EXPECT_EQ(fs::path(exe).stem().string(), "tavlo_unit_tests");
	EXPECT_TRUE(entry_exists(exe.c_str()));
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
