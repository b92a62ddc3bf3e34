// The writing stage: the work file back through the header and body passes
// into a new output.
#include "passes/passes.h"
#include "run/run_state.h"

namespace tavlo::run {

Outcome writing_stage()
{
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
	platform::OpenStatus status;
	platform::Handle out = platform::create_temporary(output_path, input_stream.handle, status);
	if (out == platform::no_handle)
		return Outcome::usage;
	textio::attach(output_stream, out);

	passes::rewrite_header(work_reader, output_stream);
	passes::decode_body(work_reader, output_stream);
	if (work_reader.failed)
		return Outcome::cannot_read_work;
	if (!textio::close(output_stream))
		return Outcome::cannot_write_output;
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

} // namespace tavlo::run
