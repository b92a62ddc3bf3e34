// Preloaded into a run by the end-to-end tests, on a file system with
// neither hard links nor RENAME_NOREPLACE: another file tries to take the
// output's name, TAVLO_TAKE_NAME, at one moment of the publish step, as
// another process could. TAVLO_TAKE_NAME_AT says when: "reserve", as soon
// as renameat2 has said it cannot rename without replacing (the step
// before the name is reserved), or "rename", right before the finished
// output is renamed to that name. Whether the file got the name goes to
// the file TAVLO_PRELOAD_LOG, "taken" or "refused", one line each try.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

using RenameFn = int (*)(const char *, const char *);
using Rename2Fn = int (*)(int, const char *, int, const char *, unsigned);

// Environment variables only this library reads; nothing sets them.
const char *setting(const char *name)
{
	return std::getenv(name); // NOLINT(concurrency-mt-unsafe)
}

bool is_target(const char *path)
{
	const char *target = setting("TAVLO_TAKE_NAME");
	return target != nullptr && path != nullptr && std::strcmp(path, target) == 0;
}

bool now(const char *moment)
{
	const char *at = setting("TAVLO_TAKE_NAME_AT");
	return at != nullptr && std::strcmp(at, moment) == 0;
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

// Another file takes the name, unless something already holds it.
void try_to_take(const char *path)
{
	int saved = errno;
	int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
	if (fd >= 0) {
		static const char text[] = "someone else's file";
		ssize_t put = ::write(fd, text, sizeof text - 1);
		(void)put;
		(void)::close(fd);
		log_line("taken\n");
	} else {
		log_line(errno == EEXIST ? "refused\n" : "failed\n");
	}
	errno = saved;
}

} // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc names them its own way
extern "C" int renameat2(int old_dir, const char *old_path, int new_dir, const char *new_path, unsigned flags)
{
	static const auto real = reinterpret_cast<Rename2Fn>(dlsym(RTLD_NEXT, "renameat2"));
	int rc = real(old_dir, old_path, new_dir, new_path, flags);
	if (rc != 0 && errno == EINVAL && is_target(new_path) && now("reserve"))
		try_to_take(new_path);
	return rc;
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): glibc names them its own way
extern "C" int rename(const char *old_path, const char *new_path)
{
	static const auto real = reinterpret_cast<RenameFn>(dlsym(RTLD_NEXT, "rename"));
	if (is_target(new_path) && now("rename"))
		try_to_take(new_path);
	return real(old_path, new_path);
}
