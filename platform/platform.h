// The few services tavlo takes from the operating system: its own path,
// byte-level files, standard output and a lock. Everything above this layer
// is the same code on every platform; the text-mode conversions live in
// textio, not here. The declarations come in sections, one for each file
// pair that holds a concern (signals_posix.cc and signals_win32.cc, and so
// on): one header, as they share the handle, the folder and the statuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavlo::platform {

// An open file. Negative means "none".
using Handle = std::intptr_t;
inline constexpr Handle no_handle = -1;

// --- Stop signals and process set-up (signals_*.cc)

enum class StartStatus {
	ok,
	console_closed,   // standard output was closed when the run began
	secure_execution, // set-ID or file capabilities: rights not the runner's
	failed,
};

// Sets up the process, once, before any conversion and before anything is
// opened. A start with rights that are not the runner's is refused first,
// before any open (Windows has no such start). Makes every failure come
// back as a failed call: a write past the file size limit fails like a
// full disk, and a write to a console pipe whose reader has gone fails
// like a full console, neither of them killing the run. A closed standard stream is opened on the null device,
// so that no file of the run takes its number and receives console text.
// From here on a signal that would end the process, other than a fault
// (Windows: a console control event), first removes the temporary file of
// every conversion in flight, then ends the process as it would have
// without the tool's help; the calling thread has those signals unblocked.
[[nodiscard]] StartStatus setup_process();

#if !defined(_WIN32)
// For a program that runs many conversions on threads of its own and waits
// for the ending signals on one of them rather than in a handler. After
// setup_process: holds the stop signals off on the calling thread, and so
// on every thread it starts afterwards.
void hold_stop_signals();

// Lets the stop signals in again on the calling thread, where the handler
// of setup_process takes them: for when no thread can wait for them.
void release_stop_signals();

// Waits, with them held off, for one of the stop signals that
// setup_process handles (not one the run was started ignoring), and
// returns its number.
[[nodiscard]] int wait_stop_signal();

// Ends the process as sig would have without the tool's help: its default
// action restored, then raised on the calling thread with it let in.
[[noreturn]] void end_by_signal(int sig);
#endif

// --- Paths: the arguments, the executable, a path shown (paths_*.cc)

// Gives the run its arguments: on POSIX as they came; on Windows taken again
// from the UTF-16 command line as UTF-8, so a name outside the ANSI code
// page arrives whole, and only the first three (the tool reads no more),
// kept in the caller's `kept`.
struct Arguments {
	std::string text[3];
	char *list[4] = {};
};
void command_line(int &argc, char **&argv, Arguments &kept);

// The full path of the running executable, into out: on POSIX with links
// resolved, on Windows as the loader names it, however long. False when it
// cannot be found (or, on POSIX, is longer than path_max).
[[nodiscard]] bool executable_path(std::string &out, const char *argv0);

// A path as the console is to show it, whole: on POSIX its bytes; on
// Windows in the console's output code page (the ANSI code page when
// standard output is no console), a character it cannot show given as "?",
// written into buf.
[[nodiscard]] std::string_view shown_path(const char *path, std::string &buf);

// True when c separates folders in a path on this platform.
[[nodiscard]] bool is_separator(char c);

#if !defined(_WIN32)
// Longest path the system opens, in bytes, its terminating NUL included.
inline constexpr std::size_t path_max = 4096;

// The executable's path from argument zero when the system cannot name it:
// a bare name is looked up in search_path (a PATH value; null for the
// system's default) as the shell did, the result made absolute against the
// current folder and then, where it names a file, given with every link
// resolved (realpath). Returns its length, or 0 when it is not found or
// does not fit.
[[nodiscard]] std::size_t path_from_argv0(char *out, std::size_t cap, const char *argv0, const char *search_path);
#endif

// --- Plain files (files_*.cc)

// The errno (Windows: GetLastError) of the platform call that just failed.
[[nodiscard]] int last_error();

// Opens an existing file for reading; no_handle when it cannot, and for a
// directory, which is refused.
[[nodiscard]] Handle open_read(const char *path);

// A folder that the calls ending in _at name files within, by a name of
// one component, so that no link on the way is followed: on POSIX a
// descriptor open on it; or `current_folder`, where the name is a path as
// the path calls take it, and those calls do the work (Windows knows no
// other).
using Folder = Handle;
inline constexpr Folder current_folder = -2;

// entry_exists for a name within folder.
[[nodiscard]] bool entry_exists_at(Folder folder, const char *name);

// Any directory entry counts: unreadable files and dangling links too.
[[nodiscard]] bool entry_exists(const char *path);

