// Windows paths. Above this layer paths are UTF-8, taken from
// the UTF-16 command line and the loader, and every file is opened through
// the -W functions, so any name works whatever the ANSI code page; only
// printing turns a path into the console's code page. No path has a fixed
// buffer: each is sized from the path, and a long one reaches the file
// calls in the form that lifts MAX_PATH (see file_name).
#include "platform/native_win32.h"
#include "platform/platform.h"

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <string>
#include <string_view>

// Some MinGW C runtimes expand wildcards in the arguments before main. The
// tool takes them literally, as on POSIX, where only the shell expands.
extern "C" {
int _dowildcard = 0;
}

namespace tavlo::platform {

// A UTF-8 path in UTF-16; false when it is not UTF-8, which no path made by
// this layer can be.
[[nodiscard]] bool to_wide(const char *path, std::wstring &out)
{
	int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
	if (n <= 0)
		return false;
	out.resize(static_cast<std::size_t>(n));
	if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, out.data(), n) != n)
		return false;
	out.pop_back(); // the NUL, which the string keeps anyway
	return true;
}

// The other way.
[[nodiscard]] bool to_utf8(std::wstring_view wide, std::string &out)
{
	out.clear();
	if (wide.empty())
		return true;
	int len = static_cast<int>(wide.size());
	int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), len, nullptr, 0, nullptr, nullptr);
	if (n <= 0)
		return false;
	out.resize(static_cast<std::size_t>(n));
	return WideCharToMultiByte(CP_UTF8, 0, wide.data(), len, out.data(), n, nullptr, nullptr) == n;
}

namespace {

// The full path GetFullPathNameW makes of path: absolute, each "/" a "\",
// "." and ".." gone, a device name (NUL, CON.tmp) its \\.\ form. Empty
// when it cannot make one.
[[nodiscard]] std::wstring full_path(const std::wstring &path)
{
	DWORD need = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
	if (need == 0)
		return {};
	std::wstring full(need, L'\0');
	DWORD n = GetFullPathNameW(path.c_str(), need, full.data(), nullptr);
	if (n == 0 || n >= need)
		return {};
	full.resize(n);
	return full;
}

} // namespace

// A UTF-8 path as the file calls take it. While its full path is shorter
// than MAX_PATH it goes as given, and means what it always has, a device
// name (NUL, CON.tmp) in a deep folder included, whose full path is short.
// From MAX_PATH on the calls need the \\?\ form (\\?\UNC\ for a share),
// which has no such limit but is taken verbatim: no "/" becomes "\" and no
// device name its device. So that form is made of the full path, in which
// GetFullPathNameW has done both. A path given in the \\?\ form goes as
// given. False when path is not UTF-8.
[[nodiscard]] bool file_name(const char *path, std::wstring &out)
{
	if (!to_wide(path, out))
		return false;
	constexpr std::wstring_view verbatim = L"\\\\?\\";
	if (out.starts_with(verbatim))
		return true;
	std::wstring full = full_path(out);
	// With no full path the call fails, or works, as it always did.
	if (full.size() < MAX_PATH)
		return true;
	constexpr std::wstring_view device = L"\\\\.\\"; // a namespace \\?\ names too
	constexpr std::wstring_view share = L"\\\\";
	std::wstring_view rest = full;
	std::wstring_view prefix = verbatim;
	if (rest.starts_with(device)) {
		rest.remove_prefix(device.size());
	} else if (rest.starts_with(share)) {
		rest.remove_prefix(share.size());
		prefix = L"\\\\?\\UNC\\";
	}
	out.assign(prefix).append(rest);
	return true;
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

void command_line(int &argc, char **&argv, Arguments &args)
{
	// The first three arguments, as UTF-8; the tool reads no others.
	constexpr int args_kept = 3;
	int count = 0;
	wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
	if (wide == nullptr)
		return;
	int kept = std::min(count, args_kept);
	for (int i = 0; i < kept; ++i) {
		// One that cannot be converted becomes an empty name, which no
		// file has, so the run ends as for any such name.
		if (!to_utf8(wide[i], args.text[i]))
			args.text[i].clear();
		args.list[i] = args.text[i].data();
	}
	args.list[kept] = nullptr;
	LocalFree(wide);
	argc = kept;
	argv = args.list;
}

// The loader's own name for the executable, a full path; Windows resolves
// no links in it. argv[0] is not needed.
bool executable_path(std::string &out, const char *)
{
	// Where long paths are enabled it may pass MAX_PATH; a name that fills
	// the buffer was cut short, so the buffer grows until one does not, up
	// to the longest path Windows has (32,767 units).
	std::wstring wide(MAX_PATH, L'\0');
	for (;;) {
		DWORD n = GetModuleFileNameW(nullptr, wide.data(), static_cast<DWORD>(wide.size()));
		if (n == 0)
			return false;
		if (n < wide.size()) {
			wide.resize(n);
			return to_utf8(wide, out);
		}
		if (wide.size() > 32767)
			return false;
		wide.resize(2 * wide.size());
	}
}

std::string_view shown_path(const char *path, std::string &buf)
{
	std::wstring wide;
	if (!to_wide(path, wide))
		return "?";
	if (wide.empty())
		return {};
	// Written to a console, the console's code page; to a file or a pipe,
	// the ANSI code page, which is what programs reading it assume.
	DWORD mode = 0;
	UINT code_page = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) ? GetConsoleOutputCP() : GetACP();
	// No best fit: a character the code page lacks is "?", not a look-alike
	// (an "e" for "é") that names another file. Some code pages (UTF-8
	// among them) take neither the flag nor a default character.
	DWORD flags = WC_NO_BEST_FIT_CHARS;
	const char *missing = "?";
	int len = static_cast<int>(wide.size());
	int n = WideCharToMultiByte(code_page, flags, wide.data(), len, nullptr, 0, missing, nullptr);
	if (n <= 0 && GetLastError() == ERROR_INVALID_PARAMETER) {
		flags = 0;
		missing = nullptr;
		n = WideCharToMultiByte(code_page, flags, wide.data(), len, nullptr, 0, missing, nullptr);
	}
	if (n <= 0)
		return "?";
	buf.resize(static_cast<std::size_t>(n));
	if (WideCharToMultiByte(code_page, flags, wide.data(), len, buf.data(), n, missing, nullptr) != n)
		return "?";
	return buf;
}

} // namespace tavlo::platform
