// --finish: the end of a run shared among tasks, once every task is done.
// Nothing is converted or made: SRC is listed as a run lists it, each of
// its messages looked for in DEST, and every DEST folder given its
// attributes as the end of a run gives them.
#include "folder/folder.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tavlo::folder {

namespace {

// A message's file in its mirror open on at: a regular file of its name.
// A link or folder there is no file of it, though --skip-existing leaves
// the message alone for it.
bool has_file(int at, const char *name)
{
	struct stat st;
	return fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Each listed subfolder's mirror in DEST, found as a folder (its entry
// mirrored) or not (lost, as a mirror that could not be made, and so
// every folder below it).
void find_mirrors(Run &run)
{
	Listing &l = run.listing;
	for (std::uint32_t k = 1; k < l.folders.size(); ++k) {
		ListedFolder &f = l.folders[k];
		int fd = l.folders[f.parent].lost ? -1 : open_mirror(run, k);
		if (fd < 0) {
			f.lost = true;
			continue;
		}
		(void)close(fd);
		l.entries[f.entry].verdict = Verdict::mirrored;
	}
}

// A message of a Maildir's cur/ or new/ in DEST under any name of its
// base name, as its DEST Maildir held them once the tasks were done; a
// DEST Maildir that could not be read fails the message.
bool in_dest_maildir(const Run &run, Entry &e) { return !failed_unread_dest(run, e) && base_in_dest(run, e); }

// The mirror open for the messages looked for, the last one's.
struct OpenMirror {
	int fd = -1;
	std::uint32_t folder = 0;
};

// A message not of a Maildir in its mirror: a regular file of its name.
bool in_mirror(const Run &run, const Entry &e, OpenMirror &m)
{
	if (e.folder == 0)
		return has_file(run.dest_fd, last_name(e.name));
	if (m.fd < 0 || m.folder != e.folder) {
		if (m.fd >= 0)
			(void)close(m.fd);
		m.fd = open_mirror(run, e.folder);
		m.folder = e.folder;
	}
	return m.fd >= 0 && has_file(m.fd, last_name(e.name));
}

// Each message of SRC looked for in DEST: found, it is skipped as
// --skip-existing finds it, so that DEST's own folder is finished as a
// run's end finishes it; else it is missing. What a run skips (a mail
// index, a Maildir's stale index) is no message here.
void find_messages(Run &run, Finished &out)
{
	Listing &l = run.listing;
	read_dest_bases(run);
	OpenMirror m;
	for (Entry &e : l.entries) {
		if (e.kind != Kind::message || e.verdict != Verdict::pending || is_mail_index(run, e))
			continue;
		bool there = !l.folders[e.folder].lost &&
			(e.maildir_message ? in_dest_maildir(run, e) : in_mirror(run, e, m));
		if (e.verdict == Verdict::failed)
			continue;
		if (there) {
			e.verdict = Verdict::skipped;
			e.reason = Reason{Cause::already_in_dest, {}, 0};
		} else {
			out.missing.push_back(e.name);
		}
	}
	if (m.fd >= 0)
		(void)close(m.fd);
}

// A Maildir's uidlist is written once every message of it is in DEST: one
// of a Maildir with a message missing is left for a later --finish, which
// would otherwise find it written without that message's line.
void hold_uidlists(Run &run)
{
	Listing &l = run.listing;
	std::vector<bool> incomplete(l.folders.size(), false);
	for (const Entry &e : l.entries) {
		if (e.maildir_message && e.verdict != Verdict::skipped)
			incomplete[e.maildir] = true;
	}
	for (Entry &e : l.entries) {
		if (e.kind == Kind::uidlist && e.verdict == Verdict::pending && incomplete[e.folder])
			e.verdict = Verdict::skipped;
	}
}

} // namespace

std::size_t finish_tree(Run &run)
{
	// Once every message is in DEST, and before the folders' times are
	// set: a uidlist changes its Maildir's.
	write_uidlists(run);
	return finish_folders(run);
}

bool open_finished_dest(Run &run)
{
	// As make_dest opens it, a link to a folder included.
	run.dest_fd = open(run.dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (run.dest_fd < 0)
		return false;
	if (run.recursive)
		run.dest_and_above = self_and_above(run.dest_fd);
	return true;
}

Finished finish_dest(Run &run)
{
	Finished out;
	find_mirrors(run);
	find_messages(run, out);
	hold_uidlists(run);
	// The uidlists are written by a worker of the main thread's, which
	// converts nothing; one DEST has already is left as it is, as a task
	// run again leaves what it finds.
	run.skip_existing = true;
	auto w = std::make_unique<Worker>();
	w->run = &run;
	run.workers.push_back(std::move(w));
	out.folders = finish_tree(run);
	return out;
}

} // namespace tavlo::folder