// True when the open file h and the file named by path are the same file.
[[nodiscard]] bool same_file(Handle h, const char *path);

// Reads up to n bytes. Returns the count, 0 at end of file, -1 on failure.
[[nodiscard]] std::ptrdiff_t read(Handle h, char *buf, std::size_t n);

// Reads up to n bytes from offset on, like read but at a place of its own:
// the position that h shares with its duplicates is left alone on POSIX,
// so a file can be read back while a duplicate still writes it. Windows
// moves that shared position, so there a file is read back only once
// written (see reads_beside_writes).
[[nodiscard]] std::ptrdiff_t read_at(Handle h, std::uint64_t offset, char *buf, std::size_t n);
#if defined(_WIN32)
inline constexpr bool reads_beside_writes = false;
#else
inline constexpr bool reads_beside_writes = true;
#endif

// The size of the plain file h is open on; -1 for anything else, such as a
// pipe or a device.
[[nodiscard]] std::int64_t file_size(Handle h);

// Writes all n bytes; false when any of them could not be written.
[[nodiscard]] bool write_all(Handle h, const char *buf, std::size_t n);

[[nodiscard]] bool close(Handle h);

[[nodiscard]] Handle standard_output();

// --- The work file and its lock (work_file_*.cc)

// Why open_work_locked took no work file: the system's error, or a file
// that is there but refused.
enum class WorkStatus {
	ok,
	failed,         // the system's error (Windows: GetLastError) says why
	not_plain_file, // a link, FIFO, device or folder
	other_links,    // more names than its own
	other_owner,    // the runner's own alone is taken
};

// Opens the shared work file for reading and writing, creating it private
// to the runner, and waits for an exclusive lock on it. What an earlier run
// left in it stays, to be written over from the start and cut (see cut).
// Only a plain file is taken: no link is followed, a FIFO or device is
// refused without blocking, and on POSIX it must have one name, belong to
// the runner and end up with the permissions 0600. Returns the handle that
// holds the lock, kept open for the whole run, at the file's start; the
// stages read and write through duplicates of it, so the lock and the
// content stay together. no_handle, with the status saying why, when it
// takes none.
[[nodiscard]] Handle open_work_locked(const char *path, WorkStatus &status);
// Closes the handle that holds the lock, which lets the lock go; nothing
// for no_handle.
void close_work_lock(Handle lock);

// A work file with no name in folder, for reading and writing, private to
// the runner: nothing to lock, nothing to remove, gone with the process
// however it ends. no_handle, errno set, where it cannot be made;
// `makes_no_unnamed_files` tells a folder whose file system makes none (or
// a platform that has none: Windows) from one that is missing or cannot
// be written.
[[nodiscard]] Handle open_unnamed_work(const char *folder);
[[nodiscard]] bool makes_no_unnamed_files(int error);

// A second handle to the same open file, sharing its position.
[[nodiscard]] Handle duplicate(Handle h);

// Moves to the start of the file.
[[nodiscard]] bool rewind(Handle h);

// The offset its handles share; -1 when it cannot be told.
[[nodiscard]] std::int64_t position(Handle h);
// Moves to offset.
[[nodiscard]] bool seek(Handle h, std::uint64_t offset);

// Cuts the file to nothing (Windows: and moves to its start).
[[nodiscard]] bool truncate(Handle h);

// Cuts the file to its first length bytes, if it is longer; the position
// its handles share is left alone. Unlike truncate, after which ext4
// writes the file out to the disk when it is closed, a cut to what was
// just written over costs little.
[[nodiscard]] bool cut(Handle h, std::uint64_t length);

// --- Temporaries (temporaries_*.cc) and publishing them (publish_*.cc)

// A moment as the file systems keep it: whole seconds since the epoch
// (before it: negative) and the nanoseconds after them, so that any date a
// file carries is carried whole, not only those a count of nanoseconds
// reaches (1677 to 2262).
struct FileTime {
	std::int64_t seconds = 0;
	std::uint32_t nanoseconds = 0; // below 1,000,000,000
};

// What a published file gets besides its bytes: unless set here, the
// permissions of the input less the umask (as cp(1) gives a new copy) and
// the times of its writing.
struct PublishOptions {
	bool set_mode = false;
	std::uint32_t mode = 0; // the permission bits, exactly
	bool set_times = false;
	FileTime access;
	FileTime modify;
	// The temporary may be a file with no name in the folder, where the
	// system makes one (Linux, most local file systems): it takes no entry
	// of the folder until it is published, so many published side by side
	// wait less on the folder, and a run that ends in any way leaves none.
	bool unnamed = false;
	// The owner and group the file gets, given to the temporary before it
	// is published (POSIX; Windows keeps the creator's). Where the file
	// system keeps no owners (FAT) it keeps the runner's; another refusal
	// is noted in the temporary's owner_error, and the file is published
	// all the same.
	bool set_owner = false;
	std::uint32_t owner = 0;
	std::uint32_t group = 0;
};

