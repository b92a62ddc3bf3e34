// The writing stage: the work file back through the header and body passes
// into a new output. A large message has it run on a thread of its own
// beside the join pass, reading the work file back as it is written; the
// run still takes its results only after the checking stage's.
#include "passes/passes.h"
#include "run/run_state.h"

namespace tavlo::run {

namespace {

// The writing stage beside the join pass, and what it left.
textio::Handover work_handover;
platform::Thread beside;
Outcome beside_outcome = Outcome::proceed;
std::int64_t beside_decoded = 0;

// The passes from the work file into the temporary output, both attached.
Outcome write_output()
{
	passes::rewrite_header(work_reader, output_stream);
	passes::decode_body(work_reader, output_stream);
	if (work_reader.failed)
		return Outcome::cannot_read_work;
	if (!textio::close(output_stream))
		return Outcome::cannot_write_output;
	return Outcome::proceed;
}

void write_beside(void * /*unused*/)
{
	// This thread's own scan state, as the join pass leaves its own.
	passes::reset_scan_state();
	beside_outcome = write_output();
	beside_decoded = passes::scan.decoded_count;
}

// Creates the output's temporary file and attaches output_stream to it.
bool create_output()
{
	platform::OpenStatus status;
	platform::Handle out = platform::create_temporary(output_path, input_stream.handle, status);
	if (out == platform::no_handle)
		return false;
	textio::attach(output_stream, out);
	return true;
}

Outcome publish()
{
	// Published only if still absent: a file that appeared since the check
	// is left as it is.
	switch (platform::publish_temporary(output_path)) {
	case platform::PublishStatus::published:
		return Outcome::converted;
	case platform::PublishStatus::exists:
		return Outcome::output_exists;
	case platform::PublishStatus::failed:
		break;
	}
	return Outcome::cannot_write_output;
}

} // namespace

bool start_writing_beside()
{
	// A message within one block is done before a thread would start.
	if (!platform::reads_beside_writes || output_path == nullptr ||
		platform::file_size(input_stream.handle) <= static_cast<std::int64_t>(textio::block_size))
		return false;
	platform::Handle work = platform::duplicate(work_lock);
	if (work == platform::no_handle)
		return false;
	textio::attach_own_work(work_reader, work, work_handover);
	if (!create_output()) {
		textio::close(work_reader);
		return false;
	}
	if (!platform::start_thread(beside, write_beside, nullptr)) {
		(void)textio::close(output_stream);
		platform::discard_temporary();
		textio::close(work_reader);
		return false;
	}
	textio::hand_over(work_writer, work_handover);
	return true;
}

void stop_writing_beside()
{
	if (!beside.running)
		return;
	textio::call_off(work_handover);
	platform::join_thread(beside);
	(void)textio::close(output_stream);
	textio::close(work_reader);
	platform::discard_temporary();
}

Outcome writing_stage()
{
	if (beside.running) {
		platform::join_thread(beside);
		passes::scan.decoded_count = beside_decoded;
		return beside_outcome == Outcome::proceed ? publish() : beside_outcome;
	}

	// Read back through the file this run wrote and still holds locked, not
	// by its name, which may name another file by now.
	platform::Handle work = platform::duplicate(work_lock);
	if (work == platform::no_handle)
		return Outcome::usage;
	textio::attach_own_work(work_reader, work);
	if (!platform::rewind(work))
		return Outcome::usage;

	if (output_path == nullptr)
		return Outcome::usage;
	// The output is written under a temporary name and takes its own name
	// only when complete, so no run, however it ends, leaves part of one.
	if (!create_output())
		return Outcome::usage;
	Outcome outcome = write_output();
	return outcome == Outcome::proceed ? publish() : outcome;
}

} // namespace tavlo::run
