// A guard for tests of threads that may hang: the body runs on a thread of
// its own, and the test binary ends with a failure if the body has not
// returned in time. A hang is the fault such a test looks for, so it must
// show as a failure, not as a test run that never ends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <utility>

namespace tavlo::testing {

template <class Body>
void within_deadline(const char *what, Body body, std::chrono::seconds limit = std::chrono::seconds(30))
{
	std::packaged_task<void()> task(std::move(body));
	std::future<void> done = task.get_future();
	std::thread runner(std::move(task));
	if (done.wait_for(limit) != std::future_status::ready) {
		// The hung thread still uses the test's objects: nothing after
		// this could be trusted, so the binary ends here.
		ADD_FAILURE() << what << " did not end within " << limit.count() << " s";
		(void)std::fflush(stdout);
		std::_Exit(1);
	}
	runner.join();
	done.get();
}

} // namespace tavlo::testing