// One conversion's temporary file, from its creation until it is published
// or removed: its name as the file calls take it, and its slot in the table
// that the ending signals sweep (see temporary_table.h). Reused from one
// conversion to the next.
struct Temporary {
	int slot = -1;
#if defined(_WIN32)
	std::wstring path;
	std::string hidden_path; // the same in UTF-8, for a message that names it
#else
	std::string path;
	int unnamed = -1;               // an unnamed file's own descriptor, kept for its link
	Folder folder = current_folder; // where a hidden one made by _at lies
#endif
	PublishOptions options;
	// Why the temporary last created did not get the options' owner: 0
	// where it did, or none was asked.
	int owner_error = 0;
};

// The hidden temporary's path, as a message names it.
[[nodiscard]] inline const char *hidden_path(const Temporary &t)
{
#if defined(_WIN32)
	return t.hidden_path.c_str();
#else
	return t.path.c_str();
#endif
}

// Why create_temporary made no file, where a caller tells the causes apart.
enum class OpenStatus {
	ok,
	failed,
	no_slot,  // every slot for a temporary file is taken
	too_long, // the hidden temporary's path would pass what the system opens
};

// Creates the temporary file that becomes final_path once complete: an
// unnamed one in final_path's folder, if the options allow it and the
// system can make and later link it, else a new hidden file there, with
// the permissions of the file like_file is open on less the umask, or
// those of the options. Until it is published or discarded, an ending
// signal removes a hidden one; an unnamed one goes with the process.
// `no_slot` when as many conversions are in flight as the table has slots;
// `too_long` (ENAMETOOLONG) when a hidden one is needed and its path, up
// to 8 bytes longer than final_path, would not fit in path_max.
[[nodiscard]] Handle create_temporary(
	Temporary &t, const char *final_path, Handle like_file, const PublishOptions &options, OpenStatus &status);

enum class PublishStatus {
	published,
	exists,
	failed,
	// Published, but the hidden temporary, linked to final_path, could not
	// be removed after (an append-only folder): it stays, a second name of
	// the published file, and the error is the removal's.
	temporary_left,
};

// Gives the closed temporary file the times of its options, if set, and
// then the name final_path, never replacing an entry of that name:
// `exists` when one appeared meanwhile, and the temporary is then still
// there for `discard_temporary`. On POSIX, where the file system can
// neither link nor rename without replacing, an empty file holds the name
// for the moment before the rename; only SIGKILL then can leave it.
[[nodiscard]] PublishStatus publish_temporary(Temporary &t, const char *final_path);

// Removes the temporary file, if one is there and not published.
void discard_temporary(Temporary &t);

// The same three within folder, final_name a name of its own there: the
// temporary made in that folder (the unnamed one through it, a hidden one
// by openat without following a link), published into it by name, and
// removed by the ending signals relative to it, so that a link put in the
// folder's place or at the name is never followed. The folder stays open
// until the temporary is published or discarded. With current_folder, the
// path calls above.
[[nodiscard]] Handle create_temporary_at(Temporary &t, Folder folder, const char *final_name, Handle like_file,
	const PublishOptions &options, OpenStatus &status);
[[nodiscard]] PublishStatus publish_temporary_at(Temporary &t, Folder folder, const char *final_name);

#if !defined(_WIN32)
// From an ordinary thread: removes every conversion's temporary file,
// waiting out those being created or published, and closes the table, so
// that from here on creating a temporary fails with `no_slot` and
// publishing one fails. For the end of the run only.
void sweep_temporaries();
#endif

// --- What a POSIX file system keeps (file_system_posix.cc)

#if !defined(_WIN32)
// True for an error that says the file system has no such thing at all:
// no hard links for link(2), no permission bits for chmod(2) (FAT).
[[nodiscard]] bool file_system_lacks(int error);

// True where this process may give a file any owner and group: CAP_CHOWN
// in its effective set (Linux, read with capget; a uid 0 without it does
// not count), elsewhere a uid 0.
[[nodiscard]] bool may_change_owners();

// True for a refusal of a change of owner on the file system of the file
// or folder open on fd that says it keeps no owners at all (FAT), rather
// than that this process may not give them (NFS with root_squash).
[[nodiscard]] bool keeps_no_owners(int fd, int error);
#endif

// --- Threads (threads_*.cc)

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
