// Windows threads: the run's second thread.
#include "platform/platform.h"

#include <windows.h>

#include <cstdint>

namespace tavlo::platform {

namespace {

// 32-bit Windows starts a thread on a stack aligned to 4 bytes only; the
// compiler's SSE code expects 16.
#if defined(__i386__)
__attribute__((force_align_arg_pointer))
#endif
DWORD WINAPI
thread_main(LPVOID t)
{
	auto *thread = static_cast<Thread *>(t);
	thread->entry(thread->arg);
	return 0;
}

} // namespace

bool start_thread(Thread &t, void (*entry)(void *), void *arg)
{
	t.entry = entry;
	t.arg = arg;
	HANDLE h = CreateThread(nullptr, 0, thread_main, &t, 0, nullptr);
	t.running = h != nullptr;
	t.native = reinterpret_cast<std::uintptr_t>(h);
	return t.running;
}

void join_thread(Thread &t)
{
	if (!t.running)
		return;
	HANDLE h = reinterpret_cast<HANDLE>(t.native);
	WaitForSingleObject(h, INFINITE);
	CloseHandle(h);
	t.running = false;
}

} // namespace tavlo::platform
