// What the POSIX files of the platform layer share, and nothing above the
// layer includes: the descriptor behind a handle, the opens retried after
// a signal, the stop signals held off around a temporary's change, and
// the table of temporaries the stop signals sweep.
#pragma once

#include <csignal>
#include <fcntl.h>
#include <sys/types.h>

#include "platform/platform.h"
#include "platform/temporary_table.h"

namespace tavlo::platform {

inline int fd_of(Handle h) { return static_cast<int>(h); }

// The folder as the *at calls take it.
inline int dir_of(Folder folder) { return folder == current_folder ? AT_FDCWD : static_cast<int>(folder); }

// open and openat, again for as long as a signal interrupts them.
[[nodiscard]] int open_retrying(const char *path, int flags, mode_t mode);
[[nodiscard]] int openat_retrying(int dir, const char *name, int flags, mode_t mode);

// The temporary files of the conversions in flight, where the signal
// handler can reach them without allocating.
extern TemporaryTable<char> temporaries;

// The stop signals as a set, the real-time ones among them.
[[nodiscard]] const sigset_t &stop_signal_set();

// Keeps the stop signals off this thread while its temporary's slot is
// changing, so the handler never waits on its own thread for a change it
// interrupted. Pending signals arrive at `unblock`.
void block_stops(sigset_t &saved);
void unblock_stops(const sigset_t &saved);

} // namespace tavlo::platform
