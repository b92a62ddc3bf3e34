// The ending signals during a run: held off on every thread, and waited
// for on a thread of their own, which removes what the run left.
#include "folder/folder.h"

namespace tavlo::folder {

namespace {

// Waits for an ending signal on a thread of its own; then nothing more is
// handed out, every temporary in DEST goes, the private folder with it,
// and the run ends as the signal would end it. The workers are not waited
// for: none can publish or create a temporary once the table is swept.
void signal_main(void *arg)
{
	Run &run = *static_cast<Run *>(arg);
	int sig = platform::wait_stop_signal();
	run.stopping.store(true, std::memory_order_release);
	platform::sweep_temporaries();
	remove_private(run);
	platform::end_by_signal(sig);
}

} // namespace

void start_signal_thread(Run &run)
{
	// With no thread to wait for them, the signals go to the handler of
	// setup_process, which removes the temporaries in DEST but not the
	// private folder.
	if (!platform::start_thread(run.signal_thread, signal_main, &run))
		platform::release_stop_signals();
}

} // namespace tavlo::folder
