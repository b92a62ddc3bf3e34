// Windows temporaries: the table the console control events sweep, and
// a conversion's temporary output from its creation until it is published
// (see publish_win32.cc) or removed.
#include "platform/hidden_name.h"
#include "platform/native_win32.h"
#include "platform/platform.h"
#include "platform/temporary_table.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tavlo::platform {

// The temporary files of the conversions in flight. The console's control
// events run their handler on a thread of its own, which waits out a slot
// being changed and never allocates.
constinit TemporaryTable<wchar_t> temporaries;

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

} // namespace tavlo::platform
