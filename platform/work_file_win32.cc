// The Windows work file: the shared one and its lock, and the calls the
// stages write it over and cut it with.
#include "platform/native_win32.h"
#include "platform/platform.h"

#include <windows.h>

#include <aclapi.h>

#include <cstdint>
#include <string>

namespace tavlo::platform {

namespace {

// Windows byte-range locks are mandatory, so the work file's lock covers
// one byte far past any data the runs write: it keeps other runs out and
// never blocks a read or write of the file itself.
constexpr DWORD lock_offset_high = 0x40000000; // byte 2^62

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

} // namespace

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

void close_work_lock(Handle lock)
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

bool truncate(Handle h) { return rewind(h) && SetEndOfFile(native(h)) != 0; }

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

} // namespace tavlo::platform
