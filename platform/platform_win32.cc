// Windows side of the platform layer. Paths are byte strings in the ANSI
// code page, handed unchanged to the -A functions, so the console messages
// name them byte for byte as they were given.
#include "platform/platform.h"

#include <windows.h>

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

bool is_directory(const char *path)
{
	DWORD attributes = GetFileAttributesA(path);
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

static_assert(path_max == MAX_PATH);

// A drive with no medium or a failing device must fail the call and let
// the run report it, not stop the run at a dialog box. Windows has no file
// size limit that signals.
void start() { SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX); }

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The loader's own name for the executable, a full path; Windows resolves
// no links in it. argv[0] is not needed.
std::size_t executable_path(char *out, std::size_t cap, const char *)
{
	DWORD n = GetModuleFileNameA(nullptr, out, static_cast<DWORD>(cap));
	// A path that fills the buffer was cut short.
	if (n == 0 || n >= cap)
		return 0;
	out[n] = '\0';
	return n;
}

Handle open_read(const char *path, OpenStatus &status)
{
	HANDLE h = CreateFileA(path, GENERIC_READ, share_all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (h == INVALID_HANDLE_VALUE) {
		// Without backup semantics a folder cannot be opened at all.
		status = is_directory(path) ? OpenStatus::is_directory : OpenStatus::failed;
		return no_handle;
	}
	status = OpenStatus::ok;
	return wrap(h);
}

Handle create_new(const char *path, OpenStatus &status)
{
	HANDLE h = CreateFileA(path, GENERIC_WRITE, share_all, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (h == INVALID_HANDLE_VALUE) {
		// An existing folder or a file being deleted can come back as
		// another error than "exists"; what matters is the entry.
		DWORD error = GetLastError();
		bool exists = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS || entry_exists(path);
		status = exists ? OpenStatus::exists : OpenStatus::failed;
		return no_handle;
	}
	status = OpenStatus::ok;
	return wrap(h);
}

Handle open_work_locked(const char *path, Handle &lock)
{
	lock = no_handle;
	HANDLE h = CreateFileA(path, GENERIC_WRITE, share_all, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (h == INVALID_HANDLE_VALUE)
		return no_handle;
	OVERLAPPED at{};
	at.OffsetHigh = lock_offset_high;
	// The lock belongs to the open file, so a duplicate keeps it after the
	// stream's own handle is closed at the end of the checking stage.
	HANDLE dup = nullptr;
	bool locked = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != 0;
	if (!locked ||
		!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS) ||
		!SetEndOfFile(h)) {
		if (dup != nullptr)
			CloseHandle(dup);
		CloseHandle(h);
		return no_handle;
	}
	lock = wrap(dup);
	return wrap(h);
}

void unlock(Handle lock)
{
	if (lock != no_handle)
		CloseHandle(native(lock));
}

// Any directory entry counts. Asking for the attributes fails for some
// entries that are there, such as a file another process holds open
// without sharing; the folder listing still names those.
bool entry_exists(const char *path)
{
	if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES)
		return true;
	if (*path == '\0' || has_wildcard(path))
		return false;
	WIN32_FIND_DATAA found;
	HANDLE search = FindFirstFileA(path, &found);
	if (search == INVALID_HANDLE_VALUE)
		return false;
	FindClose(search);
	return true;
}

// The same file is the same file index on the same volume.
bool same_file(Handle h, const char *path)
{
	HANDLE other = CreateFileA(
		path, FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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

void remove_file(const char *path) { DeleteFileA(path); }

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
