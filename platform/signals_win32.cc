// Windows console control events and process set-up: the handler that
// removes the temporaries before the process ends.
#include "platform/native_win32.h"
#include "platform/platform.h"
#include "platform/temporary_table.h"

#include <windows.h>

namespace tavlo::platform {

namespace {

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

} // namespace

// A drive with no medium or a failing device must fail the call and let
// the run report it, not stop the run at a dialog box.
// Windows has no file size limit that signals, no SIGPIPE, no set-user-ID
// programs, and gives a process without standard handles none, so nothing
// takes their place.
StartStatus setup_process()
{
	SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
	SetConsoleCtrlHandler(on_console_event, TRUE);
	return StartStatus::ok;
}

} // namespace tavlo::platform
