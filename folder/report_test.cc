#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "folder/folder.h"

namespace tavlo::folder {
namespace {

Entry entry(std::string name, Kind kind, Verdict verdict, Reason reason = {})
{
	Entry e;
	e.name = std::move(name);
	e.kind = kind;
	e.verdict = verdict;
	e.reason = std::move(reason);
	return e;
}

// A run's entries of every verdict, as the workers leave them.
Run &finished_run(Run &run)
{
	run.listing.entries = {
		entry("a.eml", Kind::message, Verdict::converted),
		entry("sub", Kind::folder, Verdict::mirrored),
		entry("sub/b.eml", Kind::message, Verdict::copied),
		entry("sub/c\x1b.eml", Kind::message, Verdict::failed,
			{Cause::cannot_write, "dest/sub/c\x1b.eml", ENOSPC}),
		entry("box.mbox", Kind::message, Verdict::failed, {Cause::cannot_read, {}, EIO, 3}),
		entry("link", Kind::other, Verdict::skipped, {Cause::symbolic_link, {}, 0}),
		entry("gone", Kind::failed, Verdict::failed, {Cause::vanished, {}, ENOENT}),
		// Another task's, or never handed out: no verdict.
		entry("d.eml", Kind::message, Verdict::pending),
		entry("e.eml", Kind::message, Verdict::converted),
	};
	return run;
}

// Each line of the report, its counts from the verdicts, the names as the
// console shows them, an mbox's failed message by its number.
TEST(Report, SummaryVerboseAndFailureLines)
{
	folder::Run run;
	finished_run(run);
	EXPECT_EQ(summary(run), "tavlo-folder: 2 converted, 1 copied unchanged, 1 skipped, 3 failed (7 taken)\n");
	EXPECT_EQ(verbose_lines(run),
		"converted: a.eml\n"
		"copied: sub/b.eml\n"
		"skipped: link: symbolic link\n"
		"converted: e.eml\n");
	EXPECT_EQ(failure_lines(run),
		"failed: sub/c?.eml: cannot write dest/sub/c?.eml: No space left on device\n"
		"failed: box.mbox#3: cannot read: Input/output error\n"
		"failed: gone: vanished\n");

	folder::Run empty;
	EXPECT_EQ(summary(empty), "tavlo-folder: 0 converted, 0 copied unchanged, 0 skipped, 0 failed (0 taken)\n");
	EXPECT_EQ(verbose_lines(empty), "");
	EXPECT_EQ(failure_lines(empty), "");
	EXPECT_EQ(notices(empty), "");
}

TEST(Report, DryRunLines)
{
	folder::Run run;
	run.listing.entries = {
		entry("a.eml", Kind::message, Verdict::pending),
		entry("sub", Kind::subfolder, Verdict::pending, {Cause::subfolder, {}, 0}),
		entry("fifo", Kind::other, Verdict::pending, {Cause::fifo, {}, 0}),
		entry("tree", Kind::folder, Verdict::pending),
		entry("tree/new/1.host", Kind::message, Verdict::skipped, {Cause::already_in_dest, {}, 0}),
		entry("tree/dovecot-uidlist", Kind::uidlist, Verdict::pending),
		entry("tree/tmp/2.host", Kind::other, Verdict::skipped, {Cause::delivery_in_progress, {}, 0}),
		entry("locked.eml", Kind::failed, Verdict::failed, {Cause::cannot_read, {}, EACCES}),
	};
	EXPECT_EQ(dry_run_lines(run),
		"convert: a.eml\n"
		"skip: sub: subfolder\n"
		"skip: fifo: FIFO\n"
		"skip: tree/new/1.host: already in DEST\n"
		"convert: tree/dovecot-uidlist\n"
		"skip: tree/tmp/2.host: delivery in progress\n"
		"fail: locked.eml: cannot read: Permission denied\n");
}

// What the run did not do, said after the summary.
TEST(Report, Notices)
{
	folder::Run run;
	run.listing.entries = {
		entry("one", Kind::subfolder, Verdict::pending, {Cause::subfolder, {}, 0}),
		entry("INBOX/dovecot-uidlist", Kind::uidlist, Verdict::skipped, {Cause::other_uidlist, {}, 0}),
	};
	EXPECT_EQ(notices(run),
		"tavlo-folder: INBOX/dovecot-uidlist not carried over: not a version 3 uidlist\n"
		"tavlo-folder: 1 subfolder skipped (-r converts them)\n");
	run.listing.entries.push_back(entry("two", Kind::subfolder, Verdict::pending, {Cause::subfolder, {}, 0}));
	run.owner_error = EPERM;
	EXPECT_EQ(notices(run),
		"tavlo-folder: owners not kept: Operation not permitted\n"
		"tavlo-folder: INBOX/dovecot-uidlist not carried over: not a version 3 uidlist\n"
		"tavlo-folder: 2 subfolders skipped (-r converts them)\n");

	Finished f;
	f.folders = 3;
	f.missing = {"a.eml", "sub/new\nline"};
	EXPECT_EQ(finish_summary(f), "tavlo-folder: 3 folders finished, 2 messages missing\n");
	EXPECT_EQ(missing_lines(f), "missing: a.eml\nmissing: sub/new?line\n");
}

// The rate whole per second, none before any time has passed; counts of
// any size in full.
TEST(Report, ProgressLine)
{
	struct Row {
		std::size_t done, total;
		double seconds;
		const char *line;
	};
	const Row rows[] = {
		{0, 0, 0, "\rtavlo-folder: 0 of 0 done, 0/s"},
		{5, 10, 0, "\rtavlo-folder: 5 of 10 done, 0/s"},
		{7, 10, 2, "\rtavlo-folder: 7 of 10 done, 3/s"},
		{2000, 2000, 0.5, "\rtavlo-folder: 2000 of 2000 done, 4000/s"},
		{4294967295, 4294967295, 1e30, "\rtavlo-folder: 4294967295 of 4294967295 done, 0/s"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.line + 1);
		EXPECT_EQ(progress_line(row.done, row.total, row.seconds), row.line);
	}
}

} // namespace
} // namespace tavlo::folder
