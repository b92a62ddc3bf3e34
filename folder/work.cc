// The workers: each takes the next entry of the listing until none is
// left, and converts it with its own conversion and work file, or copies
// it unchanged where there is nothing to join. What an entry came to is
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
}

void start_console(Worker &w)
{
	w.console_text.clear();
	textio::attach(*w.console, &w.console_text);
}

// The console's last line, without its CR LF, as the entry's reason; the
// path it starts with, the failure's own (none for the usage line), is
// kept as it is.
void fail_with_console(Worker &w, Entry &e, const char *path)
{
	(void)textio::close(*w.console);
	std::string_view text = w.console_text;
	while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
		text.remove_suffix(1);
	std::size_t start = text.rfind('\n');
	std::string_view line = start == std::string_view::npos ? text : text.substr(start + 1);
	e.verdict = Verdict::failed;
	e.reason.line.assign(line);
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
	fail_with_console(w, e, out.c_str());
}

// Copies the message open on fd, from its start, to out as a conversion
// publishes its output: a temporary beside it that takes the name once
// complete, never over an existing one. The conversion that found nothing
// to join has just looked for out.
void copy_unchanged(Worker &w, Entry &e, int fd, const std::string &out, const platform::PublishOptions &options)
{
	platform::OpenStatus status;
	platform::Handle h = platform::create_temporary(w.copy, out.c_str(), fd, options, status);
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
	switch (platform::publish_temporary(w.copy, out.c_str())) {
	case platform::PublishStatus::published:
		e.verdict = Verdict::copied;
		return;
	case platform::PublishStatus::exists:
		platform::discard_temporary(w.copy);
		already_exists(w, e, out);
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

std::int64_t nanoseconds(const timespec &t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

void take(Worker &w, Entry &e)
{
	Run &run = *w.run;
	if (e.kind != Kind::message) {
		e.verdict = Verdict::skipped;
		return;
	}
	std::string in = joined(run.src, e.name);
	std::string out = joined(run.dest, e.name);
	// Opened as listed: no link followed, a FIFO put in its place meanwhile
	// not waited on; the same file, or it is not the one that was listed.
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
	// The conversion closes what it is given; the copy reads a duplicate.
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
	options.access_ns = nanoseconds(st.st_atim);
	options.modify_ns = nanoseconds(st.st_mtim);
	// Many messages published side by side into one folder wait on its
	// lock for every entry made or removed there: an unnamed temporary
	// makes one, where the hidden one makes three.
	options.unnamed = true;

	run::Request request;
	request.input_name = in.c_str();
	request.input = fd;
	request.output_path = out.c_str();
	request.publish = options;
	request.output_surely_new = e.dest_made;
	request.work_path = w.work_path.c_str();
	request.console = w.console.get();
	start_console(w);
	run::Result result = run::convert(*w.conversion, request);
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
		// The tool shows only its usage line here: the system says why.
		if (result.error != 0) {
			fail(e, result.error);
			break;
		}
		fail_with_console(w, e, nullptr);
		break;
	default:
		// The path each failing outcome's line names.
		fail_with_console(w, e, result.failed_path);
		break;
	}
	(void)close(copy);
}

} // namespace

void work(Worker &w)
{
	Run &run = *w.run;
	if (!w.conversion) {
		w.conversion = run::new_conversion();
		w.console = std::make_unique_for_overwrite<textio::OutStream>();
	}
	while (!run.stopping.load(std::memory_order_acquire)) {
		std::size_t i = run.next.fetch_add(1);
		if (i >= run.entries.size())
			break;
		Entry &e = run.entries[i];
		if (e.verdict == Verdict::pending)
			take(w, e);
		run.done.fetch_add(1, std::memory_order_release);
	}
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
