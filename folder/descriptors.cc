// The descriptor limit: raised to the hard one at the start, and the
// workers started no more than fit in it, so that no message fails for
// want of a descriptor that another worker holds.
#include "folder/folder.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

namespace tavlo::folder {

namespace {

// The most descriptors a process may have where its hard limit is
// unlimited: Linux's nr_open; 0 where that cannot be read.
rlim_t most_open()
{
	std::FILE *f = std::fopen("/proc/sys/fs/nr_open", "re");
	if (f == nullptr)
		return 0;
	unsigned long long n = 0;
	bool read = std::fscanf(f, "%llu", &n) == 1;
	(void)std::fclose(f);
	return read ? static_cast<rlim_t>(n) : 0;
}

// Counted by trying each number in turn, where /proc cannot list them: up
// to this many, which covers any limit a run has to share with care.
constexpr long probed_max = 4096;

} // namespace

long raise_descriptor_limit()
{
	rlimit limit{};
	if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
		return 0;
	rlim_t wanted = limit.rlim_max;
	if (wanted == RLIM_INFINITY)
		wanted = most_open();
	if (wanted != 0 && (limit.rlim_cur == RLIM_INFINITY || wanted > limit.rlim_cur)) {
		rlimit raised{wanted, limit.rlim_max};
		if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
			limit.rlim_cur = wanted;
	}
	if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(INT_MAX))
		return INT_MAX;
	return static_cast<long>(limit.rlim_cur);
}

int open_descriptors(long limit)
{
	int count = 0;
	if (DIR *dir = opendir("/proc/self/fd")) {
		int own = dirfd(dir);
		// This stream is read by this thread alone.
		while (const dirent *d = readdir(dir)) { // NOLINT(concurrency-mt-unsafe)
			char *end = nullptr;
			long fd = std::strtol(d->d_name, &end, 10);
			if (end != d->d_name && *end == '\0' && fd != own && fd < limit)
				++count;
		}
		(void)closedir(dir);
		return count;
	}
	for (long fd = 0; fd < std::min(limit, probed_max); ++fd)
		count += fcntl(static_cast<int>(fd), F_GETFD) >= 0 ? 1 : 0;
	return count;
}

int workers_that_fit(int wanted, long limit, int held)
{
	long room = (limit - held) / worker_descriptors;
	return static_cast<int>(std::clamp<long>(room, 1, std::max(wanted, 1)));
}

} // namespace tavlo::folder
