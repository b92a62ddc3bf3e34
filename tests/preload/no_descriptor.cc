// Preloaded into a run by the end-to-end tests: opening the file
// TAVLO_NO_DESCRIPTOR (its path as the run opens it) fails the first
// TAVLO_NO_DESCRIPTOR_TIMES times with TAVLO_NO_DESCRIPTOR_ERROR, "EMFILE"
// or "ENFILE", as when the process or the system has no descriptor left
// for it. Each failed open is logged to TAVLO_PRELOAD_LOG as "denied".
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

using OpenFn = int (*)(const char *, int, ...);

// Environment variables only this library reads; nothing sets them.
const char *setting(const char *name)
{
	return std::getenv(name); // NOLINT(concurrency-mt-unsafe)
}

std::atomic<long> denied{0};

void log_line(const char *line)
{
	const char *log = setting("TAVLO_PRELOAD_LOG");
	if (log == nullptr)
		return;
	static const auto real = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));
	int fd = real(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	if (fd >= 0) {
		ssize_t put = ::write(fd, line, std::strlen(line));
		(void)put;
		(void)::close(fd);
	}
}

// True when this open of path is to fail, errno then set.
bool deny(const char *path)
{
	const char *target = setting("TAVLO_NO_DESCRIPTOR");
	if (target == nullptr || path == nullptr || std::strcmp(path, target) != 0)
		return false;
	const char *times = setting("TAVLO_NO_DESCRIPTOR_TIMES");
	if (denied.fetch_add(1) >= (times != nullptr ? std::atol(times) : 1))
		return false;
	log_line("denied\n");
	const char *which = setting("TAVLO_NO_DESCRIPTOR_ERROR");
	errno = which != nullptr && std::strcmp(which, "ENFILE") == 0 ? ENFILE : EMFILE;
	return true;
}

int open_as(const char *symbol, const char *path, int flags, mode_t mode)
{
	if (deny(path))
		return -1;
	auto real = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, symbol));
	return real(path, flags, mode);
}

// The mode is there only with O_CREAT or O_TMPFILE; the run's own open
// of a message passes neither.
mode_t mode_of(int flags, va_list args)
{
	return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

} // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc names them its own way
extern "C" int open(const char *path, int flags, ...)
{
	va_list args;
	va_start(args, flags);
	mode_t mode = mode_of(flags, args);
	va_end(args);
	return open_as("open", path, flags, mode);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc names them its own way
extern "C" int open64(const char *path, int flags, ...)
{
	va_list args;
	va_start(args, flags);
	mode_t mode = mode_of(flags, args);
	va_end(args);
	return open_as("open64", path, flags, mode);
}
