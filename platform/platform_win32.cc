// Windows side of the platform layer. Above it paths are UTF-8, taken from
// the UTF-16 command line and the loader, and every file is opened through
// the -W functions, so any name works whatever the ANSI code page; only
// printing turns a path into the console's code page. No path has a fixed
// buffer: each is sized from the path, and a long one reaches the file
// calls in the form that lifts MAX_PATH (see file_name).
#include "platform/hidden_name.h"
#include "platform/platform.h"
#include "platform/temporary_table.h"

#include <windows.h>

#include <aclapi.h>

#include <shellapi.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

// Some MinGW C runtimes expand wildcards in the arguments before main. The
// tool takes them literally, as on POSIX, where only the shell expands.
extern "C" {
int _dowildcard = 0;
}

namespace tavlo::platform {

namespace {

HANDLE native(Handle h) { return reinterpret_cast<HANDLE>(h); }
Handle wrap(HANDLE h) { return reinterpret_cast<Handle>(h); }

// No open mode keeps another process out: like a POSIX open, a file the
// run has open can still be read, written, renamed or removed by others.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Windows byte-range locks are mandatory, so the work file's lock covers
// one byte far past any data the runs write: it keeps other runs out and
// never blocks a read or write of the file itself.
constexpr DWORD lock_offset_high = 0x40000000; // byte 2^62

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

// The temporary files of the conversions in flight. The console's control
// events run their handler on a thread of its own, which waits out a slot
// being changed and never allocates.
TemporaryTable<wchar_t> temporaries;

// Ctrl-C, Ctrl-Break and a closed console window: the temporary goes, and
// FALSE hands the event to the next handler, the system's, which ends the
// process as it would have without this one.
BOOL WINAPI on_console_event(DWORD event)
{
	if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
		sweep(temporaries, [](int, const wchar_t *path) { DeleteFileW(path); });
	}
	return FALSE;
}

// An access list that lets the running user alone in, built in the
// caller's fixed buffers: the work file keeps the last message converted,
// so the folder's inherited entries (Users may read, say) must not apply.
constexpr std::size_t token_user_size = sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE;
constexpr std::size_t owner_acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE;

ACL *runner_only_acl(unsigned char *user, unsigned char *acl_bytes)
{
	HANDLE token = nullptr;
	if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
		return nullptr;
	DWORD got = 0;
	bool known = GetTokenInformation(token, TokenUser, user, token_user_size, &got) != 0;
	CloseHandle(token);
	if (!known)
		return nullptr;
	PSID sid = reinterpret_cast<TOKEN_USER *>(user)->User.Sid;
	ACL *acl = reinterpret_cast<ACL *>(acl_bytes);
	if (!InitializeAcl(acl, owner_acl_size, ACL_REVISION) ||
		!AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid))
		return nullptr;
	return acl;
}

bool is_directory(const std::wstring &path)
{
	DWORD attributes = GetFileAttributesW(path.c_str());
	return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// "*" and "?" (and "<", ">" and '"', their DOS forms) make a search
// pattern of a name; no file can have them in its name.
bool has_wildcard(const char *path)
{
	for (const char *p = path; *p != '\0'; ++p)
		if (*p == '*' || *p == '?' || *p == '<' || *p == '>' || *p == '"')
			return true;
	return false;
}

} // namespace

// A drive with no medium or a failing device must fail the call and let
// the run report it, not stop the run at a dialog box.
// Windows has no file size limit that signals, no SIGPIPE, no set-user-ID
// programs, and gives a process without standard handles none, so nothing
// takes their place.
int last_error() { return static_cast<int>(GetLastError()); }

