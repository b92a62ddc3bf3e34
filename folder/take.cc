// One entry taken by a worker: a message converted with the worker's own
// conversion, with no work file, or copied unchanged where there is
// nothing to join; any other entry given its verdict as listed. What an
// entry came to is written to the entry alone, by the one worker that took
// it.
#include "folder/folder.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavlo::folder {

namespace {

void fail(Entry &e, Cause cause, int error, std::string path = {})
{
	e.verdict = Verdict::failed;
	e.reason = Reason{cause, std::move(path), error};
}

// A file in the message's DEST folder, named as the run names that
// folder: the temporaries made there are named within it.
std::string beside(const Place &out, const char *name)
{
	std::size_t slash = out.path.rfind('/');
	return slash == std::string::npos ? std::string(name) : out.path.substr(0, slash + 1) + name;
}

} // namespace

// Copies the message open on fd, from its start, to its place as a
// conversion publishes its output: a temporary in that folder that takes
// the name once complete, never over an existing one. The conversion that
// found nothing to join has just looked for the name.
void copy_unchanged(Worker &w, Entry &e, int fd, const Place &out, const platform::PublishOptions &options)
{
	platform::OpenStatus status;
	// Beside the duplicate and the folder, the copy's temporary: 2 of the
	// worker's descriptors with no name, 1 with a hidden one.
	platform::Handle h = platform::create_temporary_at(w.copy, out.folder, out.name, fd, options, status);
	if (h == platform::no_handle) {
		fail(e, Cause::cannot_write, errno, out.path);
		return;
	}
	if (w.buffer.empty())
		w.buffer.resize(copy_buffer_size);
	// From the start: the conversion read the file through this same open
	// file description. A failure of the message's own is a read's.
	int error = platform::rewind(fd) ? 0 : errno;
	Cause cause = Cause::cannot_read;
	while (error == 0) {
		std::ptrdiff_t got = platform::read(fd, w.buffer.data(), w.buffer.size());
		if (got < 0)
			error = errno;
		if (got <= 0)
			break;
		if (!platform::write_all(h, w.buffer.data(), static_cast<std::size_t>(got))) {
			error = errno;
			cause = Cause::cannot_write;
		}
	}
	if (!platform::close(h) && error == 0) {
		error = errno;
		cause = Cause::cannot_write;
	}
	if (error != 0) {
		platform::discard_temporary(w.copy);
		fail(e, cause, error, cause == Cause::cannot_write ? out.path : std::string());
		return;
	}
	publish_copy(w, e, out, out.name, Verdict::copied);
}

void publish_copy(Worker &w, Entry &e, const Place &out, const char *name, Verdict verdict)
{
	int owner_error = w.copy.owner_error;
	switch (platform::publish_temporary_at(w.copy, out.folder, name)) {
	case platform::PublishStatus::published:
		note_owner_error(*w.run, owner_error);
		e.verdict = verdict;
		return;
	case platform::PublishStatus::exists:
		platform::discard_temporary(w.copy);
		already_in_dest(*w.run, e);
		return;
	case platform::PublishStatus::temporary_left:
		// The copy is published, its hidden temporary not removed.
		fail(e, Cause::cannot_write, errno, beside(out, platform::hidden_path(w.copy)));
		return;
	case platform::PublishStatus::failed: {
		int error = errno;
		platform::discard_temporary(w.copy);
		fail(e, Cause::cannot_write, error, beside(out, name));
		return;
	}
	}
}

