#include "run/run.h"

#include <cstring>

#include "run/conversion.h"
#include "run/messages.h"

namespace tavlo::run {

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

Outcome failed(Conversion &c, Outcome outcome, const char *path, int error)
{
	c.msg.result.failed_path = path;
	c.msg.result.error = error;
	return outcome;
}

Outcome refusal(platform::WorkStatus status)
{
	switch (status) {
	case platform::WorkStatus::not_plain_file:
		return Outcome::work_not_plain_file;
	case platform::WorkStatus::other_links:
		return Outcome::work_other_links;
	case platform::WorkStatus::other_owner:
		return Outcome::work_other_owner;
	case platform::WorkStatus::ok:
	case platform::WorkStatus::failed:
		break;
	}
	return Outcome::proceed;
}

// The console says only its usage line where its own work file cannot be
// taken or the conversion cannot go on, never a reason; a work file taken
// after all is written to, so one refused cannot be.
void print_ending(textio::OutStream &console, const Request &r, const Result &result)
{
	namespace msg = messages;
	std::string in, out, work, left;
	auto shown = [](const char *path, std::string &buf) { return platform::shown_path(path, buf); };
	switch (result.outcome) {
	case Outcome::converted:
		textio::print(console, msg::converted, {shown(r.input_name, in), shown(r.output_path, out)});
		textio::print(console, msg::relabelled);
		textio::print(console, msg::decoded, {result.decoded});
		textio::print(console, msg::ok);
		break;
	case Outcome::work_not_plain_file:
	case Outcome::work_other_links:
	case Outcome::work_other_owner:
		if (r.work_path == nullptr) {
			textio::print(console, msg::cannot_write, {shown(work_name(r), work)});
			break;
		}
		textio::print(console, msg::usage);
		break;
	// No conversion ends as `proceed`; named here, with the ends that say
	// only the usage line, so that the switch still names every outcome.
	case Outcome::proceed:
	case Outcome::input_is_work:
	case Outcome::cannot_open_work:
	case Outcome::cannot_duplicate_work:
	case Outcome::cannot_rewind_work:
	case Outcome::no_output:
	case Outcome::cannot_create_output:
		textio::print(console, msg::usage);
		break;
	case Outcome::output_exists:
		textio::print(console, msg::already_exists, {shown(r.output_path, out)});
		break;
	case Outcome::nothing_to_join:
		textio::print(console, msg::nothing_to_join);
		break;
	case Outcome::cannot_read_input:
		textio::print(console, msg::cannot_read, {shown(r.input_name, in)});
		break;
	case Outcome::cannot_write_work:
		textio::print(console, msg::cannot_write, {shown(work_name(r), work)});
		break;
	case Outcome::cannot_read_work:
		textio::print(console, msg::cannot_read, {shown(work_name(r), work)});
		break;
	case Outcome::cannot_write_output:
		textio::print(console, msg::cannot_write, {shown(r.output_path, out)});
		break;
	case Outcome::temporary_left:
		textio::print(console, msg::converted, {shown(r.input_name, in), shown(r.output_path, out)});
		textio::print(console, msg::relabelled);
		textio::print(console, msg::decoded, {result.decoded});
		textio::print(console, msg::cannot_write, {shown(result.failed_path, left)});
		break;
	}
}

// Default-initialised, not value-initialised: the blocks are left as the
// allocator gives them, so a run touches only the pages it uses, as a
// small message needs few of its few MiB.
std::unique_ptr<Conversion> new_conversion() { return std::make_unique_for_overwrite<Conversion>(); }

namespace {

// The one way out of a conversion: stops the stage beside, closes every
// stream, takes back an output that is not complete, empties a work file
// that could not be written (it may have filled the disk), and says how it
// ended on the console, if it was given one.
Result finish(Conversion &c, Outcome outcome)
{
	const Request &r = c.msg.request;
	// A writing stage beside a join pass that did not go through is over.
	stop_writing_beside(c);
	bool output_ok = textio::close(c.output);
	if (outcome == Outcome::converted && !output_ok)
		outcome = failed(c, Outcome::cannot_write_output, r.output_path, c.output.msg.error);
	(void)textio::close(c.work_writer);
	textio::release(c.work_reader);
	textio::release(c.input);
	if (c.work_writer.msg.failed && c.work_lock != platform::no_handle)
		(void)platform::truncate(c.work_lock);
	platform::close_work_lock(c.work_lock);
	c.work_lock = platform::no_handle;
	platform::discard_temporary(c.temporary);

	c.msg.result.outcome = outcome;
	c.msg.result.written = c.output.msg.written;
	c.msg.result.decoded = c.write.scan.msg.decoded_count;
	if (r.console != nullptr)
		print_ending(*r.console, r, c.msg.result);
	return c.msg.result;
}

} // namespace

Result convert(Conversion &c, const Request &request)
{
	c.msg = MessageRun{};
	c.msg.request = request;
	// The threads it may start, in the order they are given.
	c.work_reader.may_thread = request.threads >= 1;
	c.input.may_thread = request.threads >= 2;
	c.output.may_thread = request.threads >= 3;
	c.work_writer.may_thread = request.threads >= 4;
	passes::reset(c.join);
	passes::reset(c.write);
	// Counts from here what this conversion writes, if anything.
	c.output.msg.written = 0;
	if (request.input_range.length >= 0)
		textio::attach_range(c.input, request.input, request.input_range.offset,
			static_cast<std::uint64_t>(request.input_range.length));
	else
		textio::attach(c.input, request.input);
	c.input.msg.unquote_from = request.unquote_from;
	if (request.output_into != platform::no_handle) {
		std::int64_t at = platform::position(request.output_into);
		if (at < 0)
			return finish(c,
				failed(c, Outcome::cannot_write_output, request.output_path, platform::last_error()));
		c.msg.output_start = static_cast<std::uint64_t>(at);
	}
	Outcome outcome = checking_stage(c);
	if (outcome == Outcome::proceed)
		outcome = writing_stage(c);
	return finish(c, outcome);
}

namespace {

// How a run of tavlo ends, as its exit status.
enum class Status { converted = 0, failed = 1 };

[[nodiscard]] int exit_status(Status s) { return static_cast<int>(s); }

} // namespace

int run(int argc, char **argv)
{
	platform::StartStatus started = platform::setup_process();
	platform::Arguments arguments;
	platform::command_line(argc, argv, arguments);
	auto console = std::make_unique_for_overwrite<textio::OutStream>();
	textio::attach(*console, platform::standard_output());
	// A console closed at start is one that cannot be written: the run
	// goes on, and its status says the messages were lost.
	if (started == platform::StartStatus::console_closed)
		console->msg.failed = true;

	auto usage = [&console] {
		textio::print(*console, messages::usage);
		(void)textio::close(*console);
		return exit_status(Status::failed);
	};
	if (started != platform::StartStatus::ok && started != platform::StartStatus::console_closed)
		return usage();
	std::string exe;
	if (!platform::executable_path(exe, argc > 0 ? argv[0] : nullptr))
		return usage();
	// The executable's path with its name's extension made ".tmp" is at
	// most four bytes longer; one more holds the NUL.
	std::string work_path(exe.size() + 5, '\0');
	std::size_t work_len = derive_work_path(exe, work_path.data(), work_path.size());
	if (work_len == 0 || argc < 2)
		return usage();
	work_path.resize(work_len);

	platform::Handle in = platform::open_read(argv[1]);
	if (in == platform::no_handle)
		return usage();
	Request request;
	request.input_name = argv[1];
	request.input = in;
	request.output_path = argc > 2 ? argv[2] : nullptr;
	// Where the system makes one, an unnamed temporary: a run that ends in
	// any way, SIGKILL too, leaves nothing of it.
	request.publish.unnamed = true;
	request.work_path = work_path.c_str();
	request.console = console.get();
	Result result = convert(*new_conversion(), request);
	bool console_ok = textio::close(*console);
	return exit_status(result.outcome == Outcome::converted && console_ok ? Status::converted : Status::failed);
}

} // namespace tavlo::run
