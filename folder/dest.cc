// DEST and its mirrors of the listed folders. DEST is opened once, as the
// user named it; below it every folder is made and opened relative to its
// parent's descriptor and never through a link, so that a link planted in
// DEST cannot lead a run outside it.
#include "folder/folder.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavlo::folder {

namespace {

// The bits of a mirror just made, exactly: mkdir leaves out what the umask
// takes, and a default ACL may change them. A link put at the name
// meanwhile is not followed.
bool give_mode(int parent, const char *name, mode_t mode)
{
	return fchmodat(parent, name, mode, AT_SYMLINK_NOFOLLOW) == 0 || platform::file_system_lacks(errno);
}

// Fails listed folder k's entry, and so every folder below it.
void lose(Listing &l, std::uint32_t k, int error)
{
	Entry &e = l.entries[l.folders[k].entry];
	e.verdict = Verdict::failed;
	e.reason = Reason{Cause::cannot_make_folder, {}, error};
	for (std::uint32_t i = k; i < l.folders[k].end; ++i)
		l.folders[i].lost = true;
}

// Under --shard, a folder taken that keeps its owner out, as an earlier
// --finish leaves a read-only one, is opened to its owner again until the
// next --finish: a task run again after it must still publish there. A
// folder that keeps its bits is no failure here; the publishing says so.
void reopen_to_owner(const Run &run, int fd, int parent, const char *name)
{
	struct stat st;
	if (run.shard.count == 0 || fstat(fd, &st) != 0 || (st.st_mode & S_IRWXU) == S_IRWXU)
		return;
	mode_t mode = (st.st_mode & 07777) | S_IRWXU;
	int rc = name == nullptr ? fchmod(fd, mode) : fchmodat(parent, name, mode, AT_SYMLINK_NOFOLLOW);
	(void)rc;
}

// Makes or takes the mirror of listed folder k in the folder open on
// parent; its descriptor, or -1 with errno set.
int make_mirror(Run &run, int parent, std::uint32_t k)
{
	ListedFolder &f = run.listing.folders[k];
	const char *name = last_name(f.name);
	if (mkdirat(parent, name, f.later ? 0700 : f.mode) == 0)
		f.made = true;
	else if (errno != EEXIST)
		return -1;
	// What was there, or what took the name since: a link or anything but
	// a folder is refused here (ELOOP, ENOTDIR).
	int fd = openat(parent, name, mirror_flags);
	if (fd < 0) {
		// O_PATH opens a link itself, which is then no folder: said as the
		// link it is.
		struct stat st;
		if (errno == ENOTDIR && fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
			errno = ELOOP;
		return -1;
	}
	if (f.made && !give_mode(parent, name, f.later ? 0700 : f.mode)) {
		int error = errno;
		(void)close(fd);
		errno = error;
		return -1;
	}
	if (!f.made)
		reopen_to_owner(run, fd, parent, name);
	return fd;
}

// A folder's owners (where the run keeps them), then its bits, which a
// change of owner may take from, then its times: the mirror name within
// the folder open on parent, never through a link; none, DEST itself. At
// the end, as before, a folder that keeps its bits or times is no failure.
void finish_folder(Run &run, const ListedFolder &f, int parent, const char *name)
{
	int at = name == nullptr ? run.dest_fd : parent;
	if (run.owners) {
		int rc = name == nullptr ? fchown(at, f.owner, f.group)
					 : fchownat(at, name, f.owner, f.group, AT_SYMLINK_NOFOLLOW);
		if (rc != 0 && !platform::keeps_no_owners(at, errno))
			note_owner_error(run, errno);
	}
	int rc = name == nullptr ? fchmod(at, f.mode) : fchmodat(at, name, f.mode, AT_SYMLINK_NOFOLLOW);
	std::array<timespec, 2> times{{
		{static_cast<time_t>(f.access.seconds), static_cast<long>(f.access.nanoseconds)},
		{static_cast<time_t>(f.modify.seconds), static_cast<long>(f.modify.nanoseconds)},
	}};
	rc |= name == nullptr ? futimens(at, times.data()) : utimensat(at, name, times.data(), AT_SYMLINK_NOFOLLOW);
	(void)rc;
}

} // namespace

std::vector<FileId> self_and_above(int fd)
{
	std::vector<FileId> ids;
	int at = fcntl(fd, F_DUPFD_CLOEXEC, 0);
	// As deep as path_max allows, each step at least "x/".
	for (std::size_t step = 0; at >= 0 && step < platform::path_max / 2; ++step) {
		struct stat st;
		if (fstat(at, &st) != 0)
			break;
		FileId id{st.st_dev, st.st_ino};
		// The root is its own parent.
		if (!ids.empty() && ids.back() == id)
			break;
		ids.push_back(id);
		int up = openat(at, "..", mirror_flags & ~O_NOFOLLOW);
		(void)close(at);
		at = up;
	}
	if (at >= 0)
		(void)close(at);
	return ids;
}

bool make_dest(Run &run, mode_t src_mode, std::string &unmade)
{
	// The missing parents as mkdir -p makes them: 0777 less the umask, and
	// always enterable and writable by their owner.
	std::string &dest = run.dest;
	for (std::size_t slash = dest.find('/', 1); slash != std::string::npos; slash = dest.find('/', slash + 1)) {
		std::string parent = dest.substr(0, slash);
		struct stat st;
		if (stat(parent.c_str(), &st) == 0)
			continue;
		if (mkdir(parent.c_str(), (0777 & ~run.umask) | S_IWUSR | S_IXUSR) == 0) {
			run.made_parents.push_back(parent);
		} else if (errno != EEXIST) {
			unmade = parent;
			return false;
		}
	}
	unmade = dest;
	bool later = false;
	mode_t mode = mirror_mode(run, src_mode, later);
	if (mkdir(dest.c_str(), mode) == 0)
		run.dest_made = true;
	else if (errno != EEXIST)
		return false;
	// DEST itself as named, a link to a folder included.
	run.dest_fd = open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (run.dest_fd < 0) {
		if (errno == EEXIST)
			errno = ENOTDIR;
		return false;
	}
	if (run.dest_made && fchmod(run.dest_fd, mode) != 0 && !platform::file_system_lacks(errno))
		return false;
	if (!run.dest_made)
		reopen_to_owner(run, run.dest_fd, -1, nullptr);
	if (run.recursive)
		run.dest_and_above = self_and_above(run.dest_fd);
	return true;
}

void unmake_dest(Run &run)
{
	if (run.dest_fd >= 0) {
		(void)close(run.dest_fd);
		run.dest_fd = -1;
	}
	if (run.dest_made)
		(void)rmdir(run.dest.c_str());
	for (std::size_t i = run.made_parents.size(); i-- > 0;)
		(void)rmdir(run.made_parents[i].c_str());
}

void make_mirrors(Run &run)
{
	Listing &l = run.listing;
	l.folders[0].made = run.dest_made;
	// The descriptors of the folders above the one being made: as many as
	// the tree is deep.
	std::vector<std::pair<std::uint32_t, int>> open{{0, run.dest_fd}};
	for (std::uint32_t k = 1; k < l.folders.size(); ++k) {
		ListedFolder &f = l.folders[k];
		// Below a lost mirror: its parent was never opened.
		if (l.folders[f.parent].lost) {
			f.lost = true;
			continue;
		}
		while (open.back().first != f.parent) {
			(void)close(open.back().second);
			open.pop_back();
		}
		int fd = make_mirror(run, open.back().second, k);
		if (fd < 0) {
			lose(l, k, errno);
			continue;
		}
		l.entries[f.entry].verdict = Verdict::mirrored;
		open.emplace_back(k, fd);
	}
	for (std::size_t i = 1; i < open.size(); ++i)
		(void)close(open[i].second);
	// The entries below a lost mirror are not counted and not taken.
	std::erase_if(l.entries, [&l](const Entry &e) { return l.folders[e.folder].lost; });
}

int open_mirror(const Run &run, std::uint32_t k)
{
	std::string_view rest = run.listing.folders[k].name;
	int at = run.dest_fd;
	while (!rest.empty()) {
		std::size_t slash = rest.find('/');
		std::string part(rest.substr(0, slash));
		rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
		int next = openat(at, part.c_str(), mirror_flags);
		int error = errno;
		if (at != run.dest_fd)
			(void)close(at);
		if (next < 0) {
			errno = error;
			return -1;
		}
		at = next;
	}
	return at;
}

void note_owner_error(Run &run, int error)
{
	if (error == 0)
		return;
	int none = 0;
	(void)run.owner_error.compare_exchange_strong(none, error);
}

std::size_t finish_folders(Run &run)
{
	Listing &l = run.listing;
	// DEST itself only where this run made it or an entry of SRC's went, or
	// was found, there: a DEST it left as it was keeps its own.
	bool dest_taken = run.dest_made || std::any_of(l.entries.begin(), l.entries.end(), [](const Entry &e) {
		bool there = e.verdict == Verdict::converted || e.verdict == Verdict::copied ||
			e.verdict == Verdict::mirrored || (e.kind == Kind::message && e.verdict == Verdict::skipped);
		return e.folder == 0 && there;
	});
	// Deepest first, so that nothing made in a folder after its times are
	// set changes them, and no folder is closed to its runner before its
	// subfolders are done.
	std::size_t finished = 0;
	for (std::size_t k = l.folders.size(); k-- > 0;) {
		const ListedFolder &f = l.folders[k];
		if (f.lost || (k == 0 && !dest_taken))
			continue;
		int parent = k == 0 ? -1 : f.parent == 0 ? run.dest_fd : open_mirror(run, f.parent);
		if (k != 0 && parent < 0)
			continue;
		finish_folder(run, f, parent, k == 0 ? nullptr : last_name(f.name));
		++finished;
		if (parent >= 0 && parent != run.dest_fd)
			(void)close(parent);
	}
	return finished;
}

} // namespace tavlo::folder
