// The system's calls made to fail inside the unit tests' own process, as a
// failing disk, a lost descriptor or a folder that refuses a name would
// fail them, where nothing a test can arrange with files, rights and
// limits brings the failure about. Linux alone: injected_calls.cc defines
// the calls ahead of the C library's, and passes each on to it.
#pragma once

#include <string>

namespace tavlo::testing {

enum class Call {
	read,      // of the file
	write,     // to the file
	rewind,    // lseek to its start
	tell,      // lseek asking where it stands
	cut,       // ftruncate
	duplicate, // fcntl(F_DUPFD_CLOEXEC)
	close,     // of the file
	link,      // linkat, any
	unlink,    // unlinkat, any
	unnamed,   // an openat making an unnamed file (O_TMPFILE), any
};

// The file a call is made on: the one at a path when injected (it must
// exist then), or any file with no name (an unnamed temporary).
struct Target {
	std::string path; // empty: a file with no name
};

// After `skip` calls of `call` on `target`, the next fails with `error`,
// once. Up to two at a time, each for a call of its own.
void inject(Call call, const Target &target, int skip, int error);

// No call fails from here; how many did since the last clear.
int clear_injection();

} // namespace tavlo::testing