namespace {

// The entry's DEST folder open in out.folder: DEST itself, the worker's
// folder from its last message, or that mirror opened anew, the one before
// closed. False, errno set, when it cannot be opened.
bool find_place(Worker &w, const Entry &e, Place &out)
{
	Run &run = *w.run;
	out.name = last_name(e.name);
	out.path = joined(run.dest, e.name);
	if (e.folder == 0) {
		out.folder = run.dest_fd;
		return true;
	}
	if (w.folder_fd < 0 || w.folder != e.folder) {
		if (w.folder_fd >= 0)
			(void)close(w.folder_fd);
		// 1 of the worker's descriptors; 2 while open_mirror walks down.
		w.folder_fd = open_mirror(run, e.folder);
		w.folder = e.folder;
		if (w.folder_fd < 0)
			return false;
	}
	out.folder = w.folder_fd;
	return true;
}

// With --skip-existing, a message whose name its DEST folder has is left
// alone before it is opened: a resumed run passes over what an
// interrupted one finished at the cost of a look. A folder this run made
// was empty.
bool left_alone(const Run &run, Entry &e, const Place &out)
{
	if (!run.skip_existing || run.listing.folders[e.folder].made ||
		!platform::entry_exists_at(out.folder, out.name))
		return false;
	already_in_dest(run, e);
	return true;
}

// The message at in, opened as listed: no link followed, a FIFO put in its
// place meanwhile not waited on; the same file, or it is not the one that
// was listed. 1 of the worker's descriptors (see worker_descriptors); -1,
// the entry failed, where it cannot be.
int open_listed(const std::string &in, Entry &e, struct stat &st)
{
	int fd = open(in.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0) {
		int error = errno;
		if (error == ENOENT)
			fail(e, Cause::vanished, error);
		else if (error == ELOOP)
			fail(e, Cause::not_regular_file, error);
		else
			fail(e, Cause::cannot_read, error);
		return -1;
	}
	if (fstat(fd, &st) != 0) {
		int error = errno;
		(void)close(fd);
		fail(e, Cause::cannot_read, error);
		return -1;
	}
	if (!S_ISREG(st.st_mode) || st.st_dev != e.dev || st.st_ino != e.ino) {
		(void)close(fd);
		fail(e, S_ISREG(st.st_mode) ? Cause::vanished : Cause::not_regular_file, 0);
		return -1;
	}
	return fd;
}

// A message of a Maildir whose name states its sizes: its DEST name can
// state them only once it is written, so it is converted into a temporary
// of the worker's own in its DEST folder, which is then published under
// the name with the sizes written (CR LF throughout: W is S). With nothing
// to join it is copied unchanged, under its own name.
void convert_sized(Worker &w, Entry &e, run::Request &request, const Place &out, const std::string &in)
{
	platform::OpenStatus status;
	// The temporary (2) and the duplicate the conversion writes through
	// (1), where the copy's duplicate of the message would be.
	platform::Handle into =
		platform::create_temporary_at(w.copy, out.folder, out.name, request.input, request.publish, status);
	if (into == platform::no_handle) {
		int error = errno;
		(void)platform::close(request.input);
		fail(e, Cause::cannot_write, error, out.path);
		return;
	}
	request.output_into = into;
	run::Result result = run::convert(*w.conversion, request);
	bool closed = platform::close(into);
	int error = errno;
	if (result.outcome == run::Outcome::converted && closed) {
		std::string name = with_sizes(out.name, result.written, result.written);
		publish_copy(w, e, out, name.c_str(), Verdict::converted);
		return;
	}
	platform::discard_temporary(w.copy);
	if (result.outcome == run::Outcome::converted) {
		fail(e, Cause::cannot_write, error, out.path);
		return;
	}
	if (result.outcome != run::Outcome::nothing_to_join) {
		e.verdict = Verdict::failed;
		e.reason = reason_of(result);
		return;
	}
	struct stat st;
	int fd = open_listed(in, e, st);
	if (fd < 0)
		return;
	copy_unchanged(w, e, fd, out, request.publish);
	(void)close(fd);
}

} // namespace

