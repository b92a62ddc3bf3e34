#include "run/run.h"

#include <cstring>

#include "passes/scan_state.h"
#include "run/messages.h"
#include "run/run_state.h"

namespace tavlo::run {

const char *input_path;
const char *output_path;
std::string work_path;

textio::InStream input_stream;
textio::OutStream work_writer;
textio::InStream work_reader;
textio::OutStream output_stream;
textio::OutStream console;

platform::Handle work_lock = platform::no_handle;

std::size_t derive_work_path(std::string_view exe, char *out, std::size_t cap)
{
	std::size_t name = exe.size();
	while (name > 0 && !platform::is_separator(exe[name - 1]))
		--name;
	std::size_t dot = exe.rfind('.');
	bool has_extension = dot != std::string_view::npos && dot >= name;
	std::string_view stem = has_extension ? exe.substr(0, dot) : exe;
	constexpr std::string_view extension = ".tmp";
	if (exe.empty() || stem.size() + extension.size() >= cap)
		return 0;
	std::memcpy(out, stem.data(), stem.size());
	std::memcpy(out + stem.size(), extension.data(), extension.size());
	std::size_t len = stem.size() + extension.size();
	out[len] = '\0';
	return len;
}

namespace {

// The one way out of a run: says how it ended, closes every stream, takes
// back an output that is not complete, empties a work file that could not
// be written (it may have filled the disk), and gives the exit status.
int finish(Outcome outcome)
{
	namespace msg = messages;
	// A writing stage beside a join pass that did not go through is over.
	stop_writing_beside();
	bool output_ok = textio::close(output_stream);
	if (outcome == Outcome::converted && !output_ok)
		outcome = Outcome::cannot_write_output;
	(void)textio::close(work_writer);
	textio::close(work_reader);
	textio::close(input_stream);
	if (work_writer.failed && work_lock != platform::no_handle)
		(void)platform::empty(work_lock);
	platform::unlock(work_lock);
	work_lock = platform::no_handle;
	platform::discard_temporary();

	ShownPath in, out, work;
	switch (outcome) {
	case Outcome::converted:
		textio::print(console, msg::converted, {shown(input_path, in), shown(output_path, out)});
		textio::print(console, msg::relabelled);
		textio::print(console, msg::decoded, {passes::scan.decoded_count});
		textio::print(console, msg::ok);
		break;
	case Outcome::proceed:
	case Outcome::usage:
		textio::print(console, msg::usage);
		break;
	case Outcome::output_exists:
		textio::print(console, msg::already_exists, {shown(output_path, out)});
		break;
	case Outcome::nothing_to_join:
		textio::print(console, msg::nothing_to_join);
		break;
	case Outcome::cannot_read_input:
		textio::print(console, msg::cannot_read, {shown(input_path, in)});
		break;
	case Outcome::cannot_write_work:
		textio::print(console, msg::cannot_write, {shown(work_path.c_str(), work)});
		break;
	case Outcome::cannot_read_work:
		textio::print(console, msg::cannot_read, {shown(work_path.c_str(), work)});
		break;
	case Outcome::cannot_write_output:
		textio::print(console, msg::cannot_write, {shown(output_path, out)});
		break;
	}
	bool console_ok = textio::close(console);
	return outcome == Outcome::converted && console_ok ? 0 : 1;
}

} // namespace

int run(int argc, char **argv)
{
	platform::StartStatus started = platform::start();
	platform::command_line(argc, argv);
	passes::reset_scan_state();
	input_path = output_path = nullptr;
	textio::attach(console, platform::standard_output());
	// A console closed at start is one that cannot be written: the run
	// goes on, and its status says the messages were lost.
	if (started == platform::StartStatus::console_closed)
		console.failed = true;

	Outcome outcome = started == platform::StartStatus::ok || started == platform::StartStatus::console_closed
		? checking_stage(argc, argv)
		: Outcome::usage;
	if (outcome == Outcome::proceed)
		outcome = writing_stage();
	return finish(outcome);
}

} // namespace tavlo::run
