// The POSIX work file: the shared one and its lock, an unnamed one, and
// the calls the stages write it over and cut it with.
#include "platform/native_posix.h"
#include "platform/platform.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavlo::platform {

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

void close_work_lock(Handle lock)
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

bool truncate(Handle h) { return ftruncate(fd_of(h), 0) == 0; }

bool cut(Handle h, std::uint64_t length)
{
	struct stat st;
	if (fstat(fd_of(h), &st) != 0)
		return false;
	return static_cast<std::uint64_t>(st.st_size) <= length || ftruncate(fd_of(h), static_cast<off_t>(length)) == 0;
}

} // namespace tavlo::platform
