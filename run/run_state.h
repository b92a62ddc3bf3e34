// What the run driver holds for the whole run: the command line, the work
// file's path, the streams and how the run is going. Only the driver's own
// files see this; the passes get their streams as arguments.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"
#include "textio/textio.h"

namespace tavlo::run {

// Where a stage left the run. Every value but `proceed` ends it, and only
// `finish` turns one into console messages and an exit status.
enum class Outcome {
	proceed,
	converted,
	usage,
	output_exists,
	nothing_to_join,
	cannot_read_input,
	cannot_write_work,
	cannot_read_work,
	cannot_write_output,
};

extern const char *input_path;
extern const char *output_path; // null when no OUTPUT was given
extern std::string work_path;   // sized from the executable's path at start

extern textio::InStream input_stream;
extern textio::OutStream work_writer;
extern textio::InStream work_reader;
extern textio::OutStream output_stream;
extern textio::OutStream console;

// The work file as the checking stage opened and locked it; both stages
// read and write through duplicates of it.
extern platform::Handle work_lock;

// A buffer for the console's form of one path, sized from it.
using ShownPath = std::string;

// The console's form of path (see platform::shown_path), kept in buf.
[[nodiscard]] inline std::string_view shown(const char *path, ShownPath &buf)
{
	return platform::shown_path(path, buf);
}

[[nodiscard]] Outcome checking_stage(int argc, char **argv);
[[nodiscard]] Outcome writing_stage();

// Starts the writing stage beside the join pass, once the work file is
// attached to work_writer and before anything is written to it; false when
// the message is too small for that or the platform cannot read a file
// back while it is written, and the writing stage then runs after the
// checking stage. Whatever it meets, its outcome waits for writing_stage.
[[nodiscard]] bool start_writing_beside();

// Calls off a writing stage running beside the join pass, waits for it to
// end and removes its temporary output. Nothing when none runs.
void stop_writing_beside();

} // namespace tavlo::run
