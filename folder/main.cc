// tavlo-folder [-nrv] [-j N] [--] SRC_DIR DEST_DIR: the course of a run,
// of a dry run and of --finish, from the process's set-up to the one way
// out.
#include "folder/folder.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "folder/shard.h"

namespace tavlo::folder {

void notice(Run &run, std::string_view text)
{
	if (run.errors_closed || !platform::write_all(STDERR_FILENO, text.data(), text.size()))
		run.errors_lost = true;
}

namespace {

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

// A run's report: the verbose lines and the summary on standard output;
// what failed, in listing order, on standard error after them.
Status report_run(Run &run, bool console_ok)
{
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
		return show_help();
	case Asked::version:
		return show_version();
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
	start_signal_thread(run);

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
	if (shown > 0) {
		// The progress line blanked out. Appended, not added up: GCC 12
		// wrongly warns of an overlap (-Wrestrict) in the sum here.
		std::string blank = "\r";
		blank.append(shown, ' ');
		blank += '\r';
		notice(run, blank);
	}

	// A task of many leaves the end to --finish, after every task.
	if (run.shard.count == 0)
		(void)finish_tree(run);
	remove_private(run);

	return report_run(run, console_ok);
}

} // namespace

} // namespace tavlo::folder

int main(int argc, char **argv)
{
	// Static, so that the signal thread still finds the run while main
	// returns.
	static tavlo::folder::Run run;
	return static_cast<int>(tavlo::folder::run_folder(run, argc, argv));
}
