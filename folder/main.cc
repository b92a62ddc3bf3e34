// tavlo-folder [-nrv] [-j N] [--] SRC_DIR DEST_DIR: the command line, the
// refusals, the private folder, the threads, the dry run, --finish, and
// the one way out.
#include "folder/folder.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "folder/shard.h"

namespace tavlo::folder {

namespace {

enum class Status { ok = 0, failed = 1, usage = 2 };

constexpr std::string_view usage_line =
	"usage: tavlo-folder [-nrv] [-j N] [--skip-existing] [--shard K/N] [--] SRC_DIR DEST_DIR\n"
	"       tavlo-folder [-r] --finish [--] SRC_DIR DEST_DIR\n";
// After the usage line for -h, one line per option.
constexpr std::string_view option_lines =
	"  -j, --jobs=N         run N workers, from 1 to 256 (default: one per processor)\n"
	"  -r, --recursive      take the whole tree below SRC_DIR\n"
	"  -n, --dry-run        list what would be done; make and write nothing\n"
	"      --skip-existing  leave each entry whose name is in DEST_DIR alone\n"
	"      --shard=K/N      take share K of N (0 <= K < N <= 65536), one task of many\n"
	"      --finish         after the tasks: finish DEST_DIR's folders, name what is missing\n"
	"  -v, --verbose        name each entry converted, copied or skipped\n"
	"  -h, --help           show this help and exit\n"
	"      --version        show the version and exit\n";
constexpr std::string_view version_line = "tavlo-folder " TAVLO_VERSION "\n";
constexpr const char *inside_refusal = "with -r, neither folder may lie inside the other";

[[nodiscard]] Status usage(std::string_view why)
{
	std::string text = "tavlo-folder: " + std::string(why) + "\n" + std::string(usage_line);
	(void)platform::write_all(STDERR_FILENO, text.data(), text.size());
	return Status::usage;
}

// Whole numbers from 1 to max_workers, digits only.
[[nodiscard]] bool parse_jobs(const char *text, int &jobs)
{
	if (*text == '\0')
		return false;
	long n = 0;
	for (const char *p = text; *p != '\0'; ++p) {
		if (*p < '0' || *p > '9')
			return false;
		n = n * 10 + (*p - '0');
		if (n > max_workers)
			return false;
	}
	if (n < 1)
		return false;
	jobs = static_cast<int>(n);
	return true;
}

// --shard's value into run.shard; false, the complaint in why, for a
// value it refuses.
[[nodiscard]] bool take_shard(Run &run, const char *text, std::string &why)
{
	if (*text == '\0') {
		why = "option --shard needs a value";
		return false;
	}
	if (!parse_shard(text, run.shard)) {
		why = "K/N must be whole numbers, K below N, N from 1 to 65536";
		return false;
	}
	return true;
}

// What the command line asks for.
enum class Asked { run, help, version, refused };

// getopt_long's values for the options that have no short form.
constexpr int version_option = 0x100;
constexpr int skip_existing_option = 0x101;
constexpr int shard_option = 0x102;
constexpr int finish_option = 0x103;

constexpr std::array<option, 10> long_options{{
	{"dry-run", no_argument, nullptr, 'n'},
	{"finish", no_argument, nullptr, finish_option},
	{"help", no_argument, nullptr, 'h'},
	{"jobs", required_argument, nullptr, 'j'},
	{"recursive", no_argument, nullptr, 'r'},
	{"shard", required_argument, nullptr, shard_option},
	{"skip-existing", no_argument, nullptr, skip_existing_option},
	{"verbose", no_argument, nullptr, 'v'},
	{"version", no_argument, nullptr, version_option},
	{nullptr, 0, nullptr, 0},
}};

// The long name of the option getopt_long returns as val; none for a
// letter that has no option.
const char *long_name(int val)
{
	for (const option &o : long_options) {
		if (o.name != nullptr && o.val == val)
			return o.name;
	}
	return nullptr;
}

// Why getopt_long returned '?' for the argument arg, with optopt as it
// left it: a long option given a value it does not take, an unknown
// letter, or a long option it does not know, or cannot tell from another
// by the letters given (the option named as given, without its value).
std::string refused_option(const char *arg, int letter)
{
	if (letter != 0 && long_name(letter) != nullptr)
		return std::string("option --") + long_name(letter) + " takes no value";
	if (letter != 0)
		return textio::shown_name(std::string("unknown option -") + static_cast<char>(letter));
	std::string_view given = arg;
	given = given.substr(0, given.find('='));
	int matches = 0;
	for (const option &o : long_options)
		matches += o.name != nullptr && std::string_view(o.name).starts_with(given.substr(2)) ? 1 : 0;
	if (matches > 1 && given.size() > 2)
		return "option " + textio::shown_name(given) + " is ambiguous";
	return "unknown option " + textio::shown_name(given);
}

// The options and the two folders, as getopt_long takes them in POSIX
// order: the options end at the first operand, or at "--". A usage
// complaint in why when wrong; -h and --version end the options at once.
[[nodiscard]] Asked parse_arguments(Run &run, int argc, char **argv, std::string &why)
{
	opterr = 0;
	for (;;) {
		// NOLINTNEXTLINE(concurrency-mt-unsafe): one thread so far, its state main's alone
		int c = getopt_long(argc, argv, "+:hj:nrv", long_options.data(), nullptr);
		if (c == -1)
			break;
		switch (c) {
		case 'h':
			return Asked::help;
		case version_option:
			return Asked::version;
		case 'n':
			run.dry_run = true;
			break;
		case skip_existing_option:
			run.skip_existing = true;
			break;
		case finish_option:
			run.finish = true;
			break;
		case shard_option:
			if (!take_shard(run, optarg, why))
				return Asked::refused;
			break;
		case 'r':
			run.recursive = true;
			break;
		case 'v':
			run.verbose = true;
			break;
		case 'j':
			if (*optarg == '\0') {
				why = "option --jobs needs a value";
				return Asked::refused;
			}
			if (!parse_jobs(optarg, run.jobs)) {
				why = "N must be a whole number from 1 to 256";
				return Asked::refused;
			}
			break;
		case ':':
			why = std::string("option --") + long_name(optopt) + " needs a value";
			return Asked::refused;
		default:
			// A long option's own argument is behind optind now.
			why = refused_option(argv[optind - 1], optopt);
			return Asked::refused;
		}
	}
	// --finish is no task: it converts nothing, so has no share and
	// nothing to list beforehand.
	if (run.finish && (run.shard.count != 0 || run.dry_run)) {
		why = run.dry_run ? "--finish cannot be given with -n" : "--finish cannot be given with --shard";
		return Asked::refused;
	}
	if (argc - optind != 2) {
		why = "two folders are needed";
		return Asked::refused;
	}
	run.src = argv[optind];
	run.dest = argv[optind + 1];
	// "a/" and "a" name the same folder; the root stays "/".
	for (std::string *path : {&run.src, &run.dest}) {
		while (path->size() > 1 && path->back() == '/')
			path->pop_back();
	}
	return Asked::run;
}

// The path with every link resolved, as far as it exists; the missing rest
// appended as written, "." and ".." taken lexically.
std::string canonical(const std::string &path)
{
	std::string head = path;
	std::vector<std::string> rest;
	char real[platform::path_max];
	while (realpath(head.c_str(), real) == nullptr) {
		std::size_t slash = head.rfind('/');
		if (slash == std::string::npos) {
			rest.push_back(head);
			head.assign(1, '.');
		} else {
			rest.emplace_back(head, slash + 1);
			head.resize(slash == 0 ? 1 : slash);
		}
		if (head == "." && realpath(head.c_str(), real) == nullptr)
			return path;
	}
	std::string out = real;
	for (std::size_t i = rest.size(); i-- > 0;) {
		const std::string &part = rest[i];
		if (part.empty() || part == ".")
			continue;
		if (part == "..") {
			// realpath's result is absolute: a "/" is always found.
			std::size_t up = out.rfind('/');
			out.resize(up == 0 || up == std::string::npos ? 1 : up);
			continue;
		}
		if (out != "/")
			out += '/';
		out += part;
	}
	return out;
}

// True when inner is outer or lies below it.
bool within(const std::string &outer, const std::string &inner)
{
	if (outer == "/")
		return true;
	return inner == outer || (inner.starts_with(outer) && inner[outer.size()] == '/');
}

// The system's error as the user's locale words it; main alone calls it
// while the workers run, and the signal thread never does.
std::string error_text(int error)
{
	return std::strerror(error); // NOLINT(concurrency-mt-unsafe)
}

// The refusals that need the folders: SRC must be one, DEST another, and
// with -r neither inside the other, or the tree would hold its own copy.
[[nodiscard]] bool check_folders(const Run &run, mode_t &src_mode, std::string &why)
{
	struct stat src;
	bool found = stat(run.src.c_str(), &src) == 0;
	if (!found || !S_ISDIR(src.st_mode)) {
		int error = found ? ENOTDIR : errno;
		why = textio::shown_name(run.src) + ": " + error_text(error);
		return false;
	}
	src_mode = src.st_mode;
	struct stat dest;
	if (stat(run.dest.c_str(), &dest) == 0) {
		if (!S_ISDIR(dest.st_mode)) {
			// --finish makes nothing: it only names what it cannot open.
			why = (run.finish ? "" : "cannot make ") + textio::shown_name(run.dest) + ": " +
				error_text(ENOTDIR);
			return false;
		}
		if (dest.st_dev == src.st_dev && dest.st_ino == src.st_ino) {
			why = "SRC_DIR and DEST_DIR are the same folder";
			return false;
		}
	}
	if (run.recursive) {
		std::string s = canonical(run.src);
		std::string d = canonical(run.dest);
		if (within(s, d) || within(d, s)) {
			why = inside_refusal;
			return false;
		}
	}
	return true;
}

// The processors this process may run on, as nproc counts them.
int processors()
{
	cpu_set_t set;
	if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
		return CPU_COUNT(&set);
	long online = sysconf(_SC_NPROCESSORS_ONLN);
	return online < 1 ? 1 : static_cast<int>(std::min<long>(online, max_workers));
}

// TMPDIR (default /tmp), probed with the unnamed file a message takes there
// when it cannot be written beside its join; where TMPDIR makes none, a
// private folder for named ones, 0700 as mkdtemp makes it. False, errno
// set, for a TMPDIR missing or that cannot be written.
[[nodiscard]] bool probe_tmpdir(Run &run)
{
	// One thread so far: nothing changes the environment meanwhile.
	const char *tmpdir = std::getenv("TMPDIR"); // NOLINT(concurrency-mt-unsafe)
	if (tmpdir == nullptr || *tmpdir == '\0')
		tmpdir = "/tmp";
	run.tmpdir = tmpdir;
	platform::Handle probe = platform::open_unnamed_work(tmpdir);
	if (probe != platform::no_handle) {
		(void)platform::close(probe);
		return true;
	}
	if (!platform::makes_no_unnamed_files(errno))
		return false;
	int n = std::snprintf(run.private_dir, sizeof run.private_dir, "%s/tavlo-folder.XXXXXX", tmpdir);
	// Room for "/255.tmp" after it.
	if (n < 0 || static_cast<std::size_t>(n) + 10 >= sizeof run.private_dir) {
		run.private_dir[0] = '\0';
		errno = ENAMETOOLONG;
		return false;
	}
	if (mkdtemp(run.private_dir) == nullptr) {
		run.private_dir[0] = '\0';
		return false;
	}
	return true;
}

std::string work_file(const Run &run, int k) { return std::string(run.private_dir) + "/" + std::to_string(k) + ".tmp"; }

// Waits for an ending signal on a thread of its own; then nothing more is
// handed out, every temporary in DEST goes, the private folder with it,
// and the run ends as the signal would end it. The workers are not waited
// for: none can publish or create a temporary once the table is swept.
void signal_main(void *arg)
{
	Run &run = *static_cast<Run *>(arg);
	int sig = platform::wait_stop_signal();
	run.stopping.store(true, std::memory_order_release);
	platform::sweep_temporaries();
	remove_private(run);
	platform::end_by_signal(sig);
}

// A notice on standard error; one that cannot be written makes the run's
// status 1, as a summary that cannot be written does.
void notice(Run &run, std::string_view text)
{
	if (run.errors_closed || !platform::write_all(STDERR_FILENO, text.data(), text.size()))
		run.errors_lost = true;
}

// Waits for the workers, keeping the progress line up to date on a
// terminal, at most ten times a second; returns how wide that line was.
std::size_t await_workers(Run &run, int started, bool terminal)
{
	auto start = std::chrono::steady_clock::now();
	std::size_t shown = 0;
	std::unique_lock<std::mutex> hold(run.finished_lock);
	for (;;) {
		if (!terminal) {
			run.finished_changed.wait(hold, [&run, started] { return run.finished == started; });
			return 0;
		}
		if (run.finished_changed.wait_for(
			    hold, std::chrono::milliseconds(100), [&run, started] { return run.finished == started; }))
			return shown;
		std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
		std::string line = progress_line(run.done.load(), run.listing.entries.size(), elapsed.count());
		// Padded to the widest line so far, which it must cover.
		shown = std::max(shown, line.size() - 1);
		line.resize(shown + 1, ' ');
		notice(run, line);
	}
}

// As many of `wanted` workers as fit in the descriptor limit beside what
// the main thread holds; where that is fewer, says so once.
int fit_workers(Run &run, int wanted)
{
	long limit = run.descriptor_limit;
	int fit = workers_that_fit(wanted, limit, open_descriptors(limit));
	if (fit < wanted) {
		notice(run,
			"tavlo-folder: " + std::to_string(fit) + " of " + std::to_string(wanted) +
				" workers (descriptor limit " + std::to_string(limit) + ")\n");
	}
	return fit;
}

// Starts the workers, at most one per message and as many as the
// descriptors allow, and waits for them; the main thread works alone when
// none can start. Once they have ended, what failed for want of a
// descriptor is taken again. Returns how wide the progress line was.
std::size_t run_workers(Run &run)
{
	std::size_t messages = 0;
	for (const Entry &e : run.listing.entries)
		messages += e.kind == Kind::message ? 1 : 0;
	int count = fit_workers(run,
		static_cast<int>(
			std::min<std::size_t>(static_cast<std::size_t>(run.jobs), std::max<std::size_t>(messages, 1))));
	// Each conversion may start the stage beside its join, and where the
	// workers leave processors over, their share, at most two more: the
	// input's read-ahead, then the output's write-behind.
	int over = run.processors > count ? (run.processors - count) / count : 0;
	run.work_files.store(run.private_dir[0] != '\0' ? count : 0);
	for (int k = 0; k < count; ++k) {
		auto w = std::make_unique<Worker>();
		w->run = &run;
		if (run.private_dir[0] != '\0')
			w->work_path = work_file(run, k);
		w->threads = 1 + std::min(over, 2);
		run.workers.push_back(std::move(w));
	}
	int running = 0;
	for (auto &w : run.workers)
		running += platform::start_thread(w->thread, worker_thread, w.get()) ? 1 : 0;
	bool terminal = isatty(STDERR_FILENO) == 1 && !run.listing.entries.empty();
	std::size_t shown = 0;
	if (running == 0)
		work(*run.workers[0]);
	else
		shown = await_workers(run, running, terminal);
	for (auto &w : run.workers)
		platform::join_thread(w->thread);
	take_again(*run.workers[0]);
	return shown;
}

// Help or the version on standard output; status 1 when it cannot be
// written.
Status show(const std::string &text)
{
	return platform::write_all(STDOUT_FILENO, text.data(), text.size()) ? Status::ok : Status::failed;
}

// DEST, or a folder above it, that cannot be made or is no folder;
// errno says why.
Status dest_refusal(const std::string &unmade)
{
	int error = errno;
	return usage("cannot make " + textio::shown_name(unmade) + ": " + error_text(error));
}

// The whole listing, or the refusal it ends in.
Status list_or_refuse(Run &run)
{
	switch (list_source(run)) {
	case ListStatus::listed:
		break;
	case ListStatus::unreadable: {
		int error = errno;
		return usage(textio::shown_name(run.src) + ": " + error_text(error));
	}
	case ListStatus::dest_inside:
		return usage(inside_refusal);
	}
	return Status::ok;
}

// TMPDIR missing or that cannot be written, errno saying why: the line
// with no usage line after it, the command line being as it should.
Status tmpdir_refusal(const Run &run)
{
	int error = errno;
	std::string line = "tavlo-folder: TMPDIR " + textio::shown_name(run.tmpdir) + ": " + error_text(error) + "\n";
	(void)platform::write_all(STDERR_FILENO, line.data(), line.size());
	return Status::usage;
}

// A dry run's TMPDIR, refused as a run's probe would refuse it where it is
// missing or cannot be written, but only looked at: the probe makes a file
// there, and perhaps a private folder.
[[nodiscard]] bool check_tmpdir(Run &run)
{
	// One thread so far: nothing changes the environment meanwhile.
	const char *tmpdir = std::getenv("TMPDIR"); // NOLINT(concurrency-mt-unsafe)
	if (tmpdir == nullptr || *tmpdir == '\0')
		tmpdir = "/tmp";
	run.tmpdir = tmpdir;
	struct stat st;
	if (stat(tmpdir, &st) != 0)
		return false;
	if (!S_ISDIR(st.st_mode)) {
		errno = ENOTDIR;
		return false;
	}
	return faccessat(AT_FDCWD, tmpdir, W_OK | X_OK, AT_EACCESS) == 0;
}

// -n: every entry of the listing with what a run would do with it, as
// far as that is known before any conversion, on standard output; the
// same refusals as a run's. Nothing is made or written, in DEST or in
// TMPDIR, so nothing is left for a signal to remove.
Status dry_run(Run &run, bool console_ok)
{
	platform::release_stop_signals();
	if (!check_tmpdir(run))
		return tmpdir_refusal(run);
	std::string unmade;
	Status refused = open_dest_unmade(run, unmade) ? list_or_refuse(run) : dest_refusal(unmade);
	if (refused == Status::ok) {
		look_at_dest(run);
		drop_other_shares(run);
	}
	if (run.dest_fd >= 0)
		(void)close(run.dest_fd);
	if (refused != Status::ok)
		return refused;
	std::string text = dry_run_lines(run);
	if (!platform::write_all(STDOUT_FILENO, text.data(), text.size()))
		console_ok = false;
	bool fails = std::any_of(run.listing.entries.begin(), run.listing.entries.end(),
		[](const Entry &e) { return e.verdict == Verdict::failed; });
	return fails || !console_ok ? Status::failed : Status::ok;
}

// --finish, once the tasks are done: SRC listed as a run lists it, every
// DEST folder finished, the summary on standard output and the messages
// with no file in DEST on standard error. Nothing is made or converted,
// so the signals end it as they would.
Status finish(Run &run, bool console_ok)
{
	platform::release_stop_signals();
	if (!open_finished_dest(run)) {
		int error = errno;
		return usage(textio::shown_name(run.dest) + ": " + error_text(error));
	}
	Status refused = list_or_refuse(run);
	if (refused != Status::ok) {
		(void)close(run.dest_fd);
		return refused;
	}
	Finished done = finish_dest(run);
	(void)close(run.dest_fd);
	std::string text = finish_summary(done);
	if (!platform::write_all(STDOUT_FILENO, text.data(), text.size()))
		console_ok = false;
	std::string errors = failure_lines(run) + missing_lines(done) + notices(run);
	if (!errors.empty())
		notice(run, errors);
	bool whole = done.missing.empty() && run.owner_error.load() == 0 &&
		std::none_of(run.listing.entries.begin(), run.listing.entries.end(),
			[](const Entry &e) { return e.verdict == Verdict::failed; });
	return whole && console_ok && !run.errors_lost ? Status::ok : Status::failed;
}

Status run_folder(Run &run, int argc, char **argv)
{
	// Before the setup gives a closed standard error the null device,
	// where nothing written to it would be seen.
	run.errors_closed = fcntl(STDERR_FILENO, F_GETFD) < 0 && errno == EBADF;
	platform::StartStatus started = platform::setup_process();
	if (started == platform::StartStatus::secure_execution)
		return usage("refused: started with rights that are not the runner's");
	if (started == platform::StartStatus::failed)
		return usage("the process cannot be set up");
	bool console_ok = started != platform::StartStatus::console_closed;
	(void)std::setlocale(LC_ALL, ""); // NOLINT(concurrency-mt-unsafe): one thread so far
	// Held off on every thread from here on; one thread waits for them.
	platform::hold_stop_signals();
	run.descriptor_limit = raise_descriptor_limit();

	std::string why;
	run.processors = processors();
	run.jobs = std::min(run.processors, max_workers);
	switch (parse_arguments(run, argc, argv, why)) {
	case Asked::run:
		break;
	case Asked::help:
		return show(std::string(usage_line) + std::string(option_lines));
	case Asked::version:
		return show(std::string(version_line));
	case Asked::refused:
		return usage(why);
	}
	run.umask = umask(0);
	(void)umask(run.umask);
	run.owners = platform::may_change_owners();
	mode_t src_mode = 0;
	if (!check_folders(run, src_mode, why))
		return usage(why);
	if (run.dry_run)
		return dry_run(run, console_ok);
	if (run.finish)
		return finish(run, console_ok);

	if (!probe_tmpdir(run))
		return tmpdir_refusal(run);
	// With no thread to wait for them, the signals go to the handler of
	// setup_process, which removes the temporaries in DEST but not the
	// private folder.
	if (!platform::start_thread(run.signal_thread, signal_main, &run))
		platform::release_stop_signals();

	// DEST first, to be known by its inode; then the whole listing; only
	// then any folder below DEST.
	std::string unmade;
	Status refused = make_dest(run, src_mode, unmade) ? list_or_refuse(run) : dest_refusal(unmade);
	if (refused != Status::ok) {
		unmake_dest(run);
		remove_private(run);
		return refused;
	}
	make_mirrors(run);
	drop_other_shares(run);
	read_dest_bases(run);

	std::size_t shown = run_workers(run);
	if (shown > 0)
		notice(run, "\r" + std::string(shown, ' ') + "\r");

	// A task of many leaves the end to --finish, after every task.
	if (run.shard.count == 0)
		(void)finish_tree(run);
	remove_private(run);

	// The verbose lines and the summary on standard output; what failed,
	// in listing order, on standard error after them.
	std::string text = (run.verbose ? verbose_lines(run) : std::string()) + summary(run);
	if (!platform::write_all(STDOUT_FILENO, text.data(), text.size()))
		console_ok = false;
	std::string failures = failure_lines(run) + notices(run);
	if (!failures.empty())
		notice(run, failures);
	bool all_done = run.owner_error.load() == 0;
	for (const Entry &e : run.listing.entries)
		all_done = all_done && e.verdict != Verdict::failed && e.verdict != Verdict::pending;
	return all_done && console_ok && !run.errors_lost ? Status::ok : Status::failed;
}

} // namespace

void remove_private(Run &run)
{
	if (run.private_dir[0] == '\0')
		return;
	// A worker may make its work file again between the unlink and the
	// rmdir, once, at the start of a conversion already under way.
	for (int attempt = 0; attempt < 100; ++attempt) {
		int files = run.work_files.load();
		for (int k = 0; k < files; ++k) {
			(void)unlink(work_file(run, k).c_str());
		}
		if (rmdir(run.private_dir) == 0 || errno != ENOTEMPTY)
			return;
		timespec pause{0, 2000000};
		(void)nanosleep(&pause, nullptr);
	}
}

} // namespace tavlo::folder

int main(int argc, char **argv)
{
	// Static, so that the signal thread still finds the run while main
	// returns.
	static tavlo::folder::Run run;
	return static_cast<int>(tavlo::folder::run_folder(run, argc, argv));
}
