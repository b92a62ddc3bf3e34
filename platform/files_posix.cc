// POSIX plain files: opening for reading, reading, writing, closing,
// and what a path or a handle names.
#include "platform/native_posix.h"
#include "platform/platform.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavlo::platform {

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

int last_error() { return errno; }

Handle open_read(const char *path)
{
	int fd = open_retrying(path, O_RDONLY | O_CLOEXEC, 0);
	if (fd < 0)
		return no_handle;
	struct stat st;
	if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
		::close(fd);
		return no_handle;
	}
	return fd;
}

bool entry_exists(const char *path)
{
	struct stat st;
	return lstat(path, &st) == 0;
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

} // namespace tavlo::platform
