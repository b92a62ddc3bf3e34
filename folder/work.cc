// The workers: each takes the next entry of the listing until none is
// left, and converts it with its own conversion, with no work file, or
// copies it unchanged where there is nothing to join. What an entry came to is
// written to the entry alone, by the one worker that took it.
#include "folder/folder.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "run/messages.h"

namespace tavlo::folder {

namespace {

// Big enough that a copy costs few calls, small beside a conversion.
constexpr std::size_t copy_buffer_size = std::size_t{128} * 1024;

void fail(Entry &e, int error, const char *text = nullptr)
{
	e.verdict = Verdict::failed;
	e.reason.error = error;
	e.reason.text = text;
	e.reason.cause = error;
}

// A work file refused for what it is, as the summary says it.
const char *refusal_text(platform::WorkStatus status)
{
	switch (status) {
	case platform::WorkStatus::not_plain_file:
		return "work file refused: not a plain file";
	case platform::WorkStatus::other_links:
		return "work file refused: other links";
	case platform::WorkStatus::other_owner:
		return "work file refused: another owner";
	case platform::WorkStatus::ok:
	case platform::WorkStatus::failed:
		break;
	}
	return nullptr;
}

void start_console(Worker &w)
{
	w.console_text.clear();
	textio::attach(*w.console, &w.console_text);
}

// The console's last line, without its CR LF, as the entry's reason; the
// path it starts with, the failure's own, is kept as it is. The error
// behind it is kept too, unshown.
void fail_with_console(Worker &w, Entry &e, const char *path, int error)
{
	(void)textio::close(*w.console);
	std::string_view text = w.console_text;
	while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
		text.remove_suffix(1);
	std::size_t start = text.rfind('\n');
	std::string_view line = start == std::string_view::npos ? text : text.substr(start + 1);
	e.verdict = Verdict::failed;
	e.reason.line.assign(line);
	e.reason.cause = error;
	if (path == nullptr)
		return;
	// As print showed it: control bytes as "?".
	std::string shown = shown_name(path);
	if (line.starts_with(shown))
		e.reason.raw_len = shown.size();
}

void already_exists(Worker &w, Entry &e, const std::string &out)
{
	start_console(w);
	textio::print(*w.console, run::messages::already_exists, {std::string_view(out)});
	fail_with_console(w, e, out.c_str(), 0);
}

// Where a message goes: its DEST folder, open, and its name there.
struct Place {
	int folder = -1;
	const char *name = nullptr;
	std::string path; // as the messages name it
};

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
		fail(e, errno);
		return;
	}
	if (w.buffer.empty())
		w.buffer.resize(copy_buffer_size);
	// From the start: the conversion read the file through this same open
	// file description.
	int error = platform::rewind(fd) ? 0 : errno;
	while (error == 0) {
		std::ptrdiff_t got = platform::read(fd, w.buffer.data(), w.buffer.size());
		if (got < 0)
			error = errno;
		if (got <= 0)
			break;
		if (!platform::write_all(h, w.buffer.data(), static_cast<std::size_t>(got)))
			error = errno;
	}
	if (!platform::close(h) && error == 0)
		error = errno;
	if (error != 0) {
		platform::discard_temporary(w.copy);
		fail(e, error);
		return;
	}
	switch (platform::publish_temporary_at(w.copy, out.folder, out.name)) {
	case platform::PublishStatus::published:
		e.verdict = Verdict::copied;
		return;
	case platform::PublishStatus::exists:
		platform::discard_temporary(w.copy);
		already_exists(w, e, out.path);
		return;
	case platform::PublishStatus::temporary_left:
		// The copy is published, its hidden temporary not removed.
		fail(e, errno);
		return;
	case platform::PublishStatus::failed:
		error = errno;
		platform::discard_temporary(w.copy);
		fail(e, error);
		return;
	}
}

platform::FileTime file_time(const timespec &t)
{
	return {std::int64_t{t.tv_sec}, static_cast<std::uint32_t>(t.tv_nsec)};
}

