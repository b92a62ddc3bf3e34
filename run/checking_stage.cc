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
	if (!platform::truncate(c.work_lock) || !platform::rewind(c.work_lock)) {
		(void)platform::close(again);
		return false;
	}
	textio::attach_over(c.work_writer, again);
	passes::reset(c.join);
	return true;
}

// Opens the work file taken after all into c.work_lock; false, the
// system's error left as it is, when it cannot.
bool open_fallback(Conversion &c)
{
	const Request &r = c.msg.request;
	if (r.fallback_path != nullptr)
		c.work_lock = platform::open_work_locked(r.fallback_path, c.msg.work_status);
	else if (r.fallback_folder != nullptr)
		c.work_lock = platform::open_unnamed_work(r.fallback_folder);
	return c.work_lock != platform::no_handle;
}

// A work file that could not be taken: refused for what it is, with no
// error of the system's, or else `otherwise` with the system's error.
Outcome work_not_taken(Conversion &c, Outcome otherwise, const char *path)
{
	int error = platform::last_error();
	Outcome refused = refusal(c.msg.work_status);
	if (refused != Outcome::proceed)
		return failed(c, refused, path, 0);
	return failed(c, otherwise, path, error);
}

// With no work file, a message larger than its size said at the start (a
// file still growing) fills the ring with nobody to take its blocks: the
// stage beside starts now, or the blocks go on in a work file after all.
platform::Handle when_ring_full(void *arg)
{
	auto &c = *static_cast<Conversion *>(arg);
	if (start_writing_beside(c, true) || !open_fallback(c))
		return platform::no_handle;
	return platform::duplicate(c.work_lock);
}

// Attaches work_writer to the locked work file, or with none to the ring
// alone; `proceed` when it could.
Outcome attach_work(Conversion &c)
{
	const Request &r = c.msg.request;
	if (r.work_path == nullptr) {
		textio::attach(c.work_writer, c.ring, when_ring_full, &c);
		return Outcome::proceed;
	}
	// Writing over the work file would destroy an input that is the work
	// file.
	if (platform::same_file(r.input, r.work_path))
		return failed(c, Outcome::input_is_work, r.work_path, 0);
	c.work_lock = platform::open_work_locked(r.work_path, c.msg.work_status);
	if (c.work_lock == platform::no_handle)
		return work_not_taken(c, Outcome::cannot_open_work, r.work_path);
	platform::Handle work = platform::duplicate(c.work_lock);
	if (work == platform::no_handle) {
		Outcome outcome = failed(c, Outcome::cannot_duplicate_work, r.work_path, platform::last_error());
		// Nothing written, so nothing of an earlier run's may stay.
		(void)platform::truncate(c.work_lock);
		return outcome;
	}
	// Written over from the start and cut at its close to what the join
	// wrote, so that the writing stage reads no earlier run's tail.
	textio::attach_over(c.work_writer, work);
	return Outcome::proceed;
}

} // namespace

const char *work_name(const Request &r)
{
	if (r.work_path != nullptr)
		return r.work_path;
	return r.fallback_path != nullptr ? r.fallback_path : r.fallback_folder;
}

Outcome take_fallback_work(Conversion &c)
{
	if (!open_fallback(c))
		return work_not_taken(c, Outcome::cannot_write_work, work_name(c.msg.request));
	platform::Handle work = platform::duplicate(c.work_lock);
	if (work == platform::no_handle)
		return failed(c, Outcome::cannot_write_work, work_name(c.msg.request), platform::last_error());
	textio::attach_over(c.work_writer, work);
	return Outcome::proceed;
}

Outcome checking_stage(Conversion &c)
{
	const Request &r = c.msg.request;
	if (r.output_path != nullptr && !r.output_surely_new && r.output_into == platform::no_handle &&
		platform::entry_exists_at(r.output_folder, output_name(r)))
		return failed(c, Outcome::output_exists, r.output_path, 0);
	if (Outcome attached = attach_work(c); attached != Outcome::proceed)
		return attached;

	if (r.console != nullptr) {
		std::string input_shown;
		textio::print(*r.console, messages::checking, {platform::shown_path(r.input_name, input_shown)});
		(void)textio::flush(*r.console);
	}
	bool beside = start_writing_beside(c);
	// With no work file, a message larger than a block is written beside
	// the join or not held at all: where no stage can start, it takes a
	// work file after all.
	if (!beside && r.work_path == nullptr && r.output_path != nullptr && larger_than_a_block(c)) {
		if (Outcome taken = take_fallback_work(c); taken != Outcome::proceed)
			return taken;
	}
	std::int64_t joined = passes::join_soft_breaks(c.join, c.input, c.work_writer);
	// The work file is closed, and so cut, before the verdict is printed,
	// so that a failed write is never followed by a report of success.
	bool work_ok = textio::close(c.work_writer);
	// The output written beside may have taken the room on the disk that
	// the work file needed. Written one after the other, the work file
	// would have had it: so the output goes, and the join starts again.
	// With no work file beside the output, nothing else took the room.
	if (beside && !work_ok && !c.input.msg.failed && r.work_path != nullptr && start_again(c)) {
		joined = passes::join_soft_breaks(c.join, c.input, c.work_writer);
		work_ok = textio::close(c.work_writer);
	}
	if (c.input.msg.failed)
		return failed(c, Outcome::cannot_read_input, r.input_name, c.input.msg.error);
	if (!work_ok) {
		// A fallback taken when the ring filled, and refused.
		Outcome refused = refusal(c.msg.work_status);
		if (refused != Outcome::proceed)
			return failed(c, refused, work_name(r), 0);
		return failed(c, Outcome::cannot_write_work, work_name(r), c.work_writer.msg.error);
	}
	if (joined == 0)
		return Outcome::nothing_to_join;

	if (r.console != nullptr) {
		textio::print(*r.console, messages::qp_form);
		textio::print(*r.console, messages::joined, {joined});
		(void)textio::flush(*r.console);
	}
	return Outcome::proceed;
}

} // namespace tavlo::run
