// One conversion of a message, as a value: everything a conversion changes
// is owned by a Conversion and passed by reference through the stages and
// passes, so that conversions can run side by side, one per thread.
//
// A message flows through it so: the checking stage takes the open INPUT
// through the join pass into the work file; the writing stage reads the
// work file back through the header and body passes into a temporary file
// beside OUTPUT, which takes OUTPUT's name once complete. A message larger
// than a block has the writing stage run beside the join pass, on a thread
// of its own, with its own pass state, taking the join's blocks from a ring
// in memory as they are written to the work file (see textio/overlap.h). `finish` alone ends a conversion: it
// stops what still runs, closes every stream and says how it went.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "passes/passes.h"
#include "platform/platform.h"
#include "textio/overlap.h"
#include "textio/textio.h"

namespace tavlo::run {

// Where a stage left the conversion, each failure by its cause. Every
// value but `proceed` ends it.
enum class Outcome {
	proceed,
	converted,
	output_exists,
	nothing_to_join,
	cannot_read_input,
	cannot_write_work,
	cannot_read_work,
	cannot_write_output,
	// OUTPUT published, but its hidden temporary, a second name of it,
	// could not be removed: `failed_path` names it.
	temporary_left,
	input_is_work,         // writing over the work file would destroy INPUT
	cannot_open_work,      // the system's error
	work_not_plain_file,   // a work file refused: a link, FIFO, device or folder
	work_other_links,      // a work file refused: more names than its own
	work_other_owner,      // a work file refused: not the runner's
	cannot_duplicate_work, // its handle, to write or read it through
	cannot_rewind_work,    // to read it back from the start
	no_output,             // no OUTPUT named: the checking stage alone ran
	cannot_create_output,  // OUTPUT's temporary
};

// The last of the outcomes, for tables that name each.
inline constexpr Outcome last_outcome = Outcome::cannot_create_output;

// The bytes of an input file a message lies in; length -1: the whole file.
struct Range {
	std::uint64_t offset = 0;
	std::int64_t length = -1;
};

// One message to convert.
struct Request {
	const char *input_name = nullptr;             // INPUT as the messages name it
	platform::Handle input = platform::no_handle; // open for reading; the conversion closes it
	const char *output_path = nullptr;            // none: the checking stage only
	// OUTPUT as it is made: output_name (none: output_path) within
	// output_folder, which a caller that has opened OUTPUT's folder gives,
	// so that no link on the way is followed; output_path still names it
	// in the messages.
	platform::Folder output_folder = platform::current_folder;
	const char *output_name = nullptr;
	platform::PublishOptions publish; // what OUTPUT gets besides its bytes
	// Locked and written over. None: no work file, the join's blocks go to
	// the writing stage through the ring alone (see fallback_folder).
	const char *work_path = nullptr;
	// With no work file, where a message larger than a block takes one
	// after all when the stage beside cannot start: an unnamed file in
	// fallback_folder, or, given fallback_path (a folder that makes no
	// unnamed files), that file, locked and written over as work_path is.
	const char *fallback_folder = nullptr;
	const char *fallback_path = nullptr;
	// How many threads the conversion may start, taken in this order: the
	// stage beside (or, after the join, the work file's read-ahead), the
	// input's read-ahead, the output's write-behind, the work file's
	// write-behind.
	int threads = 4;
	// Where the console lines go, each as it happens; none: nowhere.
	textio::OutStream *console = nullptr;
	// The caller made OUTPUT's folder, empty: OUTPUT is not looked up
	// before the join. Publishing still never replaces an entry, and one
	// that took the name meanwhile ends the conversion as `output_exists`.
	bool output_surely_new = false;
	// The message lies in this range of INPUT, read at its offsets (see
	// platform::read_at for the handle's position).
	Range input_range;
	// Drop one `>` from each line `>`...`>From ` of INPUT as read, and add
	// one to each line `From ` or `>`...`>From ` of OUTPUT as written.
	bool unquote_from = false;
	bool quote_from = false;
	// Given: OUTPUT is neither created nor published, nor looked for; the
	// message is written into this open file at its current offset, through
	// a duplicate of it that the conversion closes (the handle itself stays
	// the caller's, open), and output_path, which must be given too, names
	// it in failures. A
	// converted message ends as `converted`. Output started again (the
	// stage beside called off, a restart after a full disk) starts again
	// at that offset, cut back to it. After any other outcome the bytes
	// past that offset are the caller's to cut.
	platform::Handle output_into = platform::no_handle;
};

// How a conversion ended: its outcome, and for a failure the file it
// concerns and the system's error, none (0) for a refusal of the tool's own.
struct Result {
	Outcome outcome = Outcome::proceed;
	std::int64_t decoded = 0;          // escapes decoded into OUTPUT
	std::uint64_t written = 0;         // bytes written to OUTPUT (or output_into); 0: none
	const char *failed_path = nullptr; // the file a failure names
	int error = 0;                     // its errno (Windows: its error code)
};

// The file and error a failure names.
struct Failure {
	const char *path = nullptr;
	int error = 0;
};

// What a conversion learns of one message, value-initialised for each.
struct MessageRun {
	Request request;
	Result result;
	Outcome beside_outcome = Outcome::proceed; // set by the stage beside alone
	Failure beside_failure;
	// With Request::output_into: its offset as the conversion started,
	// where each start of the output writes from.
	std::uint64_t output_start = 0;
	// Why no work file was taken, where one was refused rather than failed.
	platform::WorkStatus work_status = platform::WorkStatus::ok;
};

// Everything one conversion changes. A few MiB, mostly the streams'
// blocks: made once with `new_conversion` and reused for every message,
// never cleared as a whole; its msg is, for each message.
struct Conversion {
	passes::PassState join;  // the checking stage's
	passes::PassState write; // the writing stage's, also when beside the join
	textio::InStream input;
	textio::OutStream work_writer;
	textio::InStream work_reader;
	textio::OutStream output;
	textio::Ring ring;          // the work file's blocks, from work_writer to work_reader
	textio::StageThread beside; // the writing stage beside the join pass
	// The work file as the checking stage opened and locked it; both
	// stages read and write through duplicates of it.
	platform::Handle work_lock = platform::no_handle;
	platform::Temporary temporary; // OUTPUT until it is published
	MessageRun msg;
};

// A conversion ready for any number of messages, one at a time.
[[nodiscard]] std::unique_ptr<Conversion> new_conversion();

// Converts one message: prints its console lines to request.console and
// returns how it went. Nothing is left running or open but the console.
[[nodiscard]] Result convert(Conversion &c, const Request &request);

// The console lines that end a conversion of r, as `convert` prints them.
void print_ending(textio::OutStream &console, const Request &r, const Result &result);

// The stages, for convert. Each returns `proceed` to go on.
[[nodiscard]] Outcome checking_stage(Conversion &c);
[[nodiscard]] Outcome writing_stage(Conversion &c);

// Starts the writing stage beside the join pass, taking its blocks from
// the ring, once work_writer is attached and before anything is written to
// it (with no work file: also once the ring is full and nobody takes its
// blocks); false when the message is too small for that, the conversion
// may start no thread or none starts, or the platform keeps its stages one
// after the other, and the writing stage then runs after the checking
// stage. Whatever it meets, its outcome waits for writing_stage.
[[nodiscard]] bool start_writing_beside(Conversion &c, bool whatever_the_size = false);

// INPUT, as its size says at the start, fills more than a block: a FIFO,
// which has no size, does not.
[[nodiscard]] bool larger_than_a_block(const Conversion &c);

// With no work file: takes one after all (see Request::fallback_folder)
// and attaches work_writer to it; `proceed`, or when none can be taken the
// failure of the work file, noted.
[[nodiscard]] Outcome take_fallback_work(Conversion &c);

// The work file as a failure names it: its path, or with none the folder
// a fallback is taken in.
[[nodiscard]] const char *work_name(const Request &r);

// Calls off a writing stage running beside the join pass, waits for it to
// end and removes its temporary output. Nothing when none runs.
void stop_writing_beside(Conversion &c);

// OUTPUT's name within request.output_folder.
[[nodiscard]] inline const char *output_name(const Request &r)
{
	return r.output_name != nullptr ? r.output_name : r.output_path;
}

// Notes the file and error a failure names, and returns its outcome.
Outcome failed(Conversion &c, Outcome outcome, const char *path, int error);

// The outcome of a work file that open_work_locked refused, or `proceed`
// when it was not refused.
[[nodiscard]] Outcome refusal(platform::WorkStatus status);

} // namespace tavlo::run
