// The dry run's look at DEST: what make_dest, make_mirrors and the workers
// would find there before any conversion, found without making, opening
// for writing or creating anything. DEST is only opened where it exists;
// every other folder is looked at by fstatat, relative to its parent's
// descriptor and never through a link, as the making would meet it.
#include "folder/folder.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace tavlo::folder {

namespace {

// The folder above path as mkdir -p would walk up: "a/b" gives "a", "a"
// gives ".", "/a" gives "/".
std::string above(const std::string &path)
{
	std::size_t slash = path.rfind('/');
	if (slash == std::string::npos)
		return ".";
	return slash == 0 ? "/" : path.substr(0, slash);
}

// What make_mirrors would find for listed folder k (k > 0) in the mirror
// of its parent, open on parent: nothing (made, so empty), a folder, or
// something it refuses, with errno as make_mirror sets it.
enum class Found { absent, folder, refused };

Found look_for_mirror(int parent, const char *name)
{
	struct stat st;
	if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
		return errno == ENOENT ? Found::absent : Found::refused;
	if (S_ISDIR(st.st_mode))
		return Found::folder;
	errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
	return Found::refused;
}

// Each listed folder's mirror as make_mirrors would find it: made (absent
// from DEST, so it would be made, empty and writable), there, or refused,
// its entry then failed and the entries below it dropped. Returns, for
// each folder there already, 0 or why nothing can be written in it.
std::vector<int> look_at_mirrors(Run &run)
{
	Listing &l = run.listing;
	std::vector<int> written(l.folders.size(), 0);
	l.folders[0].made = run.dest_absent;
	if (!run.dest_absent && faccessat(run.dest_fd, ".", W_OK | X_OK, AT_EACCESS) != 0)
		written[0] = errno;
	for (std::uint32_t k = 1; k < l.folders.size(); ++k) {
		ListedFolder &f = l.folders[k];
		const ListedFolder &parent = l.folders[f.parent];
		if (parent.lost || parent.made) {
			f.lost = parent.lost;
			f.made = parent.made;
			continue;
		}
		int at = f.parent == 0 ? run.dest_fd : open_mirror(run, f.parent);
		Found found = at < 0 ? Found::refused : look_for_mirror(at, last_name(f.name));
		int error = errno;
		if (found == Found::folder && faccessat(at, last_name(f.name), W_OK | X_OK, AT_EACCESS) != 0)
			written[k] = errno;
		if (at >= 0 && at != run.dest_fd)
			(void)close(at);
		// A mirror to be made where nothing can be written is refused.
		if (found == Found::absent && written[f.parent] != 0) {
			found = Found::refused;
			error = written[f.parent];
		}
		f.made = found == Found::absent;
		if (found != Found::refused)
			continue;
		Entry &e = l.entries[f.entry];
		e.verdict = Verdict::failed;
		e.reason = Reason{Cause::cannot_make_folder, {}, error};
		for (std::uint32_t i = k; i < f.end; ++i)
			l.folders[i].lost = true;
	}
	std::erase_if(l.entries, [&l](const Entry &e) { return l.folders[e.folder].lost; });
	return written;
}

// A message's name in the mirror open on at: 0 where it is free, EEXIST
// where anything has it, else the errno of the look.
int look_for_name(int at, const char *name)
{
	struct stat st;
	if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
		return EEXIST;
	return errno == ENOENT ? 0 : errno;
}

// What a worker makes of a message whose look found (not 0) its name
// taken (EEXIST), its folder not opened (folder_open false) or nothing
// to be written there.
void name_found(const Run &run, Entry &e, int found, bool folder_open)
{
	if (found == EEXIST) {
		already_in_dest(run, e);
		return;
	}
	e.verdict = Verdict::failed;
	if (!folder_open)
		e.reason = Reason{Cause::cannot_make_folder, {}, found};
	else
		e.reason = Reason{Cause::cannot_write, joined(run.dest, e.name), found};
}

// The workers' first look: a name taken in a mirror that exists, or a
// mirror where nothing can be written. One mirror open at a time, the
// last one's, as a worker keeps it.
void look_at_names(Run &run, const std::vector<int> &written)
{
	Listing &l = run.listing;
	int open_fd = -1;
	std::uint32_t open_folder = 0;
	for (Entry &e : l.entries) {
		bool taken = (e.kind == Kind::message || e.kind == Kind::uidlist) && e.verdict == Verdict::pending;
		if (!taken || l.folders[e.folder].made || known_in_dest(run, e))
			continue;
		int at = run.dest_fd;
		if (e.folder != 0 && (open_fd < 0 || open_folder != e.folder)) {
			if (open_fd >= 0)
				(void)close(open_fd);
			open_fd = open_mirror(run, e.folder);
			open_folder = e.folder;
		}
		if (e.folder != 0)
			at = open_fd;
		int found = at < 0 ? errno : look_for_name(at, last_name(e.name));
		if (found == 0)
			found = written[e.folder];
		if (found != 0)
			name_found(run, e, found, at >= 0);
	}
	if (open_fd >= 0)
		(void)close(open_fd);
}

} // namespace

bool open_dest_unmade(Run &run, std::string &unmade)
{
	unmade = run.dest;
	// As make_dest opens it, a link to a folder included.
	run.dest_fd = open(run.dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (run.dest_fd >= 0) {
		if (run.recursive)
			run.dest_and_above = self_and_above(run.dest_fd);
		return true;
	}
	if (errno != ENOENT)
		return false;
	// DEST and perhaps parents would be made below the nearest folder that
	// exists, which must let its owner in to make them; with -r that folder
	// and those above it stand for DEST's, which cannot be met in SRC
	// before they are made.
	// The folder that could not be made is the first missing one, below
	// the nearest that exists.
	run.dest_absent = true;
	std::string nearest = above(run.dest);
	struct stat st;
	while (stat(nearest.c_str(), &st) != 0) {
		if (errno != ENOENT) {
			unmade = nearest;
			return false;
		}
		unmade = nearest;
		nearest = above(nearest);
	}
	if (!S_ISDIR(st.st_mode)) {
		errno = ENOTDIR;
		return false;
	}
	if (faccessat(AT_FDCWD, nearest.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
		return false;
	if (run.recursive) {
		int fd = open(nearest.c_str(), mirror_flags & ~O_NOFOLLOW);
		if (fd >= 0) {
			run.dest_and_above = self_and_above(fd);
			(void)close(fd);
		}
	}
	return true;
}

void look_at_dest(Run &run)
{
	std::vector<int> written = look_at_mirrors(run);
	// A worker skips a mail index before it looks in DEST.
	for (Entry &e : run.listing.entries) {
		if (e.kind == Kind::message && e.verdict == Verdict::pending && is_mail_index(run, e)) {
			e.verdict = Verdict::skipped;
			e.reason = Reason{Cause::mail_index, {}, 0};
		}
	}
	read_dest_bases(run);
	look_at_names(run, written);
	look_at_uidlists(run);
}

} // namespace tavlo::folder
