// Why an entry failed or is skipped, in plain words: what failed, the file
// where the line names one, and why, as the system says it in the user's
// locale.
#include "folder/folder.h"

#include <cstring>

namespace tavlo::folder {

Reason reason_of(const run::Result &result)
{
	using run::Outcome;
	Reason r;
	r.error = result.error;
	std::string path = result.failed_path != nullptr ? result.failed_path : "";
	switch (result.outcome) {
	case Outcome::proceed: // ends no conversion; named so that -Wswitch sees every outcome
	case Outcome::converted:
	case Outcome::nothing_to_join:
		break;
	case Outcome::output_exists:
		r.cause = Cause::already_in_dest;
		break;
	case Outcome::cannot_read_input:
		r.cause = Cause::cannot_read;
		break;
	case Outcome::cannot_write_output:
	case Outcome::cannot_create_output:
	case Outcome::temporary_left: // the DEST file published, its hidden temporary beside it
		r.cause = Cause::cannot_write;
		r.path = path;
		break;
	case Outcome::cannot_write_work:
	case Outcome::cannot_read_work:
	case Outcome::cannot_open_work:
	case Outcome::cannot_duplicate_work:
	case Outcome::cannot_rewind_work:
		r.cause = Cause::work_file;
		break;
	case Outcome::work_not_plain_file:
		r.cause = Cause::work_not_plain_file;
		r.path = path;
		break;
	case Outcome::work_other_links:
		r.cause = Cause::work_other_links;
		r.path = path;
		break;
	case Outcome::work_other_owner:
		r.cause = Cause::work_other_owner;
		r.path = path;
		break;
	case Outcome::input_is_work:
		r.cause = Cause::work_is_message;
		r.path = path;
		break;
	case Outcome::no_output:
		r.cause = Cause::no_output;
		break;
	}
	return r;
}

std::string reason_text(const Reason &r)
{
	// The system's error, after ": ", where there is one.
	auto why = [&r](std::string text) {
		if (r.error != 0)
			text += std::string(": ") + std::strerror(r.error); // NOLINT(concurrency-mt-unsafe): one thread
		return text;
	};
	std::string path = textio::shown_name(r.path);
	switch (r.cause) {
	case Cause::none:
		break;
	case Cause::already_in_dest:
		return "already in DEST";
	case Cause::cannot_read:
		return why("cannot read");
	case Cause::vanished:
		return "vanished";
	case Cause::not_regular_file:
		return "not a regular file";
	case Cause::cannot_read_folder:
		return why("cannot read folder");
	case Cause::cannot_make_folder:
		return why("cannot make folder");
	case Cause::cannot_write:
		return why("cannot write " + path);
	case Cause::work_file:
		return why("work file in TMPDIR");
	case Cause::work_not_plain_file:
		return "work file " + path + " refused: not a plain file";
	case Cause::work_other_links:
		return "work file " + path + " refused: has other links";
	case Cause::work_other_owner:
		return "work file " + path + " refused: not this user's";
	case Cause::work_is_message:
		return "work file " + path + " refused: it is the message";
	case Cause::no_output:
		return "no DEST file to write";
	case Cause::mail_index:
		return "mail index";
	case Cause::subfolder:
		return "subfolder";
	case Cause::symbolic_link:
		return "symbolic link";
	case Cause::fifo:
		return "FIFO";
	case Cause::device:
		return "device";
	case Cause::socket:
		return "socket";
	case Cause::delivery_in_progress:
		return "delivery in progress";
	case Cause::stale_index:
		return "stale index";
	case Cause::other_uidlist:
		return "not a version 3 uidlist";
	case Cause::dest_unreadable:
		return why("cannot read " + path);
	}
	return why("failed");
}

} // namespace tavlo::folder
