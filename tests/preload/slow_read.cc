// Preloaded into a run by the end-to-end tests: every read(2) waits 20 ms
// before it starts, so the run's read-ahead thread is nearly always inside
// a read when the run's own thread acts. TAVLO_PRELOAD_LOG names a file
// that the first delayed read creates, so a test knows the library was in
// effect.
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
		ssize_t put = ::write(fd, line, sizeof line - 1);
		(void)put;
		(void)::close(fd);
	}
}

} // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc names them its own way
extern "C" ssize_t read(int fd, void *buf, size_t n)
{
	static const auto real = reinterpret_cast<ReadFn>(dlsym(RTLD_NEXT, "read"));
	int saved = errno;
	timespec pause{0, 20L * 1000 * 1000};
	while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
	}
	note_delayed();
	errno = saved;
	return real(fd, buf, n);
}
