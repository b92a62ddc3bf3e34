// The calls of injected_calls.h, defined in the test executable so that
// the conversion's calls reach them first; each passes to the next
// definition (the C library's, or a sanitizer's) unless it is the one to
// fail. What is armed is process-wide, as the calls are: the threads of a
// conversion make them too.

// The fortified headers define read as an inline of their own, which this
// file's definition would clash with.
#undef _FORTIFY_SOURCE

#include "tests/injected_calls.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace tavlo::testing {
namespace {

struct Injection {
	Call call = Call::read;
	bool unnamed = false;
	dev_t dev = 0;
	ino_t ino = 0;
	int skip = 0;
	int error = 0;
	bool spent = true;
};

struct Armed {
	std::atomic<bool> on{false};
	std::mutex lock; // over the rest, while on
	std::array<Injection, 2> injections;
	int failed = 0;
};

// One for the process: the calls it stands in for have no other place to
// find it.
Armed &armed()
{
	static Armed a;
	return a;
}

template <typename Fn> Fn next(const char *name) { return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name)); }

// Whether the file open on fd is the injection's (fd < 0: a call made on
// no descriptor, which any injection of its call matches).
bool is_target(const Injection &i, int fd)
{
	if (fd < 0)
		return true;
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
		return false;
	return i.unnamed ? st.st_nlink == 0 : st.st_dev == i.dev && st.st_ino == i.ino;
}

// True when this call is one to fail: errno is then set, and left as it
// was otherwise.
bool fails(Call call, int fd)
{
	Armed &a = armed();
	if (!a.on.load(std::memory_order_acquire))
		return false;
	int saved = errno;
	std::lock_guard<std::mutex> hold(a.lock);
	for (Injection &i : a.injections) {
		if (i.spent || i.call != call || !is_target(i, fd))
			continue;
		if (i.skip-- > 0)
			break;
		i.spent = true;
		++a.failed;
		errno = i.error;
		return true;
	}
	errno = saved;
	return false;
}

} // namespace

void inject(Call call, const Target &target, int skip, int error)
{
	Armed &a = armed();
	std::lock_guard<std::mutex> hold(a.lock);
	Injection i{call, target.path.empty(), 0, 0, skip, error, false};
	if (!i.unnamed) {
		struct stat st;
		if (stat(target.path.c_str(), &st) == 0) {
			i.dev = st.st_dev;
			i.ino = st.st_ino;
		}
	}
	for (Injection &slot : a.injections) {
		if (slot.spent) {
			slot = i;
			break;
		}
	}
	a.on = true;
}

int clear_injection()
{
	Armed &a = armed();
	std::lock_guard<std::mutex> hold(a.lock);
	a.on = false;
	for (Injection &i : a.injections)
		i.spent = true;
	int failed = a.failed;
	a.failed = 0;
	return failed;
}

} // namespace tavlo::testing

using tavlo::testing::Call;
using tavlo::testing::fails;
using tavlo::testing::next;

extern "C" {

ssize_t read(int fd, void *buf, size_t nbytes)
{
	static const auto real = next<ssize_t (*)(int, void *, size_t)>("read");
	return fails(Call::read, fd) ? -1 : real(fd, buf, nbytes);
}

ssize_t write(int fd, const void *buf, size_t n)
{
	static const auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
	return fails(Call::write, fd) ? -1 : real(fd, buf, n);
}

off_t lseek(int fd, off_t offset, int whence)
{
	static const auto real = next<off_t (*)(int, off_t, int)>("lseek");
	if (offset == 0 && whence == SEEK_SET && fails(Call::rewind, fd))
		return -1;
	if (offset == 0 && whence == SEEK_CUR && fails(Call::tell, fd))
		return -1;
	return real(fd, offset, whence);
}

int ftruncate(int fd, off_t length)
{
	static const auto real = next<int (*)(int, off_t)>("ftruncate");
	return fails(Call::cut, fd) ? -1 : real(fd, length);
}

int fcntl(int fd, int cmd, ...)
{
	static const auto real = next<int (*)(int, int, ...)>("fcntl");
	va_list args;
	va_start(args, cmd);
	void *arg = va_arg(args, void *);
	va_end(args);
	if (cmd == F_DUPFD_CLOEXEC && fails(Call::duplicate, fd))
		return -1;
	return real(fd, cmd, arg);
}

int close(int fd)
{
	static const auto real = next<int (*)(int)>("close");
	if (fails(Call::close, fd)) {
		// As a close that fails once the descriptor is gone (EIO on
		// Linux): it is released all the same.
		(void)real(fd);
		return -1;
	}
	return real(fd);
}

int linkat(int fromfd, const char *from, int tofd, const char *to, int flags)
{
	static const auto real = next<int (*)(int, const char *, int, const char *, int)>("linkat");
	return fails(Call::link, -1) ? -1 : real(fromfd, from, tofd, to, flags);
}

int unlinkat(int fd, const char *name, int flag)
{
	static const auto real = next<int (*)(int, const char *, int)>("unlinkat");
	return fails(Call::unlink, -1) ? -1 : real(fd, name, flag);
}

int openat(int fd, const char *file, int oflag, ...)
{
	static const auto real = next<int (*)(int, const char *, int, ...)>("openat");
	mode_t mode = 0;
	if ((oflag & O_CREAT) != 0 || (oflag & O_TMPFILE) == O_TMPFILE) {
		va_list args;
		va_start(args, oflag);
		mode = static_cast<mode_t>(va_arg(args, int));
		va_end(args);
	}
	if ((oflag & O_TMPFILE) == O_TMPFILE && fails(Call::unnamed, -1))
		return -1;
	return real(fd, file, oflag, mode);
}

} // extern "C"
