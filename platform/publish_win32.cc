// Windows publishing: a complete temporary takes its final name, never
// replacing an entry of that name.
#include "platform/native_win32.h"
#include "platform/platform.h"
#include "platform/temporary_table.h"

#include <windows.h>

#include <cstdint>
#include <string>

namespace tavlo::platform {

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

PublishStatus publish_temporary_at(Temporary &t, Folder, const char *final_name)
{
	return publish_temporary(t, final_name);
}

} // namespace tavlo::platform
