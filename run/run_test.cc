/*
 * Checks derive_work_path on literal paths, with no file opened: which dot starts an extension,
 * which characters end a folder name, and when the buffer is too small.
 */
#include "run/run.h"

#include <gtest/gtest.h>

#include <string>

namespace tavlo::run {
namespace {

TEST(WorkPath, ExtensionOfTheFileNameBecomesTmp)
{
	struct Row {
		std::string exe, work;
	};
	// In "/opt/my.tools/tool" the last dot lies before the name starts, so ".tmp" is appended and
	// nothing is cut.
	const Row rows[] = {
		{"/usr/local/bin/tavlo", "/usr/local/bin/tavlo.tmp"},
		{"/opt/my.tools/tool", "/opt/my.tools/tool.tmp"},
		{"/opt/my.tools/tool.bin", "/opt/my.tools/tool.tmp"},
		{"/opt/tool.x.exe", "/opt/tool.x.tmp"},
		{"/opt/tool.", "/opt/tool.tmp"},
		{"C:\\bin\\tool.exe", "C:\\bin\\tool.tmp"},
		{"tool", "tool.tmp"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.exe);
		char out[64];
		std::size_t n = derive_work_path(row.exe, out, sizeof out);
		EXPECT_EQ(std::string(out, n), row.work);
		EXPECT_EQ(out[n], '\0');
	}
}

// "\\" separates folders only on Windows, where "/" does as well.
TEST(WorkPath, BackslashSeparatesOnlyOnWindows)
{
	struct Row {
		std::string exe, posix, windows;
	};
	// Off Windows the first row has no separator, so the whole string is the name and its last
	// dot, inside "my.tools", starts the extension.
	const Row rows[] = {
		{"C:\\my.tools\\tool", "C:\\my.tmp", "C:\\my.tools\\tool.tmp"},
		{"C:/my.tools\\tool", "C:/my.tmp", "C:/my.tools\\tool.tmp"},
		{"C:\\my.tools/tool", "C:\\my.tools/tool.tmp", "C:\\my.tools/tool.tmp"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.exe);
		char out[64];
		std::size_t n = derive_work_path(row.exe, out, sizeof out);
#if defined(_WIN32)
		EXPECT_EQ(std::string(out, n), row.windows);
#else
		EXPECT_EQ(std::string(out, n), row.posix);
#endif
	}
}

TEST(WorkPath, RefusesWhatDoesNotFit)
{
	char out[16];
	EXPECT_EQ(derive_work_path("/a/tool.exe", out, sizeof out), 11u); // 11 bytes and the NUL
	// Stem 8 plus extension 4 makes 12, which fills the buffer and leaves no byte for the NUL.
	EXPECT_EQ(derive_work_path("/ab/tool.exe", out, 12), 0u);
	EXPECT_EQ(derive_work_path("/abcdefghijklmn", out, sizeof out), 0u);
	EXPECT_EQ(derive_work_path("", out, sizeof out), 0u);
}

} // namespace
} // namespace tavlo::run