// The entry's DEST folder open in out.folder: DEST itself, the worker's
// folder from its last message, or that mirror opened anew, the one before
// closed. False, errno set, when it cannot be opened.
bool find_place(Worker &w, const Entry &e, Place &out)
{
	Run &run = *w.run;
	std::size_t slash = e.name.rfind('/');
	out.name = e.name.c_str() + (slash == std::string::npos ? 0 : slash + 1);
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

void take(Worker &w, Entry &e)
{
	Run &run = *w.run;
	if (e.kind != Kind::message) {
		e.verdict = Verdict::skipped;
		return;
	}
	std::string in = joined(run.src, e.name);
	Place out;
	if (!find_place(w, e, out)) {
		fail(e, errno);
		return;
	}
	// Opened as listed: no link followed, a FIFO put in its place meanwhile
	// not waited on; the same file, or it is not the one that was listed.
	// 1 of the worker's descriptors (see worker_descriptors).
	int fd = open(in.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0) {
		int error = errno;
		if (error == ENOENT)
			fail(e, error, "vanished");
		else if (error == ELOOP)
			fail(e, error, "not a regular file");
		else
			fail(e, error);
		return;
	}
	struct stat st;
	if (fstat(fd, &st) != 0) {
		int error = errno;
		(void)close(fd);
		fail(e, error);
		return;
	}
	if (!S_ISREG(st.st_mode) || st.st_dev != e.dev || st.st_ino != e.ino) {
		(void)close(fd);
		fail(e, 0, S_ISREG(st.st_mode) ? "vanished" : "not a regular file");
		return;
	}
	// The conversion closes what it is given; the copy reads a duplicate,
	// 1 more of the worker's descriptors.
	int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
	if (copy < 0) {
		int error = errno;
		(void)close(fd);
		fail(e, error);
		return;
	}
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
	request.console = w.console.get();
	start_console(w);
	// The conversion's own: the output's temporary (2) and a work file
	// taken after all with its duplicate (2), beside the message (its
	// descriptor handed over), its duplicate and the folder.
	run::Result result = run::convert(*w.conversion, request);
	const char *refused = refusal_text(result.work_status);
	switch (result.outcome) {
	case run::Outcome::converted:
		e.verdict = Verdict::converted;
		break;
	case run::Outcome::nothing_to_join:
		copy_unchanged(w, e, copy, out, options);
		break;
	case run::Outcome::temporary_left:
		// Published, its hidden temporary left beside it: the system says
		// why that could not be removed.
		fail(e, result.error);
		break;
	case run::Outcome::usage:
		// The tool shows only its usage line here, never a reason: the
		// refusal or the system says why.
		if (refused != nullptr)
			fail(e, 0, refused);
		else
			fail(e, result.error, result.error != 0 ? nullptr : "cannot be converted");
		break;
	default:
		// The path each failing outcome's line names.
		if (refused != nullptr)
			fail(e, 0, refused);
		else
			fail_with_console(w, e, result.failed_path, result.error);
		break;
	}
	(void)close(copy);
}

// The worker's conversion and console, made on its first entry.
void prepare(Worker &w)
{
	if (!w.conversion) {
		w.conversion = run::new_conversion();
		w.console = std::make_unique_for_overwrite<textio::OutStream>();
	}
}

void leave_folder(Worker &w)
{
	if (w.folder_fd >= 0)
		(void)close(w.folder_fd);
	w.folder_fd = -1;
}

} // namespace

void work(Worker &w)
{
	Run &run = *w.run;
	prepare(w);
	while (!run.stopping.load(std::memory_order_acquire)) {
		std::size_t i = run.next.fetch_add(1);
		if (i >= run.listing.entries.size())
			break;
		Entry &e = run.listing.entries[i];
		if (e.verdict == Verdict::pending)
			take(w, e);
		run.done.fetch_add(1, std::memory_order_release);
	}
	leave_folder(w);
}

void take_again(Worker &w)
{
	Run &run = *w.run;
	prepare(w);
	for (Entry &e : run.listing.entries) {
		if (run.stopping.load(std::memory_order_acquire))
			break;
		bool short_of_descriptors = e.reason.cause == EMFILE || e.reason.cause == ENFILE;
		if (e.kind != Kind::message || e.verdict != Verdict::failed || !short_of_descriptors)
			continue;
		e.verdict = Verdict::pending;
		e.reason = Reason{};
		take(w, e);
	}
	leave_folder(w);
}

void worker_thread(void *worker)
{
	Worker &w = *static_cast<Worker *>(worker);
	work(w);
	std::lock_guard<std::mutex> hold(w.run->finished_lock);
	++w.run->finished;
	w.run->finished_changed.notify_all();
}

} // namespace tavlo::folder
