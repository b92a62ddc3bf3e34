// The checking stage: the work file, and the join pass from the input into
// the work file.
#include "run/conversion.h"
#include "run/messages.h"

namespace tavlo::run {

namespace {

// Sets the join up to run again from the start of the input (a plain file;
// a FIFO never has the output written beside the join) into an empty work
// file; false where that cannot be done. Called with work_writer closed,
// its writing thread with it. Each other thread stops before what it
// serves is touched, in this order: the writing stage beside the join,
// which reads the work file back and writes the output; then the input's
// read-ahead thread, whose read in flight would otherwise take the input's
// first block after the rewind; only then are the input rewound, the work
// file emptied and both streams attached again.
bool start_again(Conversion &c)
{
	stop_writing_beside(c);
	if (!textio::restart(c.input))
		return false;
	platform::Handle again = platform::duplicate(c.work_lock);
	if (again == platform::no_handle)
		return false;
	if (!platform::empty(c.work_lock) || !platform::rewind(c.work_lock)) {
		(void)platform::close(again);
		return false;
	}
	textio::attach_over(c.work_writer, again);
	passes::reset(c.join);
	return true;
}

} // namespace

Outcome checking_stage(Conversion &c)
{
	const Request &r = c.request;
	if (r.output_path != nullptr && !r.output_surely_new &&
		platform::entry_exists_at(r.output_folder, output_name(r)))
		return failed(c, Outcome::output_exists, r.output_path, 0);

	// Writing over the work file would destroy an input that is the work
	// file.
	if (platform::same_file(r.input, r.work_path))
		return Outcome::usage;
	c.work_lock = platform::open_work_locked(r.work_path);
	if (c.work_lock == platform::no_handle)
		return failed(c, Outcome::usage, r.work_path, platform::last_error());
	platform::Handle work = platform::duplicate(c.work_lock);
	if (work == platform::no_handle) {
		Outcome outcome = failed(c, Outcome::usage, r.work_path, platform::last_error());
		// Nothing written, so nothing of an earlier run's may stay.
		(void)platform::empty(c.work_lock);
		return outcome;
	}
	// Written over from the start and cut at its close to what the join
	// wrote, so that the writing stage reads no earlier run's tail.
	textio::attach_over(c.work_writer, work);

	std::string input_shown;
	textio::print(*r.console, messages::checking, {platform::shown_path(r.input_name, input_shown)});
	(void)textio::flush(*r.console);
	bool beside = start_writing_beside(c);
	std::int64_t joined = passes::join_soft_breaks(c.join, c.input, c.work_writer);
	// The work file is closed, and so cut, before the verdict is printed,
	// so that a failed write is never followed by a report of success.
	bool work_ok = textio::close(c.work_writer);
	// The output written beside may have taken the room on the disk that
	// the work file needed. Written one after the other, the work file
	// would have had it: so the output goes, and the join starts again.
	if (beside && !work_ok && !c.input.failed && start_again(c)) {
		joined = passes::join_soft_breaks(c.join, c.input, c.work_writer);
		work_ok = textio::close(c.work_writer);
	}
	c.result.joined = joined;
	if (c.input.failed)
		return failed(c, Outcome::cannot_read_input, r.input_name, c.input.error);
	if (!work_ok)
		return failed(c, Outcome::cannot_write_work, r.work_path, c.work_writer.error);
	if (joined == 0)
		return Outcome::nothing_to_join;

	textio::print(*r.console, messages::qp_form);
	textio::print(*r.console, messages::joined, {joined});
	(void)textio::flush(*r.console);
	return Outcome::proceed;
}

} // namespace tavlo::run
