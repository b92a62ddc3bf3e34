// A worker's mbox: its messages converted one after the other, each as a
// file holding it alone would be, into the mbox's one temporary in DEST,
// which takes the name once every message is in; or, where none had
// anything to join, the file copied unchanged as any other is. And the
// mail reader's index beside an mbox, which no converted one keeps true.
#include "folder/folder.h"
#include "folder/mbox.h"

#include <cerrno>
#include <fcntl.h>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

namespace tavlo::folder {

namespace {

static_assert(copy_buffer_size / 2 >= line_head_size, "the window holds a line's head");

// The end of a message whose quoting or conversion failed: the entry failed,
// naming the message by its number.
void fail_message(Entry &e, Cause cause, int error, std::string path, std::uint64_t number)
{
	e.verdict = Verdict::failed;
	e.reason = Reason{cause, std::move(path), error, number};
}

std::ptrdiff_t read_file(void *source, std::uint64_t offset, char *buf, std::size_t n)
{
	return platform::read_at(*static_cast<const int *>(source), offset, buf, n);
}

// What one mbox's conversion holds, message after message.
struct MboxWork {
	Worker &w;
	Entry &e;
	const Place &out;
	int fd;                   // the mbox, read at offsets; its own position left alone
	platform::Handle into;    // the temporary, written at its offset
	std::uint64_t at = 0;     // that offset, the end of what is written
	std::uint64_t number = 0; // the message being written, from 1
	std::uint64_t converted = 0;
	std::span<char> window;  // the splitter's half of the worker's buffer
	std::span<char> copying; // the other half
	std::string input_name;
};

void write_failed(MboxWork &m, int error) { fail_message(m.e, Cause::cannot_write, error, m.out.path, m.number); }

// Bytes of the mbox from begin to end, as they stand, into the temporary.
bool copy_range(MboxWork &m, std::uint64_t begin, std::uint64_t end)
{
	while (begin < end) {
		auto want = static_cast<std::size_t>(std::min<std::uint64_t>(m.copying.size(), end - begin));
		std::ptrdiff_t got = platform::read_at(m.fd, begin, m.copying.data(), want);
		if (got <= 0) {
			fail_message(m.e, Cause::cannot_read, got < 0 ? errno : 0, {}, m.number);
			return false;
		}
		if (!platform::write_all(m.into, m.copying.data(), static_cast<std::size_t>(got))) {
			write_failed(m, errno);
			return false;
		}
		begin += static_cast<std::uint64_t>(got);
		m.at += static_cast<std::uint64_t>(got);
	}
	return true;
}

bool write_bytes(MboxWork &m, std::string_view bytes)
{
	if (!platform::write_all(m.into, bytes.data(), bytes.size())) {
		write_failed(m, errno);
		return false;
	}
	m.at += bytes.size();
	return true;
}

// Moves the bytes of the temporary from begin to end by delta (either
// way), read back through back, copying half of the buffer at a time: from
// the end down where they move up, from the start up where they move down,
// so that no byte is written over before it is read.
bool move_within(MboxWork &m, int back, std::uint64_t begin, std::uint64_t end, std::int64_t delta)
{
	std::uint64_t left = end - begin;
	while (left > 0) {
		auto n = static_cast<std::size_t>(std::min<std::uint64_t>(m.copying.size(), left));
		std::uint64_t from = delta > 0 ? begin + left - n : end - left;
		if (platform::read_at(back, from, m.copying.data(), n) != static_cast<std::ptrdiff_t>(n))
			return false;
		auto to = static_cast<off_t>(static_cast<std::int64_t>(from) + delta);
		if (pwrite(static_cast<int>(m.into), m.copying.data(), n, to) != static_cast<ssize_t>(n))
			return false;
		left -= n;
	}
	return true;
}

// The temporary opened again, for reading, as the same file.
int read_back(const MboxWork &m)
{
	const platform::Temporary &t = m.w.copy;
	int back = t.unnamed >= 0 ? open(t.path.c_str(), O_RDONLY | O_CLOEXEC)
				  : openat(m.out.folder, t.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
	if (back < 0)
		return -1;
	struct stat a, b;
	if (fstat(back, &a) != 0 || fstat(static_cast<int>(m.into), &b) != 0 || a.st_dev != b.st_dev ||
		a.st_ino != b.st_ino) {
		int error = errno;
		(void)close(back);
		errno = error != 0 ? error : ENOENT;
		return -1;
	}
	return back;
}

// Where the value of a Content-Length line lies within it, its blanks left
// around it; false for a line not held whole.
bool value_span(std::string_view line, std::size_t &first, std::size_t &last)
{
	if (!line.ends_with('\n'))
		return false;
	first = line.find(':') + 1;
	while (first < line.size() && (line[first] == ' ' || line[first] == '\t'))
		++first;
	last = line.size();
	while (last > first &&
		(line[last - 1] == '\n' || line[last - 1] == '\r' || line[last - 1] == ' ' || line[last - 1] == '\t'))
		--last;
	return true;
}

// The converted message from begin to the end of the temporary: its one
// Content-Length field, on one line, set to the length of its body as
// written, the body moved by the difference in the value's length.
bool set_length(MboxWork &m, std::uint64_t begin)
{
	int back = read_back(m);
	if (back < 0) {
		write_failed(m, errno);
		return false;
	}
	LineReader r;
	start_reading(r, MboxReader{read_file, &back, m.at}, m.copying);
	LengthFields f;
	ReadStatus st = read_length_fields(r, begin, f);
	std::size_t first = 0;
	std::size_t last = 0;
	std::string_view line(f.field_head, f.field_head_size);
	bool ok = st == ReadStatus::line;
	if (ok && f.count == 1 && !f.folded && f.body != 0 && value_span(line, first, last)) {
		// A value with no blank after the colon, written as one.
		std::string value = first == last && line[first - 1] == ':' ? " " : "";
		value += std::to_string(m.at - f.body);
		auto delta = static_cast<std::int64_t>(value.size()) - static_cast<std::int64_t>(last - first);
		std::uint64_t tail = f.field + last;
		ok = (delta == 0 || move_within(m, back, tail, m.at, delta)) &&
			(delta >= 0 || platform::cut(m.into, m.at - static_cast<std::uint64_t>(-delta))) &&
			pwrite(static_cast<int>(m.into), value.data(), value.size(),
				static_cast<off_t>(f.field + first)) == static_cast<ssize_t>(value.size());
		m.at = static_cast<std::uint64_t>(static_cast<std::int64_t>(m.at) + delta);
		ok = ok && platform::seek(m.into, m.at);
	}
	int error = errno;
	(void)close(back);
	if (!ok)
		write_failed(m, error);
	return ok;
}

// One message into the temporary at its offset: converted, or where it
// has nothing to join, as it stands.
bool convert_message(MboxWork &m, const MboxMessage &msg)
{
	Run &run = *m.w.run;
	// The conversion closes what it reads: a duplicate for each message.
	int input = fcntl(m.fd, F_DUPFD_CLOEXEC, 0);
	if (input < 0) {
		fail_message(m.e, Cause::cannot_read, errno, {}, m.number);
		return false;
	}
	run::Request request;
	request.input_name = m.input_name.c_str();
	request.input = input;
	request.input_range = run::Range{msg.begin, static_cast<std::int64_t>(msg.end - msg.begin)};
	// A message ended by its Content-Length has its `From ` lines as they are.
	request.unquote_from = !msg.by_length;
	request.quote_from = !msg.by_length;
	request.output_path = m.out.path.c_str();
	request.output_folder = m.out.folder;
	request.output_name = m.out.name;
	request.output_into = m.into;
	request.fallback_folder = run.tmpdir.c_str();
	if (!m.w.work_path.empty())
		request.fallback_path = m.w.work_path.c_str();
	request.threads = m.w.threads;
	std::uint64_t begin = m.at;
	run::Result result = run::convert(*m.w.conversion, request);
	if (result.outcome == run::Outcome::converted) {
		++m.converted;
		// Where the output ended: the conversion wrote through a duplicate
		// that shares the offset.
		std::int64_t end = platform::position(m.into);
		if (end < 0) {
			write_failed(m, errno);
			return false;
		}
		m.at = static_cast<std::uint64_t>(end);
		return !msg.length_field || set_length(m, begin);
	}
	// Whatever it wrote is cut away.
	if (!platform::cut(m.into, begin) || !platform::seek(m.into, begin)) {
		write_failed(m, errno);
		return false;
	}
	if (result.outcome == run::Outcome::nothing_to_join)
		return copy_range(m, msg.begin, msg.end);
	Reason r = reason_of(result);
	fail_message(m.e, r.cause, r.error, r.path, m.number);
	return false;
}

// Every message in turn: its separator line as it stands, the message,
// and one empty line with the separator line's own line end.
bool convert_messages(MboxWork &m, std::uint64_t size)
{
	MboxSplitter s;
	start_split(s, MboxReader{read_file, &m.fd, size}, m.window);
	MboxMessage msg;
	for (;;) {
		++m.number;
		ReadStatus st = next_message(s, msg);
		if (st == ReadStatus::end)
			return true;
		if (st != ReadStatus::line) {
			fail_message(
				m.e, Cause::cannot_read, st == ReadStatus::failed ? s.lines.error : 0, {}, m.number);
			return false;
		}
		if (!copy_range(m, msg.separator, msg.begin) || !convert_message(m, msg) ||
			!write_bytes(m, msg.crlf ? "\r\n" : "\n"))
			return false;
	}
}

} // namespace

bool may_be_mbox(const Run &run, const Entry &e)
{
	// A Maildir's cur/ and new/ hold messages, its tmp/ deliveries.
	return !e.maildir_message && run.listing.folders[e.folder].part != MaildirPart::tmp;
}

bool is_mail_index(const Run &run, const Entry &e)
{
	constexpr std::string_view index_suffix = ".msf";
	std::string_view name(e.name);
	if (!name.ends_with(index_suffix) || name.size() == index_suffix.size() ||
		name[name.size() - index_suffix.size() - 1] == '/')
		return false;
	// NAME lies in the folder NAME.msf lies in, and may be an mbox where it does.
	if (!may_be_mbox(run, e))
		return false;
	std::string mbox = joined(run.src, std::string(name.substr(0, name.size() - index_suffix.size())));
	int fd = open(mbox.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return false;
	struct stat st;
	char head[mbox_head_size];
	std::ptrdiff_t got =
		fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? platform::read_at(fd, 0, head, sizeof head) : -1;
	(void)close(fd);
	return got > 0 && looks_like_mbox(std::string_view(head, static_cast<std::size_t>(got)));
}

bool took_as_mbox(
	Worker &w, Entry &e, int fd, const struct stat &st, const Place &out, const platform::PublishOptions &options)
{
	if (st.st_size <= 0)
		return false;
	if (w.buffer.empty())
		w.buffer.resize(copy_buffer_size);
	std::span<char> buffer(w.buffer);
	std::ptrdiff_t got = platform::read_at(fd, 0, buffer.data(), std::min(mbox_head_size, buffer.size()));
	if (got < 0) {
		fail_message(e, Cause::cannot_read, errno, {}, 0);
		return true;
	}
	if (!looks_like_mbox(std::string_view(buffer.data(), static_cast<std::size_t>(got))))
		return false;
	Run &run = *w.run;
	// The conversions look for no name: looked for here, once, where DEST
	// was there before the run.
	if (!run.listing.folders[e.folder].made && platform::entry_exists_at(out.folder, out.name)) {
		already_in_dest(run, e);
		return true;
	}
	platform::OpenStatus status;
	// 2 of the worker's descriptors with no name, 1 with a hidden one.
	platform::Handle into = platform::create_temporary_at(w.copy, out.folder, out.name, fd, options, status);
	if (into == platform::no_handle) {
		fail_message(e, Cause::cannot_write, errno, out.path, 0);
		return true;
	}
	MboxWork m{w, e, out, fd, into, 0, 0, 0, buffer.first(buffer.size() / 2), buffer.subspan(buffer.size() / 2),
		joined(run.src, e.name)};
	bool ok = convert_messages(m, static_cast<std::uint64_t>(st.st_size));
	if (!platform::close(into) && ok) {
		m.number = 0;
		write_failed(m, errno);
		ok = false;
	}
	if (!ok || m.converted == 0) {
		platform::discard_temporary(w.copy);
		if (ok)
			copy_unchanged(w, e, fd, out, options);
		return true;
	}
	publish_copy(w, e, out, out.name, Verdict::converted);
	return true;
}

} // namespace tavlo::folder
