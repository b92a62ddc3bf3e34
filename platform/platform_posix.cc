// POSIX side of the platform layer.
#include "platform/platform.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavlo::platform {

namespace {

int fd_of(Handle h) { return static_cast<int>(h); }

} // namespace

static_assert(path_max == PATH_MAX);

void start() { (void)std::signal(SIGXFSZ, SIG_IGN); }

bool is_separator(char c) { return c == '/'; }

std::size_t executable_path(char *out, std::size_t cap, const char *argv0)
{
	ssize_t n = readlink("/proc/self/exe", out, cap);
	if (n > 0 && static_cast<std::size_t>(n) < cap) {
		out[n] = '\0';
		return static_cast<std::size_t>(n);
	}
	// No /proc: argument zero, made absolute against the current folder.
	if (argv0 == nullptr || *argv0 == '\0')
		return 0;
	std::size_t len = 0;
	if (argv0[0] != '/') {
		if (getcwd(out, cap) == nullptr)
			return 0;
		len = std::strlen(out);
		if (len == 0 || out[len - 1] != '/') {
			if (len + 1 >= cap)
				return 0;
			out[len++] = '/';
		}
	}
	std::size_t arg_len = std::strlen(argv0);
	if (len + arg_len >= cap)
		return 0;
	std::memcpy(out + len, argv0, arg_len + 1);
	return len + arg_len;
}

Handle open_read(const char *path, OpenStatus &status)
{
	int fd;
	do
		fd = ::open(path, O_RDONLY | O_CLOEXEC);
	while (fd < 0 && errno == EINTR);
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

Handle create_new(const char *path, OpenStatus &status)
{
	int fd;
	do
		fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
	while (fd < 0 && errno == EINTR);
	if (fd < 0) {
		status = errno == EEXIST ? OpenStatus::exists : OpenStatus::failed;
		return no_handle;
	}
	status = OpenStatus::ok;
	return fd;
}

Handle open_work_locked(const char *path, Handle &lock)
{
	lock = no_handle;
	int fd;
	do
		fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
	while (fd < 0 && errno == EINTR);
	if (fd < 0)
		return no_handle;
	int rc;
	do
		rc = flock(fd, LOCK_EX);
	while (rc != 0 && errno == EINTR);
	// The lock belongs to the open file, so a duplicate keeps it after the
	// stream's own handle is closed at the end of the checking stage.
	int dup_fd = rc == 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
	if (dup_fd < 0 || ftruncate(fd, 0) != 0) {
		if (dup_fd >= 0)
			::close(dup_fd);
		::close(fd);
		return no_handle;
	}
	lock = dup_fd;
	return fd;
}

void unlock(Handle lock)
{
	if (lock != no_handle)
		::close(fd_of(lock));
}

bool entry_exists(const char *path)
{
	struct stat st;
	return lstat(path, &st) == 0;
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

void remove_file(const char *path) { ::unlink(path); }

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
	pthread_t id;
	t.running = pthread_create(&id, nullptr, thread_main, &t) == 0;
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

} // namespace tavlo::platform
