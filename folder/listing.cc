// The listing, made once before any message is taken: SRC's entries in
// strcmp order, each typed by fstatat without following a link, and with
// -r every subfolder's entries right after it, its mirror in DEST made
// then, so that the workers only ever publish into folders that exist.
#include "folder/folder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavlo::folder {

namespace {

void fail_entry(Run &run, std::string name, int error)
{
	Entry e;
	e.name = std::move(name);
	e.kind = Kind::failed;
	e.verdict = Verdict::failed;
	e.reason.error = error;
	if (error == ENOENT)
		e.reason.text = "vanished";
	run.entries.push_back(std::move(e));
}

// The bits a DEST folder is made with, and whether it must be filled at
// 0700 first because they would keep its owner out.
mode_t folder_mode(const Run &run, mode_t src_mode, bool &later)
{
	mode_t mode = src_mode & 0777 & ~run.umask;
	later = (mode & S_IWUSR) == 0 || (mode & S_IXUSR) == 0;
	return later ? 0700 : mode;
}

// Makes one DEST folder (made set), or takes the one there; false, errno
// set, when the name is taken by something else or the folder cannot be
// made.
bool make_folder(Run &run, const std::string &path, mode_t src_mode, bool &made)
{
	bool later = false;
	mode_t mode = folder_mode(run, src_mode, later);
	made = false;
	if (mkdir(path.c_str(), mode) != 0) {
		int error = errno;
		struct stat st;
		if (error == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
			return true;
		errno = error == EEXIST ? ENOTDIR : error;
		return false;
	}
	made = true;
	// mkdir leaves out what the umask takes; the bits are exactly these,
	// where the file system keeps any.
	if (chmod(path.c_str(), mode) != 0 && !platform::file_system_lacks(errno))
		return false;
	if (later)
		run.later_modes.push_back({path, src_mode & 0777 & ~run.umask});
	return true;
}

bool list_folder(Run &run, int fd, const std::string &prefix, bool dest_made);

// One entry of the folder open on dir, typed without following a link;
// with -r a subfolder is mirrored and listed in its turn.
// NOLINTNEXTLINE(misc-no-recursion): as deep as the tree, see list_folder
void take_entry(Run &run, int dir, const std::string &name, const std::string &rel, bool dest_made)
{
	struct stat st;
	if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
		fail_entry(run, rel, errno);
		return;
	}
	Entry e;
	e.name = rel;
	e.dev = st.st_dev;
	e.ino = st.st_ino;
	e.kind = S_ISREG(st.st_mode) ? Kind::message : S_ISDIR(st.st_mode) ? Kind::subfolder : Kind::other;
	e.dest_made = dest_made;
	if (e.kind != Kind::subfolder || !run.recursive) {
		run.entries.push_back(std::move(e));
		return;
	}
	// Mirrored: the subfolder itself is not an entry taken, its entries
	// are; it counts only when it cannot be read or made.
	int sub = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	struct stat now;
	if (sub < 0 || fstat(sub, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
		int why = sub < 0 ? errno : ENOENT;
		if (sub >= 0)
			(void)close(sub);
		fail_entry(run, rel, why == ELOOP || why == ENOTDIR ? ENOENT : why);
		return;
	}
	bool made = false;
	if (!make_folder(run, joined(run.dest, rel), st.st_mode, made)) {
		fail_entry(run, rel, errno);
		(void)close(sub);
		return;
	}
	if (!list_folder(run, sub, rel, made))
		fail_entry(run, rel, errno);
}

// Lists the folder open on fd (taken over), named prefix below SRC. As
// deep as the tree: -r refuses a DEST inside SRC, so it ends.
// NOLINTNEXTLINE(misc-no-recursion)
bool list_folder(Run &run, int fd, const std::string &prefix, bool dest_made)
{
	DIR *dir = fdopendir(fd);
	if (dir == nullptr) {
		int error = errno;
		(void)close(fd);
		errno = error;
		return false;
	}
	std::vector<std::string> names;
	errno = 0;
	// One thread lists, before any other starts.
	while (const dirent *d = readdir(dir)) { // NOLINT(concurrency-mt-unsafe)
		if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
			names.emplace_back(d->d_name);
	}
	bool read_ok = errno == 0;
	int error = errno;
	std::sort(names.begin(), names.end(),
		[](const std::string &a, const std::string &b) { return std::strcmp(a.c_str(), b.c_str()) < 0; });
	for (const std::string &name : names)
		take_entry(run, dirfd(dir), name, joined(prefix, name), dest_made);
	(void)closedir(dir);
	if (!read_ok)
		errno = error;
	return read_ok;
}

} // namespace

bool make_dest(Run &run, mode_t src_mode)
{
	// The missing parents as mkdir -p makes them: 0777 less the umask, and
	// always enterable and writable by their owner.
	std::string &dest = run.dest;
	for (std::size_t slash = dest.find('/', 1); slash != std::string::npos; slash = dest.find('/', slash + 1)) {
		std::string parent = dest.substr(0, slash);
		struct stat st;
		if (stat(parent.c_str(), &st) == 0)
			continue;
		if (mkdir(parent.c_str(), (0777 & ~run.umask) | S_IWUSR | S_IXUSR) != 0 && errno != EEXIST)
			return false;
	}
	return make_folder(run, dest, src_mode, run.dest_made);
}

bool list_source(Run &run)
{
	int fd = open(run.src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return false;
	std::size_t before = run.entries.size();
	bool ok = list_folder(run, fd, "", run.dest_made);
	// Entries already listed are taken even where the folder could not be
	// read to its end; none listed is an unreadable SRC.
	return ok || run.entries.size() > before;
}

} // namespace tavlo::folder
