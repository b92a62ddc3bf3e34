// The checking stage: the command line, the work file, and the join pass
// from the input into the work file.
#include "passes/passes.h"
#include "run/messages.h"
#include "run/run.h"
#include "run/run_state.h"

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
bool start_again()
{
	stop_writing_beside();
	if (!textio::restart(input_stream))
		return false;
	platform::Handle again = platform::duplicate(work_lock);
	if (again == platform::no_handle)
		return false;
	if (!platform::empty(work_lock) || !platform::rewind(work_lock)) {
		(void)platform::close(again);
		return false;
	}
	textio::attach(work_writer, again);
	passes::reset_scan_state();
	return true;
}

} // namespace

Outcome checking_stage(int argc, char **argv)
{
	std::string exe;
	if (!platform::executable_path(exe, argc > 0 ? argv[0] : nullptr))
		return Outcome::usage;
	// The executable's path with its name's extension made ".tmp" is at
	// most four bytes longer; one more holds the NUL.
	work_path.resize(exe.size() + 5);
	std::size_t work_len = derive_work_path(exe, work_path.data(), work_path.size());
	if (work_len == 0)
		return Outcome::usage;
	work_path.resize(work_len);

	if (argc < 2)
		return Outcome::usage;
	input_path = argv[1];
	output_path = argc > 2 ? argv[2] : nullptr;

	platform::OpenStatus status;
	platform::Handle in = platform::open_read(input_path, status);
	if (in == platform::no_handle)
		return Outcome::usage;
	textio::attach(input_stream, in);

	if (output_path != nullptr && platform::entry_exists(output_path))
		return Outcome::output_exists;

	// Emptying the work file would destroy an input that is the work file.
	if (platform::same_file(in, work_path.c_str()))
		return Outcome::usage;
	work_lock = platform::open_work_locked(work_path.c_str());
	platform::Handle work = work_lock != platform::no_handle ? platform::duplicate(work_lock) : platform::no_handle;
	if (work == platform::no_handle)
		return Outcome::usage;
	textio::attach(work_writer, work);

	ShownPath input_shown;
	textio::print(console, messages::checking, {shown(input_path, input_shown)});
	(void)textio::flush(console);
	bool beside = start_writing_beside();
	std::int64_t joined = passes::join_soft_breaks(input_stream, work_writer);
	// The work file is closed before the verdict is printed, so that a
	// failed write is never followed by a report of success.
	bool work_ok = textio::close(work_writer);
	// The output written beside may have taken the room on the disk that
	// the work file needed. Written one after the other, the work file
	// would have had it: so the output goes, and the join starts again.
	if (beside && !work_ok && !input_stream.failed && start_again()) {
		joined = passes::join_soft_breaks(input_stream, work_writer);
		work_ok = textio::close(work_writer);
	}
	if (input_stream.failed)
		return Outcome::cannot_read_input;
	if (!work_ok)
		return Outcome::cannot_write_work;
	if (joined == 0)
		return Outcome::nothing_to_join;

	textio::print(console, messages::qp_form);
	textio::print(console, messages::joined, {joined});
	(void)textio::flush(console);
	return Outcome::proceed;
}

} // namespace tavlo::run
