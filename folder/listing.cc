// The listing, made whole before any DEST subfolder is and before any
// message is taken: SRC's entries in strcmp order, each typed by fstatat
// without following a link, and with -r every subfolder's entries right
// after it. It holds every decision that needs no conversion; nothing in
// DEST is made or looked at here but DEST's own identity. Under --shard
// every folder is still opened and listed, but of the other entries only
// the task's own share is looked at: on a shared file system each stat is
// a round trip.
#include "folder/folder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "folder/shard.h"

namespace tavlo::folder {

namespace {

// What one listing carries from folder to folder.
struct Lister {
	Run &run;
	Listing &out;
	bool dest_inside = false; // then the listing stops where it is
	std::size_t met = 0;      // entries met, in any task's share
};

// An entry failed at the listing already: one gone meanwhile vanished,
// whatever else it failed of.
void fail_entry(Listing &out, std::string name, std::uint32_t folder, Cause cause, int error)
{
	Entry e;
	e.name = std::move(name);
	e.kind = Kind::failed;
	e.folder = folder;
	e.verdict = Verdict::failed;
	e.reason.cause = error == ENOENT ? Cause::vanished : cause;
	e.reason.error = error;
	out.entries.push_back(std::move(e));
}

// With -r, a folder the listing would enter that is DEST or lies above
// it: DEST would hold its own copy.
bool is_dest_or_above(const Run &run, const struct stat &st)
{
	FileId id{st.st_dev, st.st_ino};
	return std::find(run.dest_and_above.begin(), run.dest_and_above.end(), id) != run.dest_and_above.end();
}

std::uint32_t add_folder(Listing &out, std::string name, std::uint32_t parent, const Run &run, const struct stat &st)
{
	ListedFolder f;
	f.name = std::move(name);
	f.parent = parent;
	f.mode = st.st_mode & 0777 & ~run.umask;
	(void)mirror_mode(run, st.st_mode, f.later);
	f.access = file_time(st.st_atim);
	f.modify = file_time(st.st_mtim);
	f.owner = st.st_uid;
	f.group = st.st_gid;
	out.folders.push_back(std::move(f));
	return static_cast<std::uint32_t>(out.folders.size() - 1);
}

bool list_folder(Lister &l, int fd, std::uint32_t folder);

// A name of a folder as readdir gave it, with its type where the file
// system tells it (DT_UNKNOWN where not).
struct Named {
	std::string name;
	unsigned char type = DT_UNKNOWN;
};

bool by_name(const Named &a, const Named &b) { return std::strcmp(a.name.c_str(), b.name.c_str()) < 0; }

// Why an entry of this type is skipped, as the manual's table of reasons
// names it; none for a message, nor for a subfolder that -r enters.
Cause skip_reason(mode_t mode)
{
	if (S_ISREG(mode))
		return Cause::none;
	if (S_ISDIR(mode))
		return Cause::subfolder;
	if (S_ISLNK(mode))
		return Cause::symbolic_link;
	if (S_ISFIFO(mode))
		return Cause::fifo;
	if (S_ISCHR(mode) || S_ISBLK(mode))
		return Cause::device;
	if (S_ISSOCK(mode))
		return Cause::socket;
	return Cause::not_regular_file;
}

// True where the folder open on dir, whose entries are names (sorted),
// is a Maildir: it holds the folders cur, new and tmp, none a link.
bool is_maildir(int dir, const std::vector<Named> &names)
{
	for (const char *part : {"cur", "new", "tmp"}) {
		struct stat st;
		if (!std::binary_search(names.begin(), names.end(), Named{part}, by_name) ||
			fstatat(dir, part, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
			return false;
	}
	return true;
}

// What a Maildir makes of a regular file in it, or of any entry of its
// tmp/: a delivery in progress or a stale index is skipped, the uidlist
// is written at the end, and a file of cur/ or new/ is a message known by
// its base name.
void maildir_entry(const ListedFolder &f, const std::string &name, Entry &e)
{
	if (f.part == MaildirPart::tmp) {
		e.kind = Kind::other;
		e.verdict = Verdict::skipped;
		e.reason.cause = Cause::delivery_in_progress;
		return;
	}
	if (e.kind != Kind::message)
		return;
	if (f.part == MaildirPart::top && is_stale_index(name)) {
		e.verdict = Verdict::skipped;
		e.reason.cause = Cause::stale_index;
	} else if (f.part == MaildirPart::top && name == uidlist_name) {
		e.kind = Kind::uidlist;
	} else if (f.part == MaildirPart::cur || f.part == MaildirPart::new_mail) {
		e.maildir_message = true;
		e.maildir = f.maildir;
	}
}

// The subfolder e, open on sub (taken over), now its stat: listed in its
// turn after its folder entry, unless it is DEST or above it. Its failure
// to be read to its end is reported by the task whose share it is.
// NOLINTNEXTLINE(misc-no-recursion): as deep as the tree, see list_folder
void enter_folder(Lister &l, int sub, Entry e, const struct stat &now)
{
	Listing &out = l.out;
	if (is_dest_or_above(l.run, now)) {
		(void)close(sub);
		l.dest_inside = true;
		return;
	}
	e.kind = Kind::folder;
	e.reason.cause = Cause::none;
	std::string rel = e.name;
	std::uint32_t folder = e.folder;
	bool theirs = e.theirs;
	std::size_t entry = out.entries.size();
	out.entries.push_back(std::move(e));
	std::uint32_t k = add_folder(out, rel, folder, l.run, now);
	out.folders[k].entry = entry;
	if (out.folders[folder].part == MaildirPart::top) {
		out.folders[k].part = maildir_part(last_name(rel));
		out.folders[k].maildir = out.folders[k].part == MaildirPart::none ? 0 : folder;
	}
	if (!list_folder(l, sub, k) && !l.dest_inside && !theirs)
		fail_entry(out, rel, k, Cause::cannot_read_folder, errno);
	out.folders[k].end = static_cast<std::uint32_t>(out.folders.size());
}

// An entry of another task's share: left alone unless -r enters it as a
// folder, which every task mirrors. Only an entry of unknown type is
// stat'ed; a folder is opened and fstat'ed, never through a link.
// NOLINTNEXTLINE(misc-no-recursion): as deep as the tree, see list_folder
void list_theirs(Lister &l, int dir, const Named &n, Entry e)
{
	if (!l.run.recursive || (n.type != DT_DIR && n.type != DT_UNKNOWN))
		return;
	struct stat st;
	if (n.type == DT_UNKNOWN &&
		(fstatat(dir, n.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)))
		return;
	int sub = openat(dir, n.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	struct stat now;
	if (sub < 0 || fstat(sub, &now) != 0) {
		if (sub >= 0)
			(void)close(sub);
		return;
	}
	e.dev = now.st_dev;
	e.ino = now.st_ino;
	e.theirs = true;
	enter_folder(l, sub, std::move(e), now);
}

// One entry of the folder open on dir, typed without following a link;
// with -r a subfolder is entered and listed in its turn. The entries of a
// Maildir's tmp/ are not looked at: they are all skipped.
// NOLINTNEXTLINE(misc-no-recursion): as deep as the tree, see list_folder
void list_entry(Lister &l, int dir, const Named &n, std::uint32_t folder)
{
	Listing &out = l.out;
	const std::string &name = n.name;
	std::string rel = joined(out.folders[folder].name, name);
	++l.met;
	Entry e;
	e.name = rel;
	e.folder = folder;
	bool ours = l.run.shard.count == 0 || in_share(l.run.shard, shard_key(out, e));
	if (out.folders[folder].part == MaildirPart::tmp) {
		if (ours) {
			maildir_entry(out.folders[folder], name, e);
			out.entries.push_back(std::move(e));
		}
		return;
	}
	if (!ours) {
		list_theirs(l, dir, n, std::move(e));
		return;
	}
	struct stat st;
	if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
		fail_entry(out, rel, folder, Cause::cannot_read, errno);
		return;
	}
	e.dev = st.st_dev;
	e.ino = st.st_ino;
	e.kind = S_ISREG(st.st_mode) ? Kind::message : S_ISDIR(st.st_mode) ? Kind::subfolder : Kind::other;
	e.reason.cause = skip_reason(st.st_mode);
	if (out.folders[folder].part != MaildirPart::none)
		maildir_entry(out.folders[folder], name, e);
	if (e.kind != Kind::subfolder || !l.run.recursive) {
		out.entries.push_back(std::move(e));
		return;
	}
	// Mirrored: the subfolder itself is not an entry taken, its entries
	// are; it counts only when it cannot be read or mirrored.
	int sub = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	struct stat now;
	if (sub < 0 || fstat(sub, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
		int why = sub < 0 ? errno : ENOENT;
		if (sub >= 0)
			(void)close(sub);
		fail_entry(out, rel, folder, Cause::cannot_read_folder, why == ELOOP || why == ENOTDIR ? ENOENT : why);
		return;
	}
	enter_folder(l, sub, std::move(e), now);
}

// Lists the folder open on fd (taken over), listed folder `folder`; false,
// errno set, when it could not be read to its end. As deep as the tree:
// -r never enters DEST or a folder above it, so it ends.
// NOLINTNEXTLINE(misc-no-recursion)
bool list_folder(Lister &l, int fd, std::uint32_t folder)
{
	DIR *dir = fdopendir(fd);
	if (dir == nullptr) {
		int error = errno;
		(void)close(fd);
		errno = error;
		return false;
	}
	std::vector<Named> names;
	errno = 0;
	// One thread lists, before any other starts.
	while (const dirent *d = readdir(dir)) { // NOLINT(concurrency-mt-unsafe)
		if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
			names.push_back({d->d_name, d->d_type});
	}
	bool read_ok = errno == 0;
	int error = errno;
	std::sort(names.begin(), names.end(), by_name);
	// A folder of the tree may be a Maildir, but not a part of one: a cur/
	// is a folder of messages, whatever it holds.
	if (read_ok && l.out.folders[folder].part == MaildirPart::none && is_maildir(dirfd(dir), names)) {
		l.out.folders[folder].part = MaildirPart::top;
		l.out.folders[folder].maildir = folder;
	}
	for (const Named &n : names) {
		if (l.dest_inside)
			break;
		list_entry(l, dirfd(dir), n, folder);
	}
	(void)closedir(dir);
	if (!read_ok)
		errno = error;
	return read_ok;
}

} // namespace

mode_t mirror_mode(const Run &run, mode_t src_mode, bool &later)
{
	mode_t mode = src_mode & 0777 & ~run.umask;
	// A task of many leaves each folder open to every other task's
	// writes, and its own reads, until --finish gives it its bits.
	if (run.shard.count != 0)
		later = (mode & S_IRWXU) != S_IRWXU;
	else
		later = (mode & S_IWUSR) == 0 || (mode & S_IXUSR) == 0;
	return later ? 0700 : mode;
}

ListStatus list_source(Run &run)
{
	Listing &out = run.listing;
	out = {};
	int fd = open(run.src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	struct stat st;
	if (fd < 0 || fstat(fd, &st) != 0) {
		int error = errno;
		if (fd >= 0)
			(void)close(fd);
		errno = error;
		return ListStatus::unreadable;
	}
	if (run.recursive) {
		// SRC above DEST, or DEST itself or above SRC: not a DEST that a
		// dry run finds absent, whose list starts above it.
		std::vector<FileId> above = self_and_above(fd);
		FileId dest = run.dest_and_above.empty() || run.dest_absent ? FileId{} : run.dest_and_above.front();
		if (is_dest_or_above(run, st) || std::find(above.begin(), above.end(), dest) != above.end()) {
			(void)close(fd);
			return ListStatus::dest_inside;
		}
	}
	add_folder(out, "", 0, run, st);
	Lister l{run, out};
	bool ok = list_folder(l, fd, 0);
	int error = errno;
	if (l.dest_inside)
		return ListStatus::dest_inside;
	out.folders[0].end = static_cast<std::uint32_t>(out.folders.size());
	if (ok)
		return ListStatus::listed;
	// Entries already listed are taken, and the rest is a failure of its
	// own; none met is an unreadable SRC.
	if (l.met == 0) {
		errno = error;
		return ListStatus::unreadable;
	}
	if (in_share(run.shard, "."))
		fail_entry(out, ".", 0, Cause::cannot_read_folder, error);
	return ListStatus::listed;
}

} // namespace tavlo::folder
