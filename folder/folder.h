// tavlo-folder: every message of a folder converted by the conversion core
// into another folder, several at a time, in one process. The run's whole
// state is one Run, owned by main and passed by reference: the listing made
// once at the start, whole before any DEST subfolder is made, the worker
// slots, what each entry came to, and the flags the signal thread and the
// workers share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <unordered_set>
#include <vector>

#include "folder/maildir.h"
#include "platform/platform.h"
#include "platform/temporary_table.h"
#include "run/conversion.h"
#include "textio/textio.h"

namespace tavlo::folder {

// Each worker holds at most one slot of the temporary table at a time.
inline constexpr int max_workers = 256;
static_assert(max_workers <= static_cast<int>(platform::temporary_slots));

// The descriptors one worker holds at most, each counted where take.cc's
// take opens it or has the conversion open it: the message and the
// duplicate a copy reads (2); the output's temporary, a file with no name
// and the descriptor kept to link it (2; a hidden one takes 1); a work
// file taken after all and the duplicate the join writes, or the writing
// stage reads, through (2); the message's DEST subfolder (1). Walking down
// to another subfolder holds one more, but only before the message is
// opened, the last folder closed. Copying a message unchanged holds its
// duplicate, a temporary and the folder.
//
// An mbox (mbox_work.cc) holds one more: its file and the duplicate each
// message's conversion reads and closes (2), its temporary (2), the
// folder (1), and the conversion's own, the duplicate of the temporary it
// writes through (1) beside a work file taken after all with its
// duplicate (2), which it keeps until it ends. Setting a message's
// Content-Length holds its file, the temporary, the folder and one
// descriptor that reads the temporary back (5), with no conversion.
inline constexpr int worker_descriptors = 8;

// A worker's buffer for copies, and for an mbox its window and its
// copies, half each: big enough that a copy costs few calls, small beside
// a conversion.
inline constexpr std::size_t copy_buffer_size = std::size_t{128} * 1024;

// A run's exit status.
enum class Status { ok = 0, failed = 1, usage = 2 };

// What the listing found an entry to be.
enum class Kind {
	message,   // a regular file, to convert or copy
	other,     // a link, FIFO, device or socket: skipped, never followed
	subfolder, // skipped without -r
	folder,    // a subfolder with -r: mirrored, counted only if that fails
	failed,    // gone or unreadable at the listing already, or cut short
	uidlist,   // a Maildir's uidlist, written at the end for DEST's names
};

// mirrored: a folder entry whose mirror in DEST was made or taken.
enum class Verdict { pending, converted, copied, skipped, failed, mirrored };
// How many verdicts there are, for a count of each: mirrored is the last.
inline constexpr std::size_t verdicts = static_cast<std::size_t>(Verdict::mirrored) + 1;

// Why an entry failed or is skipped, each worded by reason_text.
enum class Cause {
	none,
	already_in_dest,     // its name taken in DEST
	cannot_read,         // the message, or its entry at the listing
	vanished,            // gone since the listing
	not_regular_file,    // no longer a regular file
	cannot_read_folder,  // a folder not read to its end
	cannot_make_folder,  // its DEST folder, or a link or no folder there
	cannot_write,        // the DEST file at path
	work_file,           // a work file taken after all, in TMPDIR
	work_not_plain_file, // the work file at path refused: a link, FIFO, device or folder
	work_other_links,    // ... more names than its own
	work_other_owner,    // ... not this user's
	work_is_message,     // a work file that is the message: no caller here names one
	no_output,           // a conversion with no DEST file: no caller here asks for one
	mail_index,          // skipped: NAME.msf beside an mbox NAME, its index of the old offsets
	// Skipped, as the listing found it.
	subfolder,
	symbolic_link,
	fifo,
	device,
	socket,               // any other type not a regular file: not_regular_file
	delivery_in_progress, // an entry of a Maildir's tmp/
	stale_index,          // an index or cache of a Maildir, rebuilt by its reader
	other_uidlist,        // a uidlist not of version 3
	dest_unreadable,      // its DEST Maildir's cur/ or new/, read for the names there
};

// Why an entry failed or is skipped, as a value: the cause, the file it names where its
// line names one (as the run names it), the system's error (0: none), and
// in an mbox the message that failed, from 1 (0: none).
struct Reason {
	Cause cause = Cause::none;
	std::string path;
	int error = 0;
	std::uint64_t message = 0;
};

// One entry of the listing, in listing order. Only its worker writes the
// verdict and reason, and main reads them once the workers have ended.
struct Entry {
	std::string name; // below SRC, as raw bytes
	Kind kind = Kind::other;
	dev_t dev = 0;
	ino_t ino = 0;
	std::uint32_t folder = 0; // the listed folder holding it
	// A message of a Maildir's cur/ or new/ (never an mbox), and the listed
	// folder of that Maildir (its top); DEST knows it by its base name.
	bool maildir_message = false;
	std::uint32_t maildir = 0;
	Verdict verdict = Verdict::pending;
	Reason reason;
	// Under --shard: a folder of another task's share, listed for its
	// mirror alone and dropped once the mirrors are made.
	bool theirs = false;
};

// A folder of the listing and its mirror in DEST: SRC itself first (its
// mirror DEST), then with -r each subfolder as the listing meets it, so
// that the folders below one follow it, up to its end.
struct ListedFolder {
	std::string name;         // below SRC; empty for SRC itself
	std::uint32_t parent = 0; // SRC's own is itself
	std::uint32_t end = 0;    // past the last folder below it
	std::size_t entry = 0;    // its folder entry, until the making drops any
	mode_t mode = 0;          // its mirror's bits: the source's less the umask
	bool later = false;       // made at 0700 while filled
	// The source's times and owners, which the mirror gets at the end with
	// its bits (see finish_folders).
	platform::FileTime access;
	platform::FileTime modify;
	uid_t owner = 0;
	gid_t group = 0;
	// Set when the mirrors are made. A mirror made by this run is empty:
	// a message's name there is not looked up before the conversion
	// (publishing never replaces anyway), which spares the folder's lock a
	// turn for every message.
	bool made = false;
	bool lost = false; // its mirror failed, or one above it did
	// Its place in a Maildir, and the listed folder of that Maildir's top.
	MaildirPart part = MaildirPart::none;
	std::uint32_t maildir = 0;
	// A Maildir's top: the base names its mirror's cur/ and new/ held before
	// any message was taken, or why they could not be read (0: none).
	std::unordered_set<std::string> dest_bases;
	int dest_bases_error = 0;
	std::uint32_t dest_bases_failed = 0; // the part that could not be read
};

// Everything decided before a message is converted: the entries in
// listing order and the folders holding them.
struct Listing {
	std::vector<Entry> entries;
	std::vector<ListedFolder> folders;
};

// A folder as the system knows it, whatever its path.
struct FileId {
	dev_t dev = 0;
	ino_t ino = 0;
	friend bool operator==(const FileId &, const FileId &) = default;
};

enum class ListStatus {
	listed,
	unreadable,  // SRC itself, nothing of it listed
	dest_inside, // with -r: DEST, or a folder above it, met in the tree
};

// --shard K/N: this task takes the entries whose key hashes to index
// modulo count; a count of 0 is no --shard, every entry.
struct Shard {
	std::uint32_t index = 0;
	std::uint32_t count = 0;
};

// What --finish found: the folders given their attributes and, in listing
// order, the messages of SRC with no file in DEST.
struct Finished {
	std::size_t folders = 0;
	std::vector<std::string> missing; // as listed
};

struct Run;

// One worker: a thread (or main itself), its conversion, the named work
// file it takes where TMPDIR makes no unnamed ones, and a buffer for
// copies.
struct Worker {
	Run *run = nullptr;
	std::string work_path; // empty: an unnamed one, where it needs any
	int threads = 1;       // its conversions may start, the stage beside first
	std::unique_ptr<run::Conversion> conversion;
	platform::Temporary copy;
	std::vector<char> buffer;
	platform::Thread thread;
	// The DEST folder of the last message taken, open until the worker
	// moves on to another folder (DEST itself is the run's).
	int folder_fd = -1;
	std::uint32_t folder = 0;
};

struct Run {
	// From the command line.
	std::string src;
	std::string dest;
	bool recursive = false;
	bool dry_run = false; // -n: the listing and a look at DEST, nothing made
	bool verbose = false;
	bool skip_existing = false; // an entry whose name DEST has is left alone
	int jobs = 0;
	int processors = 1; // the ones this process may run on
	mode_t umask = 0;   // read once, before any thread starts
	Shard shard;        // one task's share; the folders' end left to --finish
	// The run may give DEST's files and folders their sources' owners.
	bool owners = false;
	bool finish = false; // --finish: the end of the tasks' run, nothing converted
	// The first refusal of an owner where the file system keeps them: said
	// once at the end.
	std::atomic<int> owner_error{0};
	// The soft descriptor limit, once raised to the hard one.
	long descriptor_limit = 0;
	// Standard error, closed at the start or failing a write since: the
	// run's status is then 1.
	bool errors_closed = false;
	bool errors_lost = false;

