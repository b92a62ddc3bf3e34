#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "folder/folder.h"
#include "run/messages.h"

namespace tavlo::folder {
namespace {

using run::Outcome;

// A console message without its line end.
std::string plain(std::string_view format) { return std::string(format.substr(0, format.size() - 1)); }

// One with its "%s" filled.
std::string line(std::string_view format, std::string_view name)
{
	std::string s = plain(format);
	return s.replace(s.find("%s"), 2, name);
}

// Every outcome, as tavlo prints its end on the console and as
// tavlo-folder words it: the same result, the one the core returns.
TEST(Reasons, EachOutcomeAsTavloPrintsItAndAsTheFolderSaysIt)
{
	struct Row {
		Outcome outcome;
		int error;
		const char *path;   // the result's failed_path
		std::string tavlo;  // before the CR LF, the Shift_JIS texts as messages.h has them
		std::string folder; // the reason after "failed: NAME: "
	};
	namespace msg = run::messages;
	const std::string usage = plain(msg::usage);
	const Row rows[] = {
		{Outcome::proceed, 0, nullptr, usage, "failed"},
		{Outcome::converted, 0, nullptr,
			"in.eml --> dest/a.eml\r\n" + plain(msg::relabelled) + "\r\n3\x8c\xc2.\r\nOK", "failed"},
		{Outcome::output_exists, 0, "dest/a.eml", line(msg::already_exists, "dest/a.eml"), "already in DEST"},
		{Outcome::nothing_to_join, 0, nullptr, plain(msg::nothing_to_join), "failed"},
		{Outcome::cannot_read_input, EIO, "in.eml", line(msg::cannot_read, "in.eml"),
			"cannot read: Input/output error"},
		{Outcome::cannot_write_work, ENOSPC, "tmp", line(msg::cannot_write, "tavlo.tmp"),
			"work file in TMPDIR: No space left on device"},
		{Outcome::cannot_read_work, EIO, "tmp", line(msg::cannot_read, "tavlo.tmp"),
			"work file in TMPDIR: Input/output error"},
		{Outcome::cannot_write_output, EDQUOT, "dest/a.eml", line(msg::cannot_write, "dest/a.eml"),
			"cannot write dest/a.eml: Disk quota exceeded"},
		{Outcome::temporary_left, EPERM, "dest/.a.eml.tmp",
			"in.eml --> dest/a.eml\r\n" + plain(msg::relabelled) + "\r\n3\x8c\xc2.\r\n" +
				line(msg::cannot_write, "dest/.a.eml.tmp"),
			"cannot write dest/.a.eml.tmp: Operation not permitted"},
		{Outcome::input_is_work, 0, "tavlo.tmp", usage, "work file tavlo.tmp refused: it is the message"},
		{Outcome::cannot_open_work, EACCES, "tmp", usage, "work file in TMPDIR: Permission denied"},
		{Outcome::work_not_plain_file, 0, "tmp/0.tmp", usage, "work file tmp/0.tmp refused: not a plain file"},
		{Outcome::work_other_links, 0, "tmp/0.tmp", usage, "work file tmp/0.tmp refused: has other links"},
		{Outcome::work_other_owner, 0, "tmp/0.tmp", usage, "work file tmp/0.tmp refused: not this user's"},
		{Outcome::cannot_duplicate_work, EMFILE, "tmp", usage, "work file in TMPDIR: Too many open files"},
		{Outcome::cannot_rewind_work, ESPIPE, "tmp", usage, "work file in TMPDIR: Illegal seek"},
		{Outcome::no_output, 0, nullptr, usage, "no DEST file to write"},
		{Outcome::cannot_create_output, EMFILE, "dest/a\x1b.eml", usage,
			"cannot write dest/a?.eml: Too many open files"},
	};
	ASSERT_EQ(std::size(rows), static_cast<std::size_t>(run::last_outcome) + 1) << "a row for each outcome";
	for (std::size_t i = 0; i < std::size(rows); ++i) {
		const Row &row = rows[i];
		SCOPED_TRACE(row.folder);
		ASSERT_EQ(static_cast<std::size_t>(row.outcome), i) << "the rows in the outcomes' order";
		run::Request request;
		request.input_name = "in.eml";
		request.output_path = "dest/a.eml";
		request.work_path = "tavlo.tmp";
		run::Result result;
		result.outcome = row.outcome;
		result.decoded = 3;
		result.failed_path = row.path;
		result.error = row.error;
		std::string console_text;
		auto console = std::make_unique<textio::OutStream>();
		textio::attach(*console, &console_text);
		run::print_ending(*console, request, result);
		ASSERT_TRUE(textio::close(*console));
		EXPECT_EQ(console_text, row.tavlo + "\r\n") << "tavlo's line";
		// Only a failure has a reason; the others are worded as one all
		// the same, where a caller would ask.
		EXPECT_EQ(reason_text(reason_of(result)), row.folder) << "tavlo-folder's reason";
	}
}

// A work file taken after all, and refused: tavlo-folder's requests name
// no work file of their own, and the console, where one is given, says
// the work file cannot be written, as when it cannot be made.
TEST(Reasons, RefusedFallbackOnTheConsole)
{
	for (Outcome refused : {Outcome::work_not_plain_file, Outcome::work_other_links, Outcome::work_other_owner}) {
		run::Request request;
		request.input_name = "in.eml";
		request.output_path = "dest/a.eml";
		request.fallback_folder = "tmp";
		request.fallback_path = "tmp/0.tmp";
		run::Result result;
		result.outcome = refused;
		std::string console_text;
		auto console = std::make_unique<textio::OutStream>();
		textio::attach(*console, &console_text);
		run::print_ending(*console, request, result);
		ASSERT_TRUE(textio::close(*console));
		EXPECT_EQ(console_text, line(run::messages::cannot_write, "tmp/0.tmp") + "\r\n");
	}
}

// The folder's own causes, failures and skips, and the system's error
// left out where there is none, a name's control bytes shown as print
// shows them.
TEST(Reasons, TheFoldersOwnCauses)
{
	struct Row {
		Reason reason;
		const char *text;
	};
	const Row rows[] = {
		{{Cause::cannot_read, {}, EACCES}, "cannot read: Permission denied"},
		{{Cause::cannot_read, {}, EMFILE}, "cannot read: Too many open files"},
		{{Cause::vanished, {}, ENOENT}, "vanished"},
		{{Cause::not_regular_file, {}, ELOOP}, "not a regular file"},
		{{Cause::cannot_read_folder, {}, ESTALE}, "cannot read folder: Stale file handle"},
		{{Cause::cannot_make_folder, {}, ELOOP}, "cannot make folder: Too many levels of symbolic links"},
		{{Cause::cannot_write, "dest/new\nline.eml", ENOSPC},
			"cannot write dest/new?line.eml: No space left on device"},
		{{Cause::already_in_dest, {}, 0}, "already in DEST"},
		{{Cause::none, {}, EIO}, "failed: Input/output error"},
		// Skipped, as the listing found the entry.
		{{Cause::subfolder, {}, 0}, "subfolder"},
		{{Cause::symbolic_link, {}, 0}, "symbolic link"},
		{{Cause::fifo, {}, 0}, "FIFO"},
		{{Cause::device, {}, 0}, "device"},
		{{Cause::socket, {}, 0}, "socket"},
		// A Maildir's own.
		{{Cause::delivery_in_progress, {}, 0}, "delivery in progress"},
		{{Cause::stale_index, {}, 0}, "stale index"},
		{{Cause::other_uidlist, {}, 0}, "not a version 3 uidlist"},
		{{Cause::dest_unreadable, "dest/INBOX/cur", EACCES}, "cannot read dest/INBOX/cur: Permission denied"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.text);
		EXPECT_EQ(reason_text(row.reason), row.text);
	}
}

} // namespace
} // namespace tavlo::folder
