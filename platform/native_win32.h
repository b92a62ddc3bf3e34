// What the Windows files of the platform layer share, and nothing above the
// layer includes: the HANDLE behind a handle, the sharing every open
// allows, a UTF-8 path as the file calls take it, and the table of
// temporaries the console control events sweep.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/temporary_table.h"

namespace tavlo::platform {

inline HANDLE native(Handle h) { return reinterpret_cast<HANDLE>(h); }
inline Handle wrap(HANDLE h) { return reinterpret_cast<Handle>(h); }

// No open mode keeps another process out: like a POSIX open, a file the
// run has open can still be read, written, renamed or removed by others.
inline constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A UTF-8 path in UTF-16, and back (see paths_win32.cc).
[[nodiscard]] bool to_wide(const char *path, std::wstring &out);
[[nodiscard]] bool to_utf8(std::wstring_view wide, std::string &out);

// A UTF-8 path as the file calls take it, in the form that lifts MAX_PATH
// where it needs one (see paths_win32.cc); false when it is not UTF-8.
[[nodiscard]] bool file_name(const char *path, std::wstring &out);

// The temporary files of the conversions in flight.
extern TemporaryTable<wchar_t> temporaries;

} // namespace tavlo::platform
