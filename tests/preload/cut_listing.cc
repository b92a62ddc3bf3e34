// Preloaded into a run by the end-to-end tests: the folder TAVLO_CUT_LISTING
// (its path as /proc names the descriptor) cannot be read to its end, as a
// bad sector, a stale NFS handle or a FUSE error would leave it. After the
// first TAVLO_CUT_AFTER entries (". " and ".." among them) its next read
// fails with TAVLO_CUT_ERROR, "EIO" or "ESTALE"; glibc itself takes an
// ENOENT from getdents64 as the end, so that one cannot be shown. Each cut
// is logged to TAVLO_PRELOAD_LOG as "cut".
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

using ReaddirFn = dirent64 *(*)(DIR *);

// Environment variables only this library reads; nothing sets them.
const char *setting(const char *name)
{
	return std::getenv(name); // NOLINT(concurrency-mt-unsafe)
}

void log_line(const char *line)
{
	const char *log = setting("TAVLO_PRELOAD_LOG");
	if (log == nullptr)
		return;
	int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	if (fd >= 0) {
		ssize_t put = ::write(fd, line, std::strlen(line));
		(void)put;
		(void)::close(fd);
	}
}

// The stream being counted, and how many entries it gave; the listing
// reads one folder at a time.
std::mutex held;
DIR *counted = nullptr;
long given = 0;

bool is_target(DIR *dir)
{
	const char *target = setting("TAVLO_CUT_LISTING");
	if (target == nullptr)
		return false;
	char fd_path[64];
	(void)std::snprintf(fd_path, sizeof fd_path, "/proc/self/fd/%d", dirfd(dir));
	char named[4096];
	ssize_t n = readlink(fd_path, named, sizeof named - 1);
	if (n < 0)
		return false;
	named[n] = '\0';
	return std::strcmp(named, target) == 0;
}

// True when this read of dir is to fail.
bool cut_now(DIR *dir)
{
	std::lock_guard<std::mutex> hold(held);
	if (dir != counted) {
		if (!is_target(dir))
			return false;
		counted = dir;
		given = 0;
	}
	const char *after = setting("TAVLO_CUT_AFTER");
	if (given < (after != nullptr ? std::atol(after) : 0)) {
		++given;
		return false;
	}
	counted = nullptr;
	return true;
}

dirent64 *cut(DIR *dir, ReaddirFn real)
{
	int saved = errno;
	if (!cut_now(dir)) {
		errno = saved;
		return real(dir);
	}
	log_line("cut\n");
	const char *which = setting("TAVLO_CUT_ERROR");
	errno = which != nullptr && std::strcmp(which, "ESTALE") == 0 ? ESTALE : EIO;
	return nullptr;
}

} // namespace

// On 64-bit glibc readdir and readdir64 are one function under two names;
// the run calls either.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc names them its own way
extern "C" dirent64 *readdir64(DIR *dir)
{
	static const auto real = reinterpret_cast<ReaddirFn>(dlsym(RTLD_NEXT, "readdir64"));
	return cut(dir, real);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc names them its own way
extern "C" dirent *readdir(DIR *dir)
{
	static const auto real = reinterpret_cast<ReaddirFn>(dlsym(RTLD_NEXT, "readdir"));
	return reinterpret_cast<dirent *>(cut(dir, real));
}
