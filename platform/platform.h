// The few services tavlo takes from the operating system: its own path,
// byte-level files, standard output and a lock. Everything above this layer
// is the same code on every platform; the text-mode conversions live in
// textio, not here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavlo::platform {

// An open file. Negative means "none".
using Handle = std::intptr_t;
inline constexpr Handle no_handle = -1;

// Longest path the platform can open, its terminating NUL included.
#if defined(_WIN32)
inline constexpr std::size_t path_max = 260;
#else
inline constexpr std::size_t path_max = 4096;
#endif

// Called once at start, so that every failure comes back as a failed call:
// a write past the file size limit must fail like a full disk, not kill the
// run and leave a partial output behind.
void start();

// Writes the full path of the running executable into out (NUL-terminated):
// on POSIX with links resolved, on Windows as the loader names it. Returns
// its length, or 0 when it does not fit.
[[nodiscard]] std::size_t executable_path(char *out, std::size_t cap, const char *argv0);

// True when c separates folders in a path on this platform.
[[nodiscard]] bool is_separator(char c);

enum class OpenStatus { ok, failed, exists, is_directory };

// Opens an existing file for reading. A directory is refused.
[[nodiscard]] Handle open_read(const char *path, OpenStatus &status);

// Creates a new file for writing; fails with `exists` when any directory
// entry of that name is already there, so nothing is ever emptied.
[[nodiscard]] Handle create_new(const char *path, OpenStatus &status);

// Opens (creating if needed) the shared work file for writing, waits for an
// exclusive lock on it, then empties it. The lock stays until `unlock` is
// given the returned lock handle (or the process ends).
[[nodiscard]] Handle open_work_locked(const char *path, Handle &lock);
void unlock(Handle lock);

// Any directory entry counts: unreadable files and dangling links too.
[[nodiscard]] bool entry_exists(const char *path);

// True when the open file h and the file named by path are the same file.
[[nodiscard]] bool same_file(Handle h, const char *path);

// Reads up to n bytes. Returns the count, 0 at end of file, -1 on failure.
[[nodiscard]] std::ptrdiff_t read(Handle h, char *buf, std::size_t n);

// Writes all n bytes; false when any of them could not be written.
[[nodiscard]] bool write_all(Handle h, const char *buf, std::size_t n);

[[nodiscard]] bool close(Handle h);
void remove_file(const char *path);

[[nodiscard]] Handle standard_output();

// A second thread of the run: the streams read ahead and write behind on
// one while the passes work. The struct must stay where it is until
// join_thread has returned.
struct Thread {
	void (*entry)(void *) = nullptr;
	void *arg = nullptr;
	std::uintptr_t native = 0;
	bool running = false;
};

// Starts entry(arg) on a new thread; false when none could be started.
[[nodiscard]] bool start_thread(Thread &t, void (*entry)(void *), void *arg);

// Waits for a started thread to end; does nothing for one never started.
void join_thread(Thread &t);

} // namespace tavlo::platform