StartStatus setup_process()
{
	SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
	SetConsoleCtrlHandler(on_console_event, TRUE);
	return StartStatus::ok;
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

Handle open_read(const char *path, OpenStatus &status)
{
	status = OpenStatus::failed;
	std::wstring wide;
	if (!file_name(path, wide))
		return no_handle;
	HANDLE h = CreateFileW(
		wide.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (h == INVALID_HANDLE_VALUE) {
		// Without backup semantics a folder cannot be opened at all.
		if (is_directory(wide))
			status = OpenStatus::is_directory;
		return no_handle;
	}
	status = OpenStatus::ok;
	return wrap(h);
}

Handle open_work_locked(const char *path, WorkStatus &status)
{
	status = WorkStatus::failed;
	alignas(DWORD) unsigned char user[token_user_size];
	alignas(DWORD) unsigned char acl_bytes[owner_acl_size];
	ACL *acl = runner_only_acl(user, acl_bytes);
	SECURITY_DESCRIPTOR descriptor;
	if (acl == nullptr || !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
		!SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
		!SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
		return no_handle;
	SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
	std::wstring wide;
	if (!file_name(path, wide))
		return no_handle;
	// No reparse point is followed: the checks below see the link itself.
	// A new file is private from the start; one already there is made so,
	// which only its owner (or whoever may change its access list) can do.
	HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC, share_all, &attributes,
		OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return no_handle;
	// Only a plain disk file with one name: no device (a work path of
	// NUL.tmp or CON.tmp names one), no link of any kind.
	BY_HANDLE_FILE_INFORMATION info;
	if (GetFileType(h) != FILE_TYPE_DISK)
		status = WorkStatus::not_plain_file;
	else if (GetFileInformationByHandle(h, &info) == 0)
		status = WorkStatus::failed;
	else if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
		status = WorkStatus::not_plain_file;
	else if (info.nNumberOfLinks != 1)
		status = WorkStatus::other_links;
	else if (DWORD set = SetSecurityInfo(h, SE_FILE_OBJECT,
			 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, acl,
			 nullptr);
		 set != ERROR_SUCCESS)
		SetLastError(set);
	else
		status = WorkStatus::ok;
	OVERLAPPED at{};
	at.OffsetHigh = lock_offset_high;
	if (status == WorkStatus::ok && !LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at))
		status = WorkStatus::failed;
	if (status != WorkStatus::ok) {
		DWORD error = GetLastError();
		CloseHandle(h);
		SetLastError(error);
		return no_handle;
	}
	return wrap(h);
}

// Windows has no file without a name; its conversions always have a work
// file beside the executable.
Handle open_unnamed_work(const char * /*folder*/)
{
	SetLastError(ERROR_NOT_SUPPORTED);
	return no_handle;
}

bool makes_no_unnamed_files(int error) { return error == ERROR_NOT_SUPPORTED; }

void unlock(Handle lock)
{
	if (lock != no_handle)
		CloseHandle(native(lock));
}

Handle duplicate(Handle h)
{
	HANDLE dup = nullptr;
	if (!DuplicateHandle(
		    GetCurrentProcess(), native(h), GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS))
		return no_handle;
	return wrap(dup);
}

bool rewind(Handle h)
{
	LARGE_INTEGER start{};
	return SetFilePointerEx(native(h), start, nullptr, FILE_BEGIN) != 0;
}

std::int64_t position(Handle h)
{
	LARGE_INTEGER none{}, here{};
	if (!SetFilePointerEx(native(h), none, &here, FILE_CURRENT))
		return -1;
	return static_cast<std::int64_t>(here.QuadPart);
}

bool seek(Handle h, std::uint64_t offset)
{
	LARGE_INTEGER to{};
	to.QuadPart = static_cast<LONGLONG>(offset);
	return SetFilePointerEx(native(h), to, nullptr, FILE_BEGIN) != 0;
}

bool empty(Handle h) { return rewind(h) && SetEndOfFile(native(h)) != 0; }

// SetEndOfFile cuts at the position, which is put back after.
bool cut(Handle h, std::uint64_t length)
{
	LARGE_INTEGER size{}, here{}, none{}, end{};
	end.QuadPart = static_cast<LONGLONG>(length);
	if (!GetFileSizeEx(native(h), &size))
		return false;
	if (static_cast<std::uint64_t>(size.QuadPart) <= length)
		return true;
	if (!SetFilePointerEx(native(h), none, &here, FILE_CURRENT) ||
		!SetFilePointerEx(native(h), end, nullptr, FILE_BEGIN))
		return false;
	bool ok = SetEndOfFile(native(h)) != 0;
	return SetFilePointerEx(native(h), here, nullptr, FILE_BEGIN) != 0 && ok;
}

// Permissions come from the folder's inherited access list, as for any
// new file; like_file and the mode are not needed. The times, if set, are
// given to the handle before it is closed.
Handle create_temporary(Temporary &t, const char *final_path, Handle, const PublishOptions &options, OpenStatus &status)
{
	status = OpenStatus::failed;
	std::string_view final_name(final_path);
	std::size_t name = final_name.size();
	while (name > 0 && !is_separator(final_name[name - 1]) && final_name[name - 1] != ':')
		--name;
	std::size_t keep = hidden_name_keep(final_name.substr(name), NameCut::between_utf8);
	if (keep == 0)
		return no_handle;
	t.options = options;
	t.slot = claim_slot(temporaries);
	if (t.slot < 0) {
		status = OpenStatus::no_slot;
		SetLastError(ERROR_TOO_MANY_OPEN_FILES);
		return no_handle;
	}
	// ".NAME.XXXXXX" beside it, put in the file calls' form once: that may
	// be the \\?\ form where NAME's is not, the hidden name being longer,
	// and each attempt fills in the last six characters, which every form
	// ends in.
	constexpr std::wstring_view placeholder = L"XXXXXX";
	static_assert(placeholder.size() == unique_placeholder.size());
	std::string path;
	make_hidden_path(path, final_name.substr(0, name), final_name.substr(name), keep);
	t.hidden_path = path;
	std::wstring &wide = t.path;
	HANDLE h = INVALID_HANDLE_VALUE;
	DWORD error = ERROR_INVALID_NAME;
	if (file_name(path.c_str(), wide) && wide.ends_with(placeholder)) {
		wchar_t *unique = wide.data() + wide.size() - placeholder.size();
		for (DWORD attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
			std::uint64_t seed = GetTickCount64() ^ (std::uint64_t{GetCurrentProcessId()} << 32) ^
				(std::uint64_t{GetCurrentThreadId()} << 16) ^ (attempt * 0x9e3779b97f4a7c15ULL);
			// Names differ in letter case only on some file systems, so one case.
			fill_unique(unique, seed, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
			h = CreateFileW(wide.c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, share_all, nullptr,
				CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
			error = GetLastError();
			if (h == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
				break;
		}
	}
	if (h == INVALID_HANDLE_VALUE) {
		free_slot(temporaries, t.slot);
		t.slot = -1;
		SetLastError(error);
		return no_handle;
	}
	arm_slot(temporaries, t.slot, wide.c_str());
	// The characters the attempt filled in, ASCII in both forms.
	std::size_t tail = t.hidden_path.size() - unique_placeholder.size();
	for (std::size_t i = 0; i < unique_placeholder.size(); ++i)
		t.hidden_path[tail + i] = static_cast<char>(wide[wide.size() - unique_placeholder.size() + i]);
	status = OpenStatus::ok;
	return wrap(h);
}

namespace {

// FILETIME counts 100 ns steps from 1601, 11644473600 s before 1970, up to
// 2^63 of them (the year 30828); false for a moment outside that.
bool file_time(const FileTime &t, FILETIME &out)
{
	constexpr std::int64_t from_1601 = 11644473600;
	constexpr std::int64_t steps_per_second = 10000000;
	constexpr std::int64_t last_second = INT64_MAX / steps_per_second - 1;
	if (t.seconds < -from_1601 || t.seconds > last_second - from_1601) {
		SetLastError(ERROR_INVALID_PARAMETER);
		return false;
	}
	auto ticks = static_cast<unsigned long long>((t.seconds + from_1601) * steps_per_second + t.nanoseconds / 100);
	out.dwLowDateTime = static_cast<DWORD>(ticks);
	out.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
	return true;
}

} // namespace

PublishStatus publish_temporary(Temporary &t, const char *final_path)
{
	if (t.slot < 0)
		return PublishStatus::failed;
	std::wstring wide;
	if (!file_name(final_path, wide))
		return PublishStatus::failed;
	if (t.options.set_times) {
		HANDLE h = CreateFileW(t.path.c_str(), FILE_WRITE_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
			FILE_ATTRIBUTE_NORMAL, nullptr);
		FILETIME access;
		FILETIME modify;
		bool ok = h != INVALID_HANDLE_VALUE && file_time(t.options.access, access) &&
			file_time(t.options.modify, modify) && SetFileTime(h, nullptr, &access, &modify) != 0;
		if (h != INVALID_HANDLE_VALUE)
			CloseHandle(h);
		if (!ok)
			return PublishStatus::failed;
	}
	// A handler that took the slot is removing the file: the run is over.
	if (!change_slot(temporaries, t.slot))
		return PublishStatus::failed;
	PublishStatus result = PublishStatus::failed;
	// Without MOVEFILE_REPLACE_EXISTING an entry of that name is never
	// replaced.
	if (MoveFileExW(t.path.c_str(), wide.c_str(), 0)) {
		result = PublishStatus::published;
	} else {
		DWORD error = GetLastError();
		bool exists = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS || entry_exists(final_path);
		result = exists ? PublishStatus::exists : PublishStatus::failed;
		SetLastError(error);
	}
	if (result == PublishStatus::published) {
		free_slot(temporaries, t.slot);
		t.slot = -1;
	} else {
		arm_slot(temporaries, t.slot, t.path.c_str());
	}
	return result;
}

void discard_temporary(Temporary &t)
{
	if (t.slot < 0)
		return;
	if (change_slot(temporaries, t.slot)) {
		DeleteFileW(t.path.c_str());
		free_slot(temporaries, t.slot);
	}
	t.slot = -1;
}

// Windows knows only the current folder: names are paths.
Handle create_temporary_at(Temporary &t, Folder, const char *final_name, Handle like_file,
	const PublishOptions &options, OpenStatus &status)
{
	return create_temporary(t, final_name, like_file, options, status);
}

PublishStatus publish_temporary_at(Temporary &t, Folder, const char *final_name)
{
	return publish_temporary(t, final_name);
}

bool entry_exists_at(Folder, const char *name) { return entry_exists(name); }

// Any directory entry counts. Asking for the attributes fails for some
// entries that are there, such as a file another process holds open
// without sharing; the folder listing still names those.
bool entry_exists(const char *path)
{
	std::wstring wide;
	if (!file_name(path, wide))
		return false;
	if (GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES)
		return true;
	if (*path == '\0' || has_wildcard(path))
		return false;
	WIN32_FIND_DATAW found;
	HANDLE search = FindFirstFileW(wide.c_str(), &found);
	if (search == INVALID_HANDLE_VALUE)
		return false;
	FindClose(search);
	return true;
}

// The same file is the same file index on the same volume.
bool same_file(Handle h, const char *path)
{
	std::wstring wide;
	if (!file_name(path, wide))
		return false;
	HANDLE other = CreateFileW(
		wide.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (other == INVALID_HANDLE_VALUE)
		return false;
	BY_HANDLE_FILE_INFORMATION a, b;
	bool known = GetFileInformationByHandle(native(h), &a) != 0 && GetFileInformationByHandle(other, &b) != 0;
	CloseHandle(other);
	return known && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
		a.nFileIndexLow == b.nFileIndexLow;
}

std::ptrdiff_t read(Handle h, char *buf, std::size_t n)
{
	DWORD got = 0;
	if (!ReadFile(native(h), buf, static_cast<DWORD>(n), &got, nullptr)) {
		// A pipe whose writer has gone is at its end, as on POSIX.
		DWORD error = GetLastError();
		return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF ? 0 : -1;
	}
	return static_cast<std::ptrdiff_t>(got);
}

std::ptrdiff_t read_at(Handle h, std::uint64_t offset, char *buf, std::size_t n)
{
	OVERLAPPED at{};
	at.Offset = static_cast<DWORD>(offset);
	at.OffsetHigh = static_cast<DWORD>(offset >> 32);
	DWORD got = 0;
	if (!ReadFile(native(h), buf, static_cast<DWORD>(n), &got, &at))
		return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
	return static_cast<std::ptrdiff_t>(got);
}

std::int64_t file_size(Handle h)
{
	LARGE_INTEGER size{};
	if (GetFileType(native(h)) != FILE_TYPE_DISK || !GetFileSizeEx(native(h), &size))
		return -1;
	return static_cast<std::int64_t>(size.QuadPart);
}

bool write_all(Handle h, const char *buf, std::size_t n)
{
	while (n > 0) {
		DWORD put = 0;
		if (!WriteFile(native(h), buf, static_cast<DWORD>(n), &put, nullptr) || put == 0)
			return false;
		buf += put;
		n -= put;
	}
	return true;
}

bool close(Handle h) { return CloseHandle(native(h)) != 0; }

// Written with WriteFile, the handle takes the bytes as they are: the C
// runtime's text mode, which would turn the tool's own CR LF into CR CR
// LF, never sees them.
Handle standard_output() { return wrap(GetStdHandle(STD_OUTPUT_HANDLE)); }

namespace {

// 32-bit Windows starts a thread on a stack aligned to 4 bytes only; the
// compiler's SSE code expects 16.
#if defined(__i386__)
__attribute__((force_align_arg_pointer))
#endif
DWORD WINAPI
thread_main(LPVOID t)
{
	auto *thread = static_cast<Thread *>(t);
	thread->entry(thread->arg);
	return 0;
}

} // namespace

bool start_thread(Thread &t, void (*entry)(void *), void *arg)
{
	t.entry = entry;
	t.arg = arg;
	HANDLE h = CreateThread(nullptr, 0, thread_main, &t, 0, nullptr);
	t.running = h != nullptr;
	t.native = reinterpret_cast<std::uintptr_t>(h);
	return t.running;
}

void join_thread(Thread &t)
{
	if (!t.running)
		return;
	HANDLE h = reinterpret_cast<HANDLE>(t.native);
	WaitForSingleObject(h, INFINITE);
	CloseHandle(h);
	t.running = false;
}

} // namespace tavlo::platform
