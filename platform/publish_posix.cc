// POSIX publishing: a complete temporary takes its final name, never
// replacing an entry of that name.
#include "platform/native_posix.h"
#include "platform/platform.h"
#include "platform/temporary_table.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavlo::platform {

namespace {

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

PublishStatus publish_temporary_at(Temporary &t, Folder folder, const char *final_name)
{
	return publish_in(t, dir_of(folder), final_name);
}

} // namespace tavlo::platform
