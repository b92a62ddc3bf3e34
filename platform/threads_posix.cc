// POSIX threads: the run's second thread, started with every signal
// blocked.
#include "platform/platform.h"

#include <csignal>
#include <cstdint>
#include <pthread.h>

namespace tavlo::platform {

namespace {

void *thread_main(void *t)
{
	auto *thread = static_cast<Thread *>(t);
	thread->entry(thread->arg);
	return nullptr;
}

} // namespace

static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t));

bool start_thread(Thread &t, void (*entry)(void *), void *arg)
{
	t.entry = entry;
	t.arg = arg;
	// The new thread starts with every signal blocked, so a stop signal
	// always goes to the run's own thread, where block_stops holds it off
	// while the temporary file changes state.
	sigset_t all;
	sigset_t saved;
	(void)sigfillset(&all);
	(void)pthread_sigmask(SIG_SETMASK, &all, &saved);
	pthread_t id;
	t.running = pthread_create(&id, nullptr, thread_main, &t) == 0;
	(void)pthread_sigmask(SIG_SETMASK, &saved, nullptr);
	t.native = t.running ? static_cast<std::uintptr_t>(id) : 0;
	return t.running;
}

void join_thread(Thread &t)
{
	if (!t.running)
		return;
	(void)pthread_join(static_cast<pthread_t>(t.native), nullptr);
	t.running = false;
}

} // namespace tavlo::platform
