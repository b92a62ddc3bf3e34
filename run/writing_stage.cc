// The writing stage: the work file back through the header and body passes
// into a new output.
#include "passes/passes.h"
#include "run/run_state.h"

namespace tavlo::run {

Outcome writing_stage()
{
	platform::OpenStatus status;
	platform::Handle work = platform::open_read(work_path, status);
	if (work == platform::no_handle)
		return Outcome::usage;
	textio::attach_own_work(work_reader, work);

	if (output_path == nullptr)
		return Outcome::usage;
	// Created only if still absent: a file that appeared since the check
	// is left as it is.
	platform::Handle out = platform::create_new(output_path, status);
	if (out == platform::no_handle)
		return status == platform::OpenStatus::exists ? Outcome::output_exists : Outcome::usage;
	output_created = true;
	textio::attach(output_stream, out);

	passes::rewrite_header(work_reader, output_stream);
	passes::decode_body(work_reader, output_stream);
	if (work_reader.failed)
		return Outcome::cannot_read_work;
	if (!textio::close(output_stream))
		return Outcome::cannot_write_output;
	return Outcome::converted;
}

} // namespace tavlo::run
