// tavlo-folder's command line: the options and the two folders as
// getopt_long takes them in POSIX order, help and the version, and the
// refusals, each a line on standard error before the usage line.
#include "folder/folder.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "folder/shard.h"

namespace tavlo::folder {

namespace {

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

} // namespace

[[nodiscard]] Status usage(std::string_view why)
{
	std::string text = "tavlo-folder: " + std::string(why) + "\n" + std::string(usage_line);
	(void)platform::write_all(STDERR_FILENO, text.data(), text.size());
	return Status::usage;
}

namespace {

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
[[nodiscard]] bool read_shard(Run &run, const char *text, std::string &why)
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

} // namespace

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
			if (!read_shard(run, optarg, why))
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

bool within(const std::string &outer, const std::string &inner)
{
	if (outer == "/")
		return true;
	return inner == outer || (inner.starts_with(outer) && inner[outer.size()] == '/');
}

std::string error_text(int error)
{
	return std::strerror(error); // NOLINT(concurrency-mt-unsafe)
}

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

namespace {

// Help or the version on standard output; status 1 when it cannot be
// written.
Status show(const std::string &text)
{
	return platform::write_all(STDOUT_FILENO, text.data(), text.size()) ? Status::ok : Status::failed;
}

} // namespace

Status show_help() { return show(std::string(usage_line) + std::string(option_lines)); }

Status show_version() { return show(std::string(version_line)); }

Status dest_refusal(const std::string &unmade)
{
	int error = errno;
	return usage("cannot make " + textio::shown_name(unmade) + ": " + error_text(error));
}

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

Status tmpdir_refusal(const Run &run)
{
	int error = errno;
	std::string line = "tavlo-folder: TMPDIR " + textio::shown_name(run.tmpdir) + ": " + error_text(error) + "\n";
	(void)platform::write_all(STDERR_FILENO, line.data(), line.size());
	return Status::usage;
}

} // namespace tavlo::folder