// What the DEST file of the message st describes gets besides its bytes.
platform::PublishOptions publish_options(const Run &run, const struct stat &st)
{
	platform::PublishOptions options;
	options.set_mode = true;
	options.mode = st.st_mode & 0666 & ~run.umask;
	options.set_times = true;
	options.access = file_time(st.st_atim);
	options.modify = file_time(st.st_mtim);
	// Many messages published side by side into one folder wait on its
	// lock for every entry made or removed there: an unnamed temporary
	// makes one, where the hidden one makes three.
	options.unnamed = true;
	options.set_owner = run.owners;
	options.owner = st.st_uid;
	options.group = st.st_gid;
	return options;
}

namespace {

// The request that converts the message open on fd, read at in, into its
// place; the conversion closes fd.
run::Request conversion_request(const Worker &w, const Entry &e, const std::string &in, int fd, const Place &out,
	const platform::PublishOptions &options)
{
	const Run &run = *w.run;
	run::Request request;
	request.input_name = in.c_str();
	request.input = fd;
	request.output_path = out.path.c_str();
	request.output_folder = out.folder;
	request.output_name = out.name;
	request.publish = options;
	request.output_surely_new = run.listing.folders[e.folder].made;
	// No work file: nobody would read it. One only where the stage beside
	// cannot start, and then with no name where TMPDIR makes such files.
	request.fallback_folder = run.tmpdir.c_str();
	if (!w.work_path.empty())
		request.fallback_path = w.work_path.c_str();
	request.threads = w.threads;
	return request;
}

} // namespace

void take(Worker &w, Entry &e)
{
	Run &run = *w.run;
	// A uidlist waits for the end, when every message of its Maildir is done.
	if (e.kind == Kind::uidlist)
		return;
	if (e.kind != Kind::message) {
		e.verdict = Verdict::skipped;
		return;
	}
	if (is_mail_index(run, e)) {
		e.verdict = Verdict::skipped;
		e.reason = Reason{Cause::mail_index, {}, 0};
		return;
	}
	std::string in = joined(run.src, e.name);
	Place out;
	if (!find_place(w, e, out)) {
		fail(e, Cause::cannot_make_folder, errno);
		return;
	}
	if (known_in_dest(run, e) || left_alone(run, e, out))
		return;
	struct stat st;
	int fd = open_listed(in, e, st);
	if (fd < 0)
		return;
	if (may_be_mbox(run, e) && took_as_mbox(w, e, fd, st, out, publish_options(run, st))) {
		(void)close(fd);
		return;
	}
	// The conversion closes what it is given; the copy reads a duplicate,
	// 1 more of the worker's descriptors. A message converted into the
	// worker's own temporary opens itself again instead, where it is to
	// be copied: that temporary takes the descriptor.
	bool sized = e.maildir_message && states_sizes(out.name);
	int copy = sized ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
	if (!sized && copy < 0) {
		int error = errno;
		(void)close(fd);
		fail(e, Cause::cannot_read, error);
		return;
	}
	platform::PublishOptions options = publish_options(run, st);

	run::Request request = conversion_request(w, e, in, fd, out, options);
	if (sized) {
		convert_sized(w, e, request, out, in);
		return;
	}
	// No console: what the conversion came to is its result alone.
	// The conversion's own: the output's temporary (2) and a work file
	// taken after all with its duplicate (2), beside the message (its
	// descriptor handed over), its duplicate and the folder.
	run::Result result = run::convert(*w.conversion, request);
	switch (result.outcome) {
	case run::Outcome::converted:
		note_owner_error(run, w.conversion->temporary.owner_error);
		e.verdict = Verdict::converted;
		break;

	case run::Outcome::nothing_to_join:
		copy_unchanged(w, e, copy, out, options);
		break;
	case run::Outcome::output_exists:
		// Seen before the join, or taken meanwhile, as publishing found it.
		already_in_dest(run, e);
		break;
	default:
		e.verdict = Verdict::failed;
		e.reason = reason_of(result);
		if (result.outcome == run::Outcome::temporary_left)
			e.reason.path = beside(out, result.failed_path);
		break;
	}
	(void)close(copy);
}

} // namespace tavlo::folder
