// The writing stage: the work file back through the header and body passes
// into a new output. A large message has it run on a thread of its own
// beside the join pass, taking the work file's blocks from the ring as the
// join writes them; the conversion still takes its results only after the
// checking stage's.
#include "run/conversion.h"

namespace tavlo::run {

namespace {

// The passes from the work file into the temporary output, both attached.
// What fails goes to `failure`, the stage's own: beside the join it is not
// the checking stage's to see until the stage has ended.
Outcome write_output(Conversion &c, Failure &failure)
{
	passes::rewrite_header(c.write, c.work_reader, c.output);
	passes::decode_body(c.write, c.work_reader, c.output);
	if (c.work_reader.msg.failed) {
		failure = Failure{work_name(c.msg.request), c.work_reader.msg.error};
		return Outcome::cannot_read_work;
	}
	if (!textio::close(c.output)) {
		failure = Failure{c.msg.request.output_path, c.output.msg.error};
		return Outcome::cannot_write_output;
	}
	return Outcome::proceed;
}

void write_beside(void *arg)
{
	auto &c = *static_cast<Conversion *>(arg);
	c.msg.beside_outcome = write_output(c, c.msg.beside_failure);
}

// Creates the output's temporary file and attaches c.output to it; false,
// the system's error left as it is, when it cannot.
bool create_output(Conversion &c, platform::OpenStatus &status)
{
	if (c.msg.request.output_into != platform::no_handle) {
		// Into the caller's file, from where the conversion started: what
		// an output started before wrote there is cut away first.
		platform::Handle into = c.msg.request.output_into;
		status = platform::OpenStatus::failed;
		if (!platform::seek(into, c.msg.output_start) || !platform::cut(into, c.msg.output_start))
			return false;
		platform::Handle out = platform::duplicate(into);
		if (out == platform::no_handle)
			return false;
		textio::attach(c.output, out);
		c.output.msg.quote_from = c.msg.request.quote_from;
		return true;
	}
	platform::Handle out = platform::create_temporary_at(c.temporary, c.msg.request.output_folder,
		output_name(c.msg.request), c.input.msg.source.handle, c.msg.request.publish, status);
	if (out == platform::no_handle)
		return false;
	textio::attach(c.output, out);
	c.output.msg.quote_from = c.msg.request.quote_from;
	return true;
}

Outcome publish(Conversion &c)
{
	if (c.msg.request.output_into != platform::no_handle)
		return Outcome::converted;
	// Published only if still absent: a file that appeared since the check
	// is left as it is.
	switch (platform::publish_temporary_at(c.temporary, c.msg.request.output_folder, output_name(c.msg.request))) {
	case platform::PublishStatus::published:
		return Outcome::converted;
	case platform::PublishStatus::exists:
		return failed(c, Outcome::output_exists, c.msg.request.output_path, 0);
	case platform::PublishStatus::temporary_left:
		return failed(c, Outcome::temporary_left, platform::hidden_path(c.temporary), platform::last_error());
	case platform::PublishStatus::failed:
		break;
	}
	return failed(c, Outcome::cannot_write_output, c.msg.request.output_path, platform::last_error());
}

} // namespace

bool larger_than_a_block(const Conversion &c)
{
	if (c.msg.request.input_range.length >= 0)
		return c.msg.request.input_range.length > static_cast<std::int64_t>(textio::block_size);
	return platform::file_size(c.input.msg.source.handle) > static_cast<std::int64_t>(textio::block_size);
}

bool start_writing_beside(Conversion &c, bool whatever_the_size)
{
	// A message within one block is done before a thread would start.
	// The Windows build keeps the stages one after the other.
	if (!platform::reads_beside_writes || c.msg.request.output_path == nullptr || c.msg.request.threads < 1 ||
		(!whatever_the_size && !larger_than_a_block(c)))
		return false;
	// A work file's stream takes the ring now; one with none has it already.
	bool handed = c.work_writer.msg.ring == nullptr;
	if (handed)
		textio::hand_over(c.work_writer, c.ring);
	textio::attach(c.work_reader, c.ring);
	// The output is created again after the join.
	platform::OpenStatus status;
	if (!create_output(c, status)) {
		textio::release(c.work_reader);
		if (handed)
			textio::hand_back(c.work_writer);
		return false;
	}
	passes::reset(c.write);
	if (!textio::start_stage(c.beside, write_beside, &c, c.ring)) {
		(void)textio::close(c.output);
		platform::discard_temporary(c.temporary);
		textio::release(c.work_reader);
		if (handed)
			textio::hand_back(c.work_writer);
		return false;
	}
	return true;
}

void stop_writing_beside(Conversion &c)
{
	if (!textio::running(c.beside))
		return;
	textio::call_off_stage(c.beside);
	(void)textio::close(c.output);
	textio::release(c.work_reader);
	platform::discard_temporary(c.temporary);
	// What the called-off stage met is not the conversion's failure.
	c.msg.beside_outcome = Outcome::proceed;
}

Outcome writing_stage(Conversion &c)
{
	if (textio::running(c.beside)) {
		textio::await_stage(c.beside);
		if (c.msg.beside_outcome != Outcome::proceed)
			return failed(c, c.msg.beside_outcome, c.msg.beside_failure.path, c.msg.beside_failure.error);
		return publish(c);
	}

	if (c.work_lock == platform::no_handle) {
		// No work file: the whole text is in the ring.
		textio::attach(c.work_reader, c.ring);
	} else {
		// Read back through the file this run wrote and still holds
		// locked, not by its name, which may name another file by now.
		platform::Handle work = platform::duplicate(c.work_lock);
		if (work == platform::no_handle)
			return failed(
				c, Outcome::cannot_duplicate_work, work_name(c.msg.request), platform::last_error());
		textio::attach_own_work(c.work_reader, work);
		if (!platform::rewind(work))
			return failed(c, Outcome::cannot_rewind_work, work_name(c.msg.request), platform::last_error());
	}

	if (c.msg.request.output_path == nullptr)
		return Outcome::no_output;
	// The output is written under a temporary name and takes its own name
	// only when complete, so no run, however it ends, leaves part of one.
	platform::OpenStatus status;
	if (!create_output(c, status)) {
		// A path the output could take but its hidden temporary could not,
		// or the caller's open file, which could not be written from its
		// offset.
		bool writing =
			status == platform::OpenStatus::too_long || c.msg.request.output_into != platform::no_handle;
		Outcome outcome = writing ? Outcome::cannot_write_output : Outcome::cannot_create_output;
		return failed(c, outcome, c.msg.request.output_path, platform::last_error());
	}
	passes::reset(c.write);
	Failure failure;
	Outcome outcome = write_output(c, failure);
	return outcome == Outcome::proceed ? publish(c) : failed(c, outcome, failure.path, failure.error);
}

} // namespace tavlo::run
