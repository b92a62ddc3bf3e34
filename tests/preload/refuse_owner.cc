// Preloaded into a run by the end-to-end tests: every change of owner is
// refused with EPERM, as an NFS server that squashes root refuses it, and
// each refusal adds a line to the file TAVLO_PRELOAD_LOG, so a test knows
// the library was in effect.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

void note_refused()
{
	const char *log = std::getenv("TAVLO_PRELOAD_LOG"); // NOLINT(concurrency-mt-unsafe): nothing sets it
	if (log == nullptr)
		return;
	int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	if (fd >= 0) {
		static const char line[] = "refused\n";
		ssize_t put = ::write(fd, line, sizeof line - 1);
		(void)put;
		(void)::close(fd);
	}
}

int refuse()
{
	note_refused();
	errno = EPERM;
	return -1;
}

} // namespace

extern "C" int fchown(int /*fd*/, uid_t /*owner*/, gid_t /*group*/) { return refuse(); }

extern "C" int fchownat(int /*dir*/, const char * /*path*/, uid_t /*owner*/, gid_t /*group*/, int /*flags*/)
{
	return refuse();
}
