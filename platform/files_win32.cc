// Windows plain files: opening for reading, reading, writing, closing,
// and what a path or a handle names.
#include "platform/native_win32.h"
#include "platform/platform.h"

#include <windows.h>

#include <cstdint>
#include <string>

namespace tavlo::platform {

namespace {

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

int last_error() { return static_cast<int>(GetLastError()); }

// Without backup semantics a folder cannot be opened at all.
Handle open_read(const char *path)
{
	std::wstring wide;
	if (!file_name(path, wide))
		return no_handle;
	HANDLE h = CreateFileW(
		wide.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	return h == INVALID_HANDLE_VALUE ? no_handle : wrap(h);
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

} // namespace tavlo::platform
