// POSIX temporaries: the table the stop signals sweep, and a
// conversion's temporary output from its creation until it is published
// (see publish_posix.cc) or removed.
#include "platform/hidden_name.h"
#include "platform/native_posix.h"
#include "platform/platform.h"
#include "platform/temporary_table.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace tavlo::platform {

// The temporary files of the conversions in flight, where the signal
// handler can reach them without allocating.
constinit TemporaryTable<char> temporaries;

namespace {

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

// The bits asked for exactly, whatever the umask took away, where the file
// system keeps any (FAT's come from how it is mounted).
bool give_mode(int fd, mode_t mode, const PublishOptions &options)
{
	return !options.set_mode || fchmod(fd, mode) == 0 || file_system_lacks(errno);
}

void give_owner(Temporary &t, int fd)
{
	t.owner_error = 0;
	if (t.options.set_owner && fchown(fd, t.options.owner, t.options.group) != 0 && !keeps_no_owners(fd, errno))
		t.owner_error = errno;
}

// An unnamed file at where, a folder relative to dir, to be linked to its
// name through /proc once complete; no_handle where the system or the file
// system makes none, or /proc cannot link it, and the caller makes a
// hidden one instead. It takes no slot: there is nothing to remove.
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

void sweep_temporaries()
{
	sweep_closing(temporaries, [](int folder, const char *path) { (void)::unlinkat(folder, path, 0); });
}

} // namespace tavlo::platform
