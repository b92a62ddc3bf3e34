// DEST's side of each Maildir: the base names its cur/ and new/ hold when
// the run starts, read once into a set so that a message renamed in SRC
// since an earlier run is known without a search per message, and at the
// end its uidlist, written for the names and sizes of what DEST holds.
#include "folder/folder.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavlo::folder {

namespace {

constexpr int read_folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The mirror of listed folder k, open for naming within: DEST itself, or
// one of its own to close with close_mirror; -1, errno set.
int mirror_of(const Run &run, std::uint32_t k) { return k == 0 ? run.dest_fd : open_mirror(run, k); }

void close_mirror(const Run &run, int fd)
{
	if (fd >= 0 && fd != run.dest_fd)
		(void)close(fd);
}

// Calls take(name) for each entry of the folder name within at (none
// there: no entry), as a Maildir reader lists it: dot files are no
// messages. False, errno set, where it cannot be read.
template <typename Take> bool each_message(int at, const char *name, Take take)
{
	int fd = openat(at, name, read_folder_flags);
	if (fd < 0)
		return errno == ENOENT;
	DIR *dir = fdopendir(fd);
	if (dir == nullptr) {
		int error = errno;
		(void)close(fd);
		errno = error;
		return false;
	}
	errno = 0;
	// The workers have not started, or have ended: one thread reads.
	while (const dirent *d = readdir(dir)) { // NOLINT(concurrency-mt-unsafe)
		if (d->d_name[0] != '.')
			take(dirfd(dir), d->d_name);
	}
	int error = errno;
	(void)closedir(dir);
	errno = error;
	return error == 0;
}

// The CR LF size of the file name within at, read through; false, errno
// set, where it cannot be read.
bool crlf_size_of(int at, const char *name, std::vector<char> &buffer, std::uint64_t &out)
{
	// Read without moving its access time, which is its source's; O_NOATIME
	// is for the file's owner (or CAP_FOWNER) only.
	int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
#if defined(O_NOATIME)
	int fd = openat(at, name, flags | O_NOATIME);
	if (fd < 0 && errno == EPERM)
		fd = openat(at, name, flags);
#else
	int fd = openat(at, name, flags);
#endif
	if (fd < 0)
		return false;
	CrlfSize c;
	std::ptrdiff_t got = 0;
	while ((got = platform::read(fd, buffer.data(), buffer.size())) > 0)
		add_to_crlf_size(c, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
	int error = errno;
	(void)close(fd);
	errno = error;
	out = c.size;
	return got == 0;
}

// What DEST's cur/ and new/ of the Maildir whose mirror is open on top
// hold, with each message's sizes: as its name states them, where it does
// (true of every name tavlo gave sizes to, and of a copy, whose bytes and
// name are the source's), else as the file has them. False, errno set and
// the folder or file in `failed` (below top), where one cannot be read.
bool dest_messages(int top, std::vector<char> &buffer, DestMessages &out, std::string &failed)
{
	for (const char *part : {"cur", "new"}) {
		int error = 0;
		bool listed = each_message(top, part, [&](int dir, const char *name) {
			if (error != 0)
				return;
			std::optional<std::uint64_t> size = stated_size(name, 'S');
			std::optional<std::uint64_t> crlf = stated_size(name, 'W');
			struct stat st;
			if (!size && fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
				size = static_cast<std::uint64_t>(st.st_size);
			std::uint64_t counted = 0;
			if (size && !crlf && crlf_size_of(dir, name, buffer, counted))
				crlf = counted;
			if (!size || !crlf) {
				error = errno;
				failed = std::string(part) + "/" + name;
				return;
			}
			out.emplace(std::string(base_name(name)), DestMessage{name, *size, *crlf});
		});
		if (!listed)
			failed = part;
		if (!listed || error != 0) {
			errno = listed ? error : errno;
			return false;
		}
	}
	return true;
}

// The whole uidlist open on fd; false, errno set, where it cannot be read.
bool read_whole(int fd, std::vector<char> &buffer, std::string &out)
{
	std::ptrdiff_t got = 0;
	while ((got = platform::read(fd, buffer.data(), buffer.size())) > 0)
		out.append(buffer.data(), static_cast<std::size_t>(got));
	return got == 0;
}

// The uidlist e opened as listed: no link followed, the file that was
// listed; -1 with the entry failed where it is not.
int open_listed(const Run &run, Entry &e, struct stat &st)
{
	std::string in = joined(run.src, e.name);
	int fd = open(in.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0) {
		int error = errno;
		e.verdict = Verdict::failed;
		e.reason = Reason{error == ENOENT ? Cause::vanished : Cause::cannot_read, {}, error};
		return -1;
	}
	if (fstat(fd, &st) != 0) {
		int error = errno;
		(void)close(fd);
		e.verdict = Verdict::failed;
		e.reason = Reason{Cause::cannot_read, {}, error};
		return -1;
	}
	if (!S_ISREG(st.st_mode) || st.st_dev != e.dev || st.st_ino != e.ino) {
		(void)close(fd);
		e.verdict = Verdict::failed;
		e.reason = Reason{S_ISREG(st.st_mode) ? Cause::vanished : Cause::not_regular_file, {}, 0};
		return -1;
	}
	return fd;
}

// The rewritten text published as every DEST file is: a temporary in the
// Maildir's mirror, open on folder, that takes the name once complete,
// never over an existing one.
void publish_text(Worker &w, Entry &e, int folder, int like, const struct stat &st, const std::string &text)
{
	Run &run = *w.run;
	std::string path = joined(run.dest, e.name);
	const char *name = uidlist_name.data();
	platform::OpenStatus status;
	platform::Handle h =
		platform::create_temporary_at(w.copy, folder, name, like, publish_options(run, st), status);
	if (h == platform::no_handle) {
		e.verdict = Verdict::failed;
		e.reason = Reason{Cause::cannot_write, path, errno};
		return;
	}
	bool written = platform::write_all(h, text.data(), text.size());
	int error = written ? 0 : errno;
	if (!platform::close(h) && written) {
		written = false;
		error = errno;
	}
	if (!written) {
		platform::discard_temporary(w.copy);
		e.verdict = Verdict::failed;
		e.reason = Reason{Cause::cannot_write, path, error};
		return;
	}
	int owner_error = w.copy.owner_error;
	switch (platform::publish_temporary_at(w.copy, folder, name)) {
	case platform::PublishStatus::published:
		note_owner_error(run, owner_error);
		e.verdict = Verdict::converted;
		return;
	case platform::PublishStatus::exists:
		platform::discard_temporary(w.copy);
		already_in_dest(run, e);
		return;
	case platform::PublishStatus::temporary_left:
		e.verdict = Verdict::failed;
		e.reason = Reason{Cause::cannot_write,
			joined(joined(run.dest, run.listing.folders[e.folder].name), platform::hidden_path(w.copy)),
			errno};
		return;
	case platform::PublishStatus::failed:
		error = errno;
		platform::discard_temporary(w.copy);
		e.verdict = Verdict::failed;
		e.reason = Reason{Cause::cannot_write, path, error};
		return;
	}
}

// One uidlist, rewritten for what its Maildir's mirror holds now.
void write_uidlist(Worker &w, Entry &e)
{
	Run &run = *w.run;
	struct stat st;
	int fd = open_listed(run, e, st);
	if (fd < 0)
		return;
	std::string text;
	if (!read_whole(fd, w.buffer, text)) {
		int error = errno;
		(void)close(fd);
		e.verdict = Verdict::failed;
		e.reason = Reason{Cause::cannot_read, {}, error};
		return;
	}
	int top = mirror_of(run, e.folder);
	// One there already is left as it is, DEST's messages not read for it.
	if (top >= 0 && platform::entry_exists_at(top, uidlist_name.data())) {
		already_in_dest(run, e);
		close_mirror(run, top);
		(void)close(fd);
		return;
	}
	DestMessages dest;
	std::string failed;
	std::string out;
	if (top < 0 || !dest_messages(top, w.buffer, dest, failed)) {
		int error = errno;
		e.verdict = Verdict::failed;
		std::string folder = run.listing.folders[e.folder].name;
		e.reason = Reason{
			Cause::dest_unreadable, joined(run.dest, top < 0 ? folder : joined(folder, failed)), error};
	} else if (rewrite_uidlist(text, dest, out) == UidlistStatus::other_version) {
		e.verdict = Verdict::skipped;
		e.reason = Reason{Cause::other_uidlist, {}, 0};
	} else {
		publish_text(w, e, top, fd, st, out);
	}
	close_mirror(run, top);
	(void)close(fd);
}

} // namespace

void read_dest_bases(Run &run)
{
	Listing &l = run.listing;
	for (std::uint32_t k = 0; k < l.folders.size(); ++k) {
		const ListedFolder &f = l.folders[k];
		bool part = f.part == MaildirPart::cur || f.part == MaildirPart::new_mail;
		ListedFolder &top = l.folders[f.maildir];
		// A mirror this run made is empty; one lost holds nothing taken.
		if (!part || f.made || f.lost || top.dest_bases_error != 0)
			continue;
		int at = mirror_of(run, f.parent);
		const char *name = f.part == MaildirPart::cur ? "cur" : "new";
		bool read = at >= 0 && each_message(at, name, [&top](int, const char *message) {
			top.dest_bases.emplace(base_name(message));
		});
		if (!read) {
			top.dest_bases_error = errno;
			top.dest_bases_failed = k;
		}
		close_mirror(run, at);
	}
}

bool failed_unread_dest(const Run &run, Entry &e)
{
	const ListedFolder &top = run.listing.folders[e.maildir];
	if (top.dest_bases_error == 0)
		return false;
	e.verdict = Verdict::failed;
	e.reason = Reason{Cause::dest_unreadable, joined(run.dest, run.listing.folders[top.dest_bases_failed].name),
		top.dest_bases_error};
	return true;
}

bool base_in_dest(const Run &run, const Entry &e)
{
	const ListedFolder &top = run.listing.folders[e.maildir];
	return !top.dest_bases.empty() && top.dest_bases.contains(std::string(base_name(last_name(e.name))));
}

bool known_in_dest(const Run &run, Entry &e)
{
	if (!e.maildir_message)
		return false;
	if (failed_unread_dest(run, e))
		return true;
	if (!base_in_dest(run, e))
		return false;
	already_in_dest(run, e);
	return true;
}

void look_at_uidlists(Run &run)
{
	std::vector<char> buffer(4096);
	for (Entry &e : run.listing.entries) {
		if (e.kind != Kind::uidlist || e.verdict != Verdict::pending)
			continue;
		struct stat st;
		int fd = open_listed(run, e, st);
		if (fd < 0)
			continue;
		std::ptrdiff_t got = platform::read(fd, buffer.data(), buffer.size());
		int error = errno;
		(void)close(fd);
		if (got < 0) {
			e.verdict = Verdict::failed;
			e.reason = Reason{Cause::cannot_read, {}, error};
			continue;
		}
		std::string out;
		std::string_view head(buffer.data(), static_cast<std::size_t>(got));
		// The header alone tells the version.
		head = head.substr(0, head.find('\n'));
		if (rewrite_uidlist(head, {}, out) == UidlistStatus::other_version) {
			e.verdict = Verdict::skipped;
			e.reason = Reason{Cause::other_uidlist, {}, 0};
		}
	}
}

void write_uidlists(Run &run)
{
	Worker &w = *run.workers[0];
	if (w.buffer.size() < 65536)
		w.buffer.resize(65536);
	for (Entry &e : run.listing.entries) {
		if (run.stopping.load(std::memory_order_acquire))
			return;
		if (e.kind == Kind::uidlist && e.verdict == Verdict::pending)
			write_uidlist(w, e);
	}
}

} // namespace tavlo::folder
