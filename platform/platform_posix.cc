// POSIX side of the platform layer.
#include "platform/hidden_name.h"
#include "platform/platform.h"
#include "platform/temporary_table.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/capability.h>
#include <sys/auxv.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#endif

namespace tavlo::platform {

namespace {

// The temporary files of the conversions in flight, where the signal
// handler can reach them without allocating.
TemporaryTable<char> temporaries;

// The signals that stop a run from outside: each one whose default action
// ends the process, with or without a core dump, and that can be caught.
// Not here: SIGPIPE and SIGXFSZ, ignored so that a write fails instead; and
// the faults SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS and SIGTRAP,
// which keep their default action, for a core dump or the sanitizers. The
// real-time signals, SIGRTMIN to SIGRTMAX, join them at start, when their
// numbers are known.
constexpr int stop_signals[] = {
	SIGINT,                      // Ctrl-C
	SIGTERM,                     // kill(1)
	SIGHUP,                      // the terminal went away
	SIGQUIT,                     // Ctrl-backslash
	SIGXCPU,                     // the CPU time limit
	SIGALRM, SIGVTALRM, SIGPROF, // the interval timers, which outlive exec
	SIGUSR1, SIGUSR2,            // the tool gives them no meaning of its own
#if defined(SIGPOLL)
	SIGPOLL, // SIGIO
#endif
#if defined(SIGSTKFLT)
	SIGSTKFLT, // unused by Linux itself
#endif
#if defined(SIGPWR)
	SIGPWR, // a failing power supply
#endif
};
// The stop signals as a set, the real-time ones among them: made once,
// as every creation and publish of a temporary holds them off.
const sigset_t &stop_signal_set()
{
	static const sigset_t set = [] {
		sigset_t s;
		(void)sigemptyset(&s);
		for (int sig : stop_signals)
			(void)sigaddset(&s, sig);
#if defined(SIGRTMIN)
		for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
			(void)sigaddset(&s, sig);
#endif
		return s;
	}();
	return set;
}

int fd_of(Handle h) { return static_cast<int>(h); }

// Only async-signal-safe calls: the temporaries go, then the signal is
// raised again with its default action (restored by SA_RESETHAND), so the
// process ends as killed by it and a shell loop sees that.
extern "C" void on_stop_signal(int sig)
{
	int saved = errno;
	sweep(temporaries, [](int folder, const char *path) { (void)::unlinkat(folder, path, 0); });
	(void)::raise(sig);
	errno = saved;
}

// Keeps the stop signals off this thread while its temporary's slot is
// changing, so the handler never waits on its own thread for a change it
// interrupted. Pending signals arrive at `unblock`.
void block_stops(sigset_t &saved) { (void)pthread_sigmask(SIG_BLOCK, &stop_signal_set(), &saved); }
void unblock_stops(const sigset_t &saved) { (void)pthread_sigmask(SIG_SETMASK, &saved, nullptr); }

bool is_closed(int fd) { return fcntl(fd, F_GETFD) < 0 && errno == EBADF; }

// Started with rights its runner may not have: set-ID, or, on Linux, file
// capabilities or any other start the kernel flags with AT_SECURE.
bool secure_execution()
{
#if defined(__linux__)
	if (getauxval(AT_SECURE) != 0)
		return true;
#endif
	return getuid() != geteuid() || getgid() != getegid();
}

int open_retrying(const char *path, int flags, mode_t mode)
{
	int fd;
	do
		fd = ::open(path, flags, mode);
	while (fd < 0 && errno == EINTR);
	return fd;
}

int openat_retrying(int dir, const char *name, int flags, mode_t mode)
{
	int fd;
	do
		fd = ::openat(dir, name, flags, mode);
	while (fd < 0 && errno == EINTR);
	return fd;
}

// The folder as the *at calls take it.
int dir_of(Folder folder) { return folder == current_folder ? AT_FDCWD : static_cast<int>(folder); }

// ENOTSUP and EOPNOTSUPP are one value on some systems, two on others.
constexpr int lacking_errors[] = {EPERM, ENOTSUP, EOPNOTSUPP, ENOSYS};

// Six name characters for a temporary's attempt, from the moment and the
// process.
void fill_attempt(char *out, unsigned attempt)
{
	timespec now{};
	(void)clock_gettime(CLOCK_REALTIME, &now);
	std::uint64_t seed = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
		(static_cast<std::uint64_t>(getpid()) << 40) ^ (std::uint64_t{attempt} * 0x9e3779b97f4a7c15U);
	fill_unique(out, seed, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
}

// Where the file system can neither link nor rename without replacing (FAT
// through FUSE): the name is first reserved with an empty file of the
// run's own, made only if nothing has the name, and the temporary is then
// renamed over it. The caller holds the stop signals off, so none can end
// the run between the two; SIGKILL still can, and leaves the empty file.
PublishStatus rename_over_reservation(int dir, const char *temp_path, const char *final_path)
{
	int held = openat_retrying(dir, final_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (held < 0)
		return errno == EEXIST ? PublishStatus::exists : PublishStatus::failed;
	// Closed before the rename: FUSE keeps a file replaced while open under
	// a hidden name of its own until it is closed.
	struct stat reserved;
	bool known = fstat(held, &reserved) == 0;
	(void)::close(held);
	int renamed = dir == AT_FDCWD ? std::rename(temp_path, final_path) : renameat(dir, temp_path, dir, final_path);
	if (renamed == 0)
		return PublishStatus::published;
	// The reservation goes, but only while the name is still the empty file
	// made here: a file put in its place is someone else's.
	struct stat now;
	if (known && fstatat(dir, final_path, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == reserved.st_dev &&
		now.st_ino == reserved.st_ino)
		(void)::unlinkat(dir, final_path, 0);
	return PublishStatus::failed;
}

// Renames without replacing where the file system has no hard links; both
// names within dir (AT_FDCWD: paths).
PublishStatus rename_no_replace(int dir, const char *temp_path, const char *final_path)
{
#if defined(RENAME_NOREPLACE)
	if (renameat2(dir, temp_path, dir, final_path, RENAME_NOREPLACE) == 0)
		return PublishStatus::published;
	if (errno == EEXIST)
		return PublishStatus::exists;
	// EINVAL: this file system knows no RENAME_NOREPLACE.
	if (errno != EINVAL && !file_system_lacks(errno))
		return PublishStatus::failed;
#endif
	return rename_over_reservation(dir, temp_path, final_path);
}

} // namespace

static_assert(path_max == PATH_MAX);

int last_error() { return errno; }

StartStatus setup_process()
{
	// First, so that even the usage line of a refused run fails as a write
	// to a pipe whose reader has gone, rather than ending the run.
	(void)std::signal(SIGXFSZ, SIG_IGN);
	(void)std::signal(SIGPIPE, SIG_IGN);

	// A set-user-ID or set-group-ID install, or one given file capabilities,
	// would read and write files for whoever runs it with rights that are
	// not theirs. The kernel marks each such start as secure execution;
	// it is refused before any file is opened, the null device included.
	if (secure_execution())
		return StartStatus::secure_execution;

	// Numbers 0, 1 and 2 in turn, so each open takes the one found closed.
	bool console_closed = false;
	for (int fd = 0; fd <= 2; ++fd) {
		if (!is_closed(fd))
			continue;
		if (fd == STDOUT_FILENO)
			console_closed = true;
		if (open_retrying("/dev/null", O_RDWR, 0) != fd)
			return StartStatus::failed;
	}

	const sigset_t &stop_set = stop_signal_set();
	sigset_t handled;
	(void)sigemptyset(&handled);
	for (int sig = 1; sig < NSIG; ++sig) {
		struct sigaction old {};
		// A signal the run was started ignoring (nohup, a background job)
		// stays ignored.
		if (sigismember(&stop_set, sig) != 1 || sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
			continue;
		struct sigaction act {};
		act.sa_handler = on_stop_signal;
		act.sa_mask = stop_set;
		act.sa_flags = SA_RESETHAND;
		if (sigaction(sig, &act, nullptr) == 0)
			(void)sigaddset(&handled, sig);
	}
	// Unblocked, or a mask inherited from the parent would hold them off
	// until the run had ended on its own.
	(void)pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);

	return console_closed ? StartStatus::console_closed : StartStatus::ok;
}

bool is_separator(char c) { return c == '/'; }

// The arguments are the bytes the caller passed, and a path is shown as
// those bytes.
void command_line(int & /*argc*/, char **& /*argv*/, Arguments & /*kept*/) {}

std::string_view shown_path(const char *path, std::string & /*buf*/) { return path; }

namespace {

// The folder of search_path where the shell finds the bare name: each entry
// in turn, an empty one meaning the current folder; the first executable
// regular file wins. Its length goes to dir_len; null when none has it.
const char *find_in_search_path(const char *name, const char *search_path, std::size_t &dir_len)
{
	std::size_t name_len = std::strlen(name);
	for (const char *entry = search_path;;) {
		const char *colon = std::strchr(entry, ':');
		std::size_t len = colon != nullptr ? static_cast<std::size_t>(colon - entry) : std::strlen(entry);
		char candidate[path_max];
		if (len + 1 + name_len < sizeof candidate) {
			std::memcpy(candidate, entry, len);
			std::size_t n = len;
			if (n > 0)
				candidate[n++] = '/';
			std::memcpy(candidate + n, name, name_len + 1);
			struct stat st;
			if (stat(candidate, &st) == 0 && S_ISREG(st.st_mode) && access(candidate, X_OK) == 0) {
				dir_len = len;
				return entry;
			}
		}
		if (colon == nullptr)
			return nullptr;
		entry = colon + 1;
	}
}

} // namespace

std::size_t path_from_argv0(char *out, std::size_t cap, const char *argv0, const char *search_path)
{
	if (argv0 == nullptr || *argv0 == '\0')
		return 0;
	const char *dir = "";
	std::size_t dir_len = 0;
	if (std::strchr(argv0, '/') == nullptr) {
		char default_path[256];
		if (search_path == nullptr) {
			std::size_t n = confstr(_CS_PATH, default_path, sizeof default_path);
			search_path = n > 0 && n <= sizeof default_path ? default_path : "/bin:/usr/bin";
		}
		dir = find_in_search_path(argv0, search_path, dir_len);
		if (dir == nullptr)
			return 0;
	}
	// Folder, "/" and name, made absolute against the current folder.
	std::size_t len = 0;
	if ((dir_len > 0 ? dir[0] : argv0[0]) != '/') {
		if (getcwd(out, cap) == nullptr)
			return 0;
		len = std::strlen(out);
		if (len > 0 && out[len - 1] == '/')
			--len;
		out[len++] = '/';
	}
	std::size_t arg_len = std::strlen(argv0);
	if (len + dir_len + 1 + arg_len >= cap)
		return 0;
	std::memcpy(out + len, dir, dir_len);
	len += dir_len;
	if (dir_len > 0)
		out[len++] = '/';
	std::memcpy(out + len, argv0, arg_len + 1);
	len += arg_len;
	// Links resolved, as the system names the executable: a link to it in
	// another folder must not move the work file there. A name that leads
	// nowhere (argument zero is the caller's to choose) stays as made.
	char real[PATH_MAX];
	if (realpath(out, real) == nullptr)
		return len;
	std::size_t real_len = std::strlen(real);
	if (real_len >= cap)
		return 0;
	std::memcpy(out, real, real_len + 1);
	return real_len;
}

bool executable_path(std::string &out, const char *argv0)
{
	char path[path_max];
	ssize_t n = readlink("/proc/self/exe", path, sizeof path);
	if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path) {
		// One thread: nothing can change the environment meanwhile.
		const char *search_path = std::getenv("PATH"); // NOLINT(concurrency-mt-unsafe)
		n = static_cast<ssize_t>(path_from_argv0(path, sizeof path, argv0, search_path));
		if (n == 0)
			return false;
	}
	out.assign(path, static_cast<std::size_t>(n));
	return true;
}

bool file_system_lacks(int error)
{
	return std::find(std::begin(lacking_errors), std::end(lacking_errors), error) != std::end(lacking_errors);
}

bool may_change_owners()
{
#if defined(__linux__)
	__user_cap_header_struct header{};
	header.version = _LINUX_CAPABILITY_VERSION_3;
	std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
	// NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): glibc has no wrapper for capget
	if (syscall(SYS_capget, &header, data.data()) != 0)
		return false;
	return (data[CAP_CHOWN / 32].effective & (1U << (CAP_CHOWN % 32))) != 0;
#else
	return geteuid() == 0;
#endif
}

bool keeps_no_owners(int fd, int error)
{
	if (error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS)
		return true;
#if defined(__linux__)
	// FAT refuses an owner other than its mount's with EPERM, which on any
	// other file system says the owner was refused.
	constexpr long msdos_magic = 0x4d44;
	constexpr long exfat_magic = 0x2011bab0;
	struct statfs fs;
	return error == EPERM && fstatfs(fd, &fs) == 0 &&
		(static_cast<long>(fs.f_type) == msdos_magic || static_cast<long>(fs.f_type) == exfat_magic);
#else
	(void)fd;
	return false;
#endif
}

Handle open_read(const char *path, OpenStatus &status)
{
	int fd = open_retrying(path, O_RDONLY | O_CLOEXEC, 0);
	if (fd < 0) {
		status = OpenStatus::failed;
		return no_handle;
	}
	struct stat st;
	if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
		::close(fd);
		status = OpenStatus::is_directory;
		return no_handle;
	}
	status = OpenStatus::ok;
	return fd;
}

namespace {

// What open_work_locked makes of the file open on fd: a plain file of one
// name that is the runner's, or why not.
WorkStatus refusal_of(int fd)
{
	struct stat st;
	if (fstat(fd, &st) != 0)
		return WorkStatus::failed;
	if (!S_ISREG(st.st_mode))
		return WorkStatus::not_plain_file;
	if (st.st_nlink != 1)
		return WorkStatus::other_links;
	if (st.st_uid != geteuid())
		return WorkStatus::other_owner;
	// Created 0600 whatever the umask, and one left wider by an earlier
	// version narrowed; a file system that cannot keep that is refused.
	if ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0)
		return WorkStatus::failed;
	int flags = fcntl(fd, F_GETFL);
	if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
		return WorkStatus::failed;
	return WorkStatus::ok;
}

} // namespace

Handle open_work_locked(const char *path, WorkStatus &status)
{
	// O_NONBLOCK so that a FIFO put there cannot hold the open; the checks
	// below refuse it anyway.
	int fd = open_retrying(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
	if (fd < 0) {
		// A link at the name, not followed; a folder, which opens for
		// reading alone.
		status = errno == ELOOP || errno == EISDIR ? WorkStatus::not_plain_file : WorkStatus::failed;
		return no_handle;
	}
	status = refusal_of(fd);
	int rc = -1;
	if (status == WorkStatus::ok) {
		do
			rc = flock(fd, LOCK_EX);
		while (rc != 0 && errno == EINTR);
		if (rc != 0)
			status = WorkStatus::failed;
	}
	// Not emptied, but written over and cut to what was written: ext4 takes
	// a file cut to nothing for one being replaced and writes it out to the
	// disk at its close, and the next run to cut it would wait for that.
	if (rc != 0) {
		int error = errno;
		::close(fd);
		errno = error;
		return no_handle;
	}
	return fd;
}

Handle open_unnamed_work(const char *folder)
{
#if defined(O_TMPFILE)
	int fd = open_retrying(folder, O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
	return fd < 0 ? no_handle : fd;
#else
	(void)folder;
	errno = EOPNOTSUPP;
	return no_handle;
#endif
}

// Linux says EOPNOTSUPP for a file system without unnamed files, EISDIR
// where the kernel has none.
bool makes_no_unnamed_files(int error) { return error == EOPNOTSUPP || error == EISDIR; }

void unlock(Handle lock)
{
	if (lock != no_handle)
		::close(fd_of(lock));
}

Handle duplicate(Handle h)
{
	int fd = fcntl(fd_of(h), F_DUPFD_CLOEXEC, 0);
	return fd < 0 ? no_handle : fd;
}

bool rewind(Handle h) { return lseek(fd_of(h), 0, SEEK_SET) == 0; }

std::int64_t position(Handle h) { return lseek(fd_of(h), 0, SEEK_CUR); }

bool seek(Handle h, std::uint64_t offset)
{
	auto to = static_cast<off_t>(offset);
	return lseek(fd_of(h), to, SEEK_SET) == to;
}

bool empty(Handle h) { return ftruncate(fd_of(h), 0) == 0; }

bool cut(Handle h, std::uint64_t length)
{
	struct stat st;
	if (fstat(fd_of(h), &st) != 0)
		return false;
	return static_cast<std::uint64_t>(st.st_size) <= length || ftruncate(fd_of(h), static_cast<off_t>(length)) == 0;
}

namespace {

// The bits asked for exactly, whatever the umask took away, where the file
// system keeps any (FAT's come from how it is mounted).
bool give_mode(int fd, mode_t mode, const PublishOptions &options)
{
	return !options.set_mode || fchmod(fd, mode) == 0 || file_system_lacks(errno);
}

// An unnamed file at where, a folder relative to dir, to be linked to its
// name through /proc once complete; no_handle where the system or the file
// system makes none, or /proc cannot link it, and the caller makes a
// hidden one instead. It takes no slot: there is nothing to remove.
void give_owner(Temporary &t, int fd)
{
	t.owner_error = 0;
	if (t.options.set_owner && fchown(fd, t.options.owner, t.options.group) != 0 && !keeps_no_owners(fd, errno))
		t.owner_error = errno;
}

Handle create_unnamed_in(Temporary &t, int dir, const char *where, mode_t mode)
{
#if defined(O_TMPFILE)
	int fd = openat_retrying(dir, where, O_WRONLY | O_TMPFILE | O_CLOEXEC, mode);
	if (fd < 0)
		return no_handle;
	// The caller closes what it writes to and checks that; the link is made
	// from a descriptor of this file's own.
	int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
	char link_path[32] = {};
	if (own >= 0)
		(void)std::snprintf(link_path, sizeof link_path, "/proc/self/fd/%d", own);
	struct stat st;
	bool usable = own >= 0 && lstat(link_path, &st) == 0 && give_mode(fd, mode, t.options);
	if (!usable) {
		if (own >= 0)
			(void)::close(own);
		(void)::close(fd);
		return no_handle;
	}
	give_owner(t, fd);
	t.path.assign(link_path);
	t.unnamed = own;
	return fd;
#else
	(void)t, (void)dir, (void)where, (void)mode;
	return no_handle;
#endif
}

// A temporary for the file name within the folder open on dir (AT_FDCWD:
// the current one), prefix the path of that folder as the calls take it
// (empty, or ending in "/"): a file with no name where the options ask for
// one and the system makes it, else a hidden one, named in the temporary
// table so that an ending signal removes it.
Handle create_temporary_in(Temporary &t, int dir, Folder folder, std::string_view prefix, std::string_view name,
	Handle like_file, const PublishOptions &options, OpenStatus &status)
{
	status = OpenStatus::failed;
	std::size_t keep = hidden_name_keep(name, NameCut::anywhere);
	if (keep == 0) {
		errno = EINVAL;
		return no_handle;
	}
	// The input's bits only where the options give none.
	mode_t mode = static_cast<mode_t>(options.mode & 07777);
	if (!options.set_mode) {
		struct stat like;
		if (fstat(fd_of(like_file), &like) != 0)
			return no_handle;
		mode = like.st_mode & 0666;
	}
	t.options = options;
	t.owner_error = 0;
	if (options.unnamed) {
		std::string where(prefix.empty() ? std::string_view(".") : prefix);
		Handle fd = create_unnamed_in(t, dir, where.c_str(), mode);
		if (fd != no_handle) {
			status = OpenStatus::ok;
			return fd;
		}
	}
	// The hidden path and its NUL within path_max; an unnamed file needs no
	// name of its own.
	if (prefix.size() + hidden_name_len(keep) + 1 > path_max) {
		status = OpenStatus::too_long;
		errno = ENAMETOOLONG;
		return no_handle;
	}
	std::string &path = t.path;
	make_hidden_path(path, prefix, name, keep);
	char *unique = path.data() + path.size() - unique_placeholder.size();

	sigset_t saved;
	block_stops(saved);
	t.slot = claim_slot(temporaries);
	if (t.slot < 0) {
		unblock_stops(saved);
		status = OpenStatus::no_slot;
		errno = EMFILE;
		return no_handle;
	}
	int fd = -1;
	int error = 0;
	for (unsigned attempt = 0; attempt < 100 && fd < 0; ++attempt) {
		fill_attempt(unique, attempt);
		fd = openat_retrying(dir, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
		error = errno;
		if (fd < 0 && error != EEXIST)
			break;
	}
	if (fd >= 0 && !give_mode(fd, mode, options)) {
		error = errno;
		(void)::close(fd);
		(void)::unlinkat(dir, path.c_str(), 0);
		fd = -1;
	}
	if (fd >= 0) {
		give_owner(t, fd);
		t.folder = folder;
		arm_slot(temporaries, t.slot, path.c_str(), dir);
	} else {
		free_slot(temporaries, t.slot);
		t.slot = -1;
	}
	unblock_stops(saved);
	errno = error;
	if (fd < 0)
		return no_handle;
	status = OpenStatus::ok;
	return fd;
}

} // namespace

Handle create_temporary(
	Temporary &t, const char *final_path, Handle like_file, const PublishOptions &options, OpenStatus &status)
{
	std::string_view path(final_path);
	std::size_t name = path.rfind('/') + 1; // 0 where there is no "/"
	return create_temporary_in(
		t, AT_FDCWD, current_folder, path.substr(0, name), path.substr(name), like_file, options, status);
}

namespace {

// The times of the options, for utimensat or futimens; false when there
// are none to set.
bool times_of(const PublishOptions &options, timespec (&times)[2])
{
	if (!options.set_times)
		return false;
	auto to_timespec = [](const FileTime &t) {
		timespec ts{};
		ts.tv_sec = static_cast<time_t>(t.seconds);
		ts.tv_nsec = static_cast<long>(t.nanoseconds);
		return ts;
	};
	times[0] = to_timespec(options.access);
	times[1] = to_timespec(options.modify);
	return true;
}

bool set_times(int dir, const char *path, const PublishOptions &options)
{
	timespec times[2];
	return !times_of(options, times) || utimensat(dir, path, times, AT_SYMLINK_NOFOLLOW) == 0;
}

// An unnamed file takes its name (within dir; AT_FDCWD: a path) in one
// step that never replaces an entry; until then no other process can
// reach it by a name.
PublishStatus publish_unnamed(Temporary &t, int dir, const char *final_path)
{
	timespec times[2];
	if (times_of(t.options, times) && futimens(t.unnamed, times) != 0)
		return PublishStatus::failed;
	if (linkat(AT_FDCWD, t.path.c_str(), dir, final_path, AT_SYMLINK_FOLLOW) != 0)
		return errno == EEXIST ? PublishStatus::exists : PublishStatus::failed;
	(void)::close(t.unnamed);
	t.unnamed = -1;
	return PublishStatus::published;
}

} // namespace

namespace {

// Publishes the temporary under final_name within the folder open on dir
// (AT_FDCWD: the current one), never over an entry.
PublishStatus publish_in(Temporary &t, int dir, const char *final_name)
{
	if (t.unnamed >= 0)
		return publish_unnamed(t, dir, final_name);
	if (t.slot < 0)
		return PublishStatus::failed;
	if (!set_times(dir, t.path.c_str(), t.options))
		return PublishStatus::failed;
	sigset_t saved;
	block_stops(saved);
	// A handler that took the slot is removing the file: the run is over.
	if (!change_slot(temporaries, t.slot)) {
		unblock_stops(saved);
		return PublishStatus::failed;
	}
	const char *temp_name = t.path.c_str();
	PublishStatus result;
	if (linkat(dir, temp_name, dir, final_name, 0) == 0) {
		// A folder that lets files be made but never removed (append-only)
		// keeps the temporary as a second name of the output.
		result = ::unlinkat(dir, temp_name, 0) == 0 ? PublishStatus::published : PublishStatus::temporary_left;
	} else if (errno == EEXIST) {
		result = PublishStatus::exists;
	} else if (file_system_lacks(errno)) {
		result = rename_no_replace(dir, temp_name, final_name);
	} else {
		result = PublishStatus::failed;
	}
	int error = errno;
	// Linked, the file is the output now, and a name left is no longer the
	// signals' to remove.
	if (result == PublishStatus::published || result == PublishStatus::temporary_left) {
		free_slot(temporaries, t.slot);
		t.slot = -1;
		t.folder = current_folder;
	} else {
		arm_slot(temporaries, t.slot, temp_name, dir);
	}
	unblock_stops(saved);
	errno = error;
	return result;
}

} // namespace

PublishStatus publish_temporary(Temporary &t, const char *final_path) { return publish_in(t, AT_FDCWD, final_path); }

void discard_temporary(Temporary &t)
{
	if (t.unnamed >= 0) {
		(void)::close(t.unnamed);
		t.unnamed = -1;
		return;
	}
	if (t.slot < 0)
		return;
	sigset_t saved;
	block_stops(saved);
	if (change_slot(temporaries, t.slot)) {
		(void)::unlinkat(dir_of(t.folder), t.path.c_str(), 0);
		free_slot(temporaries, t.slot);
	}
	t.slot = -1;
	t.folder = current_folder;
	unblock_stops(saved);
}

bool entry_exists(const char *path)
{
	struct stat st;
	return lstat(path, &st) == 0;
}

Handle create_temporary_at(Temporary &t, Folder folder, const char *final_name, Handle like_file,
	const PublishOptions &options, OpenStatus &status)
{
	if (folder == current_folder)
		return create_temporary(t, final_name, like_file, options, status);
	std::string_view name(final_name);
	if (name.find('/') != std::string_view::npos) {
		status = OpenStatus::failed;
		errno = EINVAL;
		return no_handle;
	}
	return create_temporary_in(t, fd_of(folder), folder, {}, name, like_file, options, status);
}

PublishStatus publish_temporary_at(Temporary &t, Folder folder, const char *final_name)
{
	return publish_in(t, dir_of(folder), final_name);
}

bool entry_exists_at(Folder folder, const char *name)
{
	struct stat st;
	return fstatat(dir_of(folder), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool same_file(Handle h, const char *path)
{
	struct stat a, b;
	if (fstat(fd_of(h), &a) != 0 || stat(path, &b) != 0)
		return false;
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::ptrdiff_t read(Handle h, char *buf, std::size_t n)
{
	ssize_t got;
	do
		got = ::read(fd_of(h), buf, n);
	while (got < 0 && errno == EINTR);
	return got;
}

std::ptrdiff_t read_at(Handle h, std::uint64_t offset, char *buf, std::size_t n)
{
	ssize_t got;
	do
		got = ::pread(fd_of(h), buf, n, static_cast<off_t>(offset));
	while (got < 0 && errno == EINTR);
	return got;
}

std::int64_t file_size(Handle h)
{
	struct stat st;
	if (fstat(fd_of(h), &st) != 0 || !S_ISREG(st.st_mode))
		return -1;
	return static_cast<std::int64_t>(st.st_size);
}

bool write_all(Handle h, const char *buf, std::size_t n)
{
	while (n > 0) {
		ssize_t put = ::write(fd_of(h), buf, n);
		if (put < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		if (put == 0)
			return false;
		buf += put;
		n -= static_cast<std::size_t>(put);
	}
	return true;
}

bool close(Handle h) { return ::close(fd_of(h)) == 0; }

Handle standard_output() { return STDOUT_FILENO; }

namespace {

void *thread_main(void *t)
{
	auto *thread = static_cast<Thread *>(t);
	thread->entry(thread->arg);
	return nullptr;
}

} // namespace

static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t));

bool start_thread(Thread &t, void (*entry)(void *), void *arg)
{
	t.entry = entry;
	t.arg = arg;
	// The new thread starts with every signal blocked, so a stop signal
	// always goes to the run's own thread, where block_stops holds it off
	// while the temporary file changes state.
	sigset_t all;
	sigset_t saved;
	(void)sigfillset(&all);
	(void)pthread_sigmask(SIG_SETMASK, &all, &saved);
	pthread_t id;
	t.running = pthread_create(&id, nullptr, thread_main, &t) == 0;
	(void)pthread_sigmask(SIG_SETMASK, &saved, nullptr);
	t.native = t.running ? static_cast<std::uintptr_t>(id) : 0;
	return t.running;
}

void join_thread(Thread &t)
{
	if (!t.running)
		return;
	(void)pthread_join(static_cast<pthread_t>(t.native), nullptr);
	t.running = false;
}

void hold_stop_signals() { (void)pthread_sigmask(SIG_BLOCK, &stop_signal_set(), nullptr); }

void release_stop_signals() { (void)pthread_sigmask(SIG_UNBLOCK, &stop_signal_set(), nullptr); }

int wait_stop_signal()
{
	// Those that setup_process gave its handler: a signal ignored from the
	// start stays ignored, and is never pending to be waited for.
	const sigset_t &stops = stop_signal_set();
	sigset_t handled;
	(void)sigemptyset(&handled);
	for (int sig = 1; sig < NSIG; ++sig) {
		struct sigaction now {};
		if (sigismember(&stops, sig) == 1 && sigaction(sig, nullptr, &now) == 0 &&
			now.sa_handler == on_stop_signal)
			(void)sigaddset(&handled, sig);
	}
	for (;;) {
		int sig = 0;
		if (sigwait(&handled, &sig) == 0)
			return sig;
	}
}

void sweep_temporaries()
{
	sweep_closing(temporaries, [](int folder, const char *path) { (void)::unlinkat(folder, path, 0); });
}

void end_by_signal(int sig)
{
	(void)std::signal(sig, SIG_DFL);
	sigset_t one;
	(void)sigemptyset(&one);
	(void)sigaddset(&one, sig);
	(void)::raise(sig);
	(void)pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
	// Only a signal whose default action does not end the process gets
	// here, which no stop signal is.
	std::_Exit(128 + sig);
}

} // namespace tavlo::platform
