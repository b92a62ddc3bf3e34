// Preloaded into a run by the end-to-end tests: every read(2) waits a while
// before it starts, so the run's read-ahead thread is nearly always inside
// a read when the run's own thread acts. TAVLO_SLOW_READ_MS sets the wait
// (20 ms unless given), and TAVLO_PRELOAD_LOG names a file that the first
// delayed read creates, so a test knows the library was in effect.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

using ReadFn = ssize_t (*)(int, void *, size_t);

std::atomic<bool> noted{false};

void note_delayed()
{
	const char *log = std::getenv("TAVLO_PRELOAD_LOG"); // NOLINT(concurrency-mt-unsafe): nothing sets it
	if (log == nullptr || noted.exchange(true))
		return;
	int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	if (fd >= 0) {
		static const char line[] = "read delayed\n";
		(void)!::write(fd, line, sizeof line - 1);
		(void)::close(fd);
	}
}

} // namespace

extern "C" ssize_t read(int fd, void *buf, size_t n)
{
	static const auto real = reinterpret_cast<ReadFn>(dlsym(RTLD_NEXT, "read"));
	int saved = errno;
	const char *ms = std::getenv("TAVLO_SLOW_READ_MS"); // NOLINT(concurrency-mt-unsafe): nothing sets it
	long wait = ms != nullptr ? std::strtol(ms, nullptr, 10) : 20;
	timespec pause{wait / 1000, (wait % 1000) * 1000000};
	while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
	}
	note_delayed();
	errno = saved;
	return real(fd, buf, n);
}
