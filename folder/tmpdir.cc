// TMPDIR, where a message that cannot be written beside its join takes
// its work file: probed before a run, only looked at by a dry run; where
// it makes no unnamed files, the run's private folder there, which holds
// the workers' named work files and goes at the end or with a signal.
#include "folder/folder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavlo::folder {

[[nodiscard]] bool probe_tmpdir(Run &run)
{
	// One thread so far: nothing changes the environment meanwhile.
	const char *tmpdir = std::getenv("TMPDIR"); // NOLINT(concurrency-mt-unsafe)
	if (tmpdir == nullptr || *tmpdir == '\0')
		tmpdir = "/tmp";
	run.tmpdir = tmpdir;
	platform::Handle probe = platform::open_unnamed_work(tmpdir);
	if (probe != platform::no_handle) {
		(void)platform::close(probe);
		return true;
	}
	if (!platform::makes_no_unnamed_files(errno))
		return false;
	int n = std::snprintf(run.private_dir, sizeof run.private_dir, "%s/tavlo-folder.XXXXXX", tmpdir);
	// Room for "/255.tmp" after it.
	if (n < 0 || static_cast<std::size_t>(n) + 10 >= sizeof run.private_dir) {
		run.private_dir[0] = '\0';
		errno = ENAMETOOLONG;
		return false;
	}
	if (mkdtemp(run.private_dir) == nullptr) {
		run.private_dir[0] = '\0';
		return false;
	}
	return true;
}

std::string work_file(const Run &run, int k) { return std::string(run.private_dir) + "/" + std::to_string(k) + ".tmp"; }

void remove_private(Run &run)
{
	if (run.private_dir[0] == '\0')
		return;
	// A worker may make its work file again between the unlink and the
	// rmdir, once, at the start of a conversion already under way.
	for (int attempt = 0; attempt < 100; ++attempt) {
		int files = run.work_files.load();
		for (int k = 0; k < files; ++k) {
			(void)unlink(work_file(run, k).c_str());
		}
		if (rmdir(run.private_dir) == 0 || errno != ENOTEMPTY)
			return;
		timespec pause{0, 2000000};
		(void)nanosleep(&pause, nullptr);
	}
}

[[nodiscard]] bool check_tmpdir(Run &run)
{
	// One thread so far: nothing changes the environment meanwhile.
	const char *tmpdir = std::getenv("TMPDIR"); // NOLINT(concurrency-mt-unsafe)
	if (tmpdir == nullptr || *tmpdir == '\0')
		tmpdir = "/tmp";
	run.tmpdir = tmpdir;
	struct stat st;
	if (stat(tmpdir, &st) != 0)
		return false;
	if (!S_ISDIR(st.st_mode)) {
		errno = ENOTDIR;
		return false;
	}
	return faccessat(AT_FDCWD, tmpdir, W_OK | X_OK, AT_EACCESS) == 0;
}

} // namespace tavlo::folder
