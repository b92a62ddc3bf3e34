// The run driver: the entry point of a run and its two stages.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavlo::run {

// Runs the tool on its command line and returns the exit status: 0 for a
// completed conversion, 1 for every other end.
[[nodiscard]] int run(int argc, char **argv);

// Derives the work file's path from the executable's: the extension of the
// file name becomes "tmp", and a name without one gets ".tmp". A "." in a
// folder name is not an extension. Returns the length written (with a NUL
// after it), or 0 when the result does not fit in cap bytes.
[[nodiscard]] std::size_t derive_work_path(std::string_view exe, char *out, std::size_t cap);

} // namespace tavlo::run