	// DEST, opened as named once made, and what this run made of it.
	int dest_fd = -1;
	bool dest_made = false;
	// A dry run's DEST that does not exist: dest_fd stays -1, and with -r
	// dest_and_above holds only the folders above it that do.
	bool dest_absent = false;
	std::vector<std::string> made_parents; // in the order made
	// With -r: DEST and every folder above it, by .. up to the root.
	std::vector<FileId> dest_and_above;

	// TMPDIR, where a message that cannot be written beside its join (no
	// thread to start) takes an unnamed work file. Only where TMPDIR makes
	// no unnamed files, a private folder under it and the workers' named
	// work files in it. What the signal thread reads is trivially
	// destructible: a signal that comes while main returns still finds it
	// in place.
	std::string tmpdir;
	char private_dir[platform::path_max] = {};
	std::atomic<int> work_files{0}; // K.tmp for K below this may exist

	Listing listing;
	std::vector<std::unique_ptr<Worker>> workers;

	std::atomic<std::size_t> next{0};  // the next entry to hand out
	std::atomic<std::size_t> done{0};  // entries with a verdict
	std::atomic<bool> stopping{false}; // a signal came: hand nothing more out
	std::mutex finished_lock;          // for main's progress line alone
	std::condition_variable finished_changed;
	int finished = 0;
	platform::Thread signal_thread;
};

// A mirror is only ever named within, made in, looked in and published
// into: an O_PATH descriptor serves, and needs no right to read the folder.
#if defined(O_PATH)
inline constexpr int mirror_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
inline constexpr int mirror_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// A moment of a stat as the platform's calls take it.
[[nodiscard]] inline platform::FileTime file_time(const timespec &t)
{
	return {std::int64_t{t.tv_sec}, static_cast<std::uint32_t>(t.tv_nsec)};
}

// A path below folder (none: name itself), with one "/" between.
[[nodiscard]] inline std::string joined(const std::string &folder, const std::string &name)
{
	if (folder.empty())
		return name;
	return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The last component of a name below SRC: the name within its folder.
[[nodiscard]] inline const char *last_name(const std::string &name)
{
	std::size_t slash = name.rfind('/');
	return name.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

// What each file gives the others, under the file that defines it, in
// the course of a run. The rules with tests of their own, which need no
// Run, have headers of their own: maildir.h, mbox.h and shard.h.

// main.cc: the course of a run, of a dry run and of --finish.

// A notice on standard error; one that cannot be written makes the run's
// status 1 (errors_lost), as a summary that cannot be written does.
void notice(Run &run, std::string_view text);

// command_line.cc: the command line and its refusals.

// What the command line asks for.
enum class Asked { run, help, version, refused };

// The options and the two folders, as getopt_long takes them in POSIX
// order: the options end at the first operand, or at "--". A usage
// complaint in why when wrong; -h and --version end the options at once.
[[nodiscard]] Asked parse_arguments(Run &run, int argc, char **argv, std::string &why);

// The refusals that need the folders: SRC must be one, DEST another, and
// with -r neither inside the other, or the tree would hold its own copy.
[[nodiscard]] bool check_folders(const Run &run, mode_t &src_mode, std::string &why);

// How check_folders compares SRC and DEST. canonical: the path with every
// link resolved, as far as it exists, the missing rest appended as
// written, "." and ".." taken lexically. within: inner is outer or lies
// below it, both canonical.
[[nodiscard]] std::string canonical(const std::string &path);
[[nodiscard]] bool within(const std::string &outer, const std::string &inner);

// The complaint on standard error, then the usage line: status 2.
[[nodiscard]] Status usage(std::string_view why);

// The usage line and a line for each option, or the version, on standard
// output; status 1 when it cannot be written.
[[nodiscard]] Status show_help();
[[nodiscard]] Status show_version();

// The system's error as the user's locale words it; main alone calls it
// while the workers run, and the signal thread never does.
[[nodiscard]] std::string error_text(int error);

// DEST, or a folder above it, that cannot be made or is no folder;
// errno says why.
[[nodiscard]] Status dest_refusal(const std::string &unmade);

// The whole listing, or the refusal it ends in.
[[nodiscard]] Status list_or_refuse(Run &run);

// TMPDIR missing or that cannot be written, errno saying why: the line
// with no usage line after it, the command line being as it should.
[[nodiscard]] Status tmpdir_refusal(const Run &run);

// tmpdir.cc: TMPDIR and the private folder.

// TMPDIR (default /tmp), probed with the unnamed file a message takes there
// when it cannot be written beside its join; where TMPDIR makes none, a
// private folder for named ones, 0700 as mkdtemp makes it. False, errno
// set, for a TMPDIR missing or that cannot be written.
[[nodiscard]] bool probe_tmpdir(Run &run);

// A dry run's TMPDIR, refused as a run's probe would refuse it where it is
// missing or cannot be written, but only looked at: the probe makes a file
// there, and perhaps a private folder.
[[nodiscard]] bool check_tmpdir(Run &run);

// Worker k's named work file in the private folder.
[[nodiscard]] std::string work_file(const Run &run, int k);

// Removes the workers' files and the private folder; from main at the
// end, or from the signal thread at any moment.
void remove_private(Run &run);

// signals.cc: the ending signals.

// Starts the thread that waits for an ending signal; then nothing more is
// handed out, every temporary in DEST goes, the private folder with it,
// and the run ends as the signal would end it.
void start_signal_thread(Run &run);

// listing.cc: the listing.

// SRC listed once into run.listing, depth-first with -r, each folder's
// entries in strcmp order; nothing is made. A folder that cannot be read
// to its end is a failed entry after those it gave (SRC as ".").
// `unreadable`, errno set, when SRC itself gives nothing.
[[nodiscard]] ListStatus list_source(Run &run);

// The bits a DEST folder is made with, from its source's, and whether it
// is filled at 0700 first because they would keep its owner out.
[[nodiscard]] mode_t mirror_mode(const Run &run, mode_t src_mode, bool &later);

// dest.cc: DEST and its mirrors.

// Makes DEST as mkdir -p does, DEST itself with src_mode less the umask
// (0700 while filled, see mirror_mode), and opens it as named; with -r
// notes it and the folders above it. False, errno set and the folder that
// could not be made in `unmade`, when it cannot.
[[nodiscard]] bool make_dest(Run &run, mode_t src_mode, std::string &unmade);

// The folder open on fd and each one above it, by .. up to the root, as
// far as they can be opened.
[[nodiscard]] std::vector<FileId> self_and_above(int fd);

// Removes what make_dest made, after a refusal.
void unmake_dest(Run &run);

// Makes or takes each listed subfolder's mirror, relative to its parent's
// descriptor and never through a link; where one cannot be, its entry
// fails and the entries below it leave the listing.
void make_mirrors(Run &run);

// Opens the mirror of listed folder k (not DEST itself) from DEST down,
// following no link; -1, errno set, when it cannot.
[[nodiscard]] int open_mirror(const Run &run, std::uint32_t k);

// At the end, deepest first, gives each folder this run made or put
// entries in (every mirror it took with -r; DEST where it made it or an
// entry went or was found there) its source's owners where the run keeps
// them, its bits and its times. Returns how many it gave them.
std::size_t finish_folders(Run &run);

// Notes the first refusal of an owner (none: 0), for the notice at the
// end.
void note_owner_error(Run &run, int error);

// dry_run.cc: the dry run's look at DEST.

// DEST opened as make_dest opens it, but only where it exists; a DEST to
// be made is dest_absent, and with -r the folders above it that exist are
// noted in its stead. Nothing is made. False, errno set, where make_dest
// would fail for want of a folder: a DEST that cannot be opened, a file
// where a folder goes, a nearest folder that cannot be written; the folder
// make_dest would fail to make is then in `unmade`.
[[nodiscard]] bool open_dest_unmade(Run &run, std::string &unmade);

// What the making and the workers would find in DEST before any
// conversion, with nothing made: each mirror there, absent (to be made, so
// empty), a folder, or a link or a file, whose folder then fails and whose
// entries leave the listing as make_mirrors drops them; each message whose
// name is taken fails as a worker fails it.
void look_at_dest(Run &run);

// maildir_dest.cc: what Maildir's rules read and write in DEST.

// Before any message is taken (a dry run too), each Maildir's base names
// in its mirror's cur/ and new/, read once into a set where that mirror
// was there already.
void read_dest_bases(Run &run);

// A message of a Maildir's cur/ or new/ whose DEST Maildir could not be
// read for its base names fails: true when it did.
[[nodiscard]] bool failed_unread_dest(const Run &run, Entry &e);
// Whether the base name of a message of a Maildir's cur/ or new/ was in
// its DEST Maildir when read_dest_bases read it.
[[nodiscard]] bool base_in_dest(const Run &run, const Entry &e);

// A message of a Maildir's cur/ or new/ whose base name its DEST Maildir
// held at the start is already in DEST (left alone with --skip-existing,
// else failed), and one whose DEST Maildir could not be read fails; true
// when either gave it its verdict.
[[nodiscard]] bool known_in_dest(const Run &run, Entry &e);

// A dry run's look at each uidlist, by its header: one not of version 3 is
// skipped as the run would skip it.
void look_at_uidlists(Run &run);

// Once every message is done, each Maildir's uidlist rewritten for what
// its DEST Maildir holds and published there; one not of version 3 is
// skipped, and said after the summary.
void write_uidlists(Run &run);

// workers.cc: the workers.

// The processors this process may run on, as nproc counts them.
[[nodiscard]] int processors();

// Starts the workers, at most one per message and as many as the
// descriptors allow, and waits for them; the main thread works alone when
// none can start. Once they have ended, what failed for want of a
// descriptor is taken again. Returns how wide the progress line was.
[[nodiscard]] std::size_t run_workers(Run &run);

// descriptors.cc: the descriptors the workers may hold.

// Raises the soft descriptor limit to the hard one (where that is
// unlimited, to the most a process may open) and returns the soft limit
// then in force.
[[nodiscard]] long raise_descriptor_limit();

// How many descriptors this process has open below limit: the main
// thread's (the standard streams, DEST) and any it inherited.
[[nodiscard]] int open_descriptors(long limit);

// How many of `wanted` workers fit in limit beside the `held` descriptors
// already open, worker_descriptors each; at least one, which then does
// what it can.
[[nodiscard]] int workers_that_fit(int wanted, long limit, int held);

// take.cc: one entry taken by a worker.

// Where a message goes: its DEST folder, open, and its name there.
struct Place {
	int folder = -1;
	const char *name = nullptr;
	std::string path; // as the messages name it
};

// Gives the entry its verdict: a message converted, copied unchanged or
// left alone, any other entry as listed; a uidlist waits for the end.
void take(Worker &w, Entry &e);

// Copies the message open on fd, from its start, to its place as a
// conversion publishes its output: a temporary in that folder that takes
// the name once complete, never over an existing one. The conversion that
// found nothing to join has just looked for the name.
void copy_unchanged(Worker &w, Entry &e, int fd, const Place &out, const platform::PublishOptions &options);

// The worker's copy temporary, written whole and closed, given name in its
// place's folder (its place's own name, or a Maildir name with the sizes
// written), never over an existing one: the entry's verdict when it takes
// it.
void publish_copy(Worker &w, Entry &e, const Place &out, const char *name, Verdict verdict);

// What the DEST file of the source st describes gets besides its bytes:
// its bits less the umask, its times, and its owners where the run keeps
// them.
[[nodiscard]] platform::PublishOptions publish_options(const Run &run, const struct stat &st);

// mbox_work.cc: an mbox taken by a worker.

// An entry that may be an mbox, by where it lies; its first line says
// whether it is one.
[[nodiscard]] bool may_be_mbox(const Run &run, const Entry &e);

// NAME.msf beside an mbox NAME in the same SRC folder, NAME a regular file
// whose first line says mbox: its mail reader's index of the old offsets,
// which tell nothing of the converted mbox.
[[nodiscard]] bool is_mail_index(const Run &run, const Entry &e);

// The message open on fd (st its stat) converted as an mbox where its
// first bytes say it is one, into its place, message by message, or copied
// unchanged where none had anything to join: true, the entry's verdict
// given. False, nothing done, where it is no mbox.
[[nodiscard]] bool took_as_mbox(
	Worker &w, Entry &e, int fd, const struct stat &st, const Place &out, const platform::PublishOptions &options);

// finish.cc: the end of a run.

// The steps that need every entry of the tree done, at the end of a run
// without --shard or by --finish: the folders' attributes by
// finish_folders. Returns how many folders it finished.
std::size_t finish_tree(Run &run);

// --finish's DEST, opened as make_dest opens it, never made; with -r it
// and the folders above it noted. False, errno set, when it cannot be
// opened.
[[nodiscard]] bool open_finished_dest(Run &run);

// After the listing, each message of SRC looked for in DEST and each
// mirror opened, then the tree finished.
[[nodiscard]] Finished finish_dest(Run &run);

// reason.cc: why an entry failed or is skipped.

// Why a conversion that did not go through failed.
[[nodiscard]] Reason reason_of(const run::Result &result);

// The reason in plain words, the system's error as strerror gives it in
// the locale; from one thread at a time.
[[nodiscard]] std::string reason_text(const Reason &r);

// report.cc: the report, every line of it a string for main to write.

// The summary line, for standard output.
[[nodiscard]] std::string summary(const Run &run);
// --finish's summary line, for standard output.
[[nodiscard]] std::string finish_summary(const Finished &f);
// --finish's line for each message missing in DEST, for standard error.
[[nodiscard]] std::string missing_lines(const Finished &f);
// The failure lines, in listing order, for standard error.
[[nodiscard]] std::string failure_lines(const Run &run);
// With -v, before the summary: one line for each entry converted, copied
// or skipped, in listing order.
[[nodiscard]] std::string verbose_lines(const Run &run);
// A dry run's whole output: one line for each entry to convert, to skip
// or that would fail before any conversion, in listing order.
[[nodiscard]] std::string dry_run_lines(const Run &run);
// The progress line, from the start of the line: "\r" first.
[[nodiscard]] std::string progress_line(std::size_t done, std::size_t total, double seconds);
// A message whose name DEST already has: left alone with --skip-existing,
// else failed.
void already_in_dest(const Run &run, Entry &e);
// After the summary and the failure lines, on standard error: what the
// run did not do that a user would otherwise not see (owners not kept,
// subfolders left).
[[nodiscard]] std::string notices(const Run &run);

} // namespace tavlo::folder
