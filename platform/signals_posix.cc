// POSIX stop signals and process set-up: the handler that removes the
// temporaries before the process ends, the signals held off while a
// temporary changes, and the waits of a program that takes them on a
// thread of its own.
#include "platform/native_posix.h"
#include "platform/platform.h"
#include "platform/temporary_table.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/auxv.h>
#endif

namespace tavlo::platform {

namespace {

// The signals that stop a run from outside: each one whose default action
// ends the process, with or without a core dump, and that can be caught.
// Not here: SIGPIPE and SIGXFSZ, ignored so that a write fails instead; and
// the faults SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS and SIGTRAP,
// which keep their default action, for a core dump or the sanitizers. The
// real-time signals, SIGRTMIN to SIGRTMAX, join them at start, when their
// numbers are known.
constexpr int stop_signals[] = {
	SIGINT,                      // Ctrl-C
	SIGTERM,                     // kill(1)
	SIGHUP,                      // the terminal went away
	SIGQUIT,                     // Ctrl-backslash
	SIGXCPU,                     // the CPU time limit
	SIGALRM, SIGVTALRM, SIGPROF, // the interval timers, which outlive exec
	SIGUSR1, SIGUSR2,            // the tool gives them no meaning of its own
#if defined(SIGPOLL)
	SIGPOLL, // SIGIO
#endif
#if defined(SIGSTKFLT)
	SIGSTKFLT, // unused by Linux itself
#endif
#if defined(SIGPWR)
	SIGPWR, // a failing power supply
#endif
};

} // namespace

// The stop signals as a set, the real-time ones among them: made once,
// as every creation and publish of a temporary holds them off.
const sigset_t &stop_signal_set()
{
	static const sigset_t set = [] {
		sigset_t s;
		(void)sigemptyset(&s);
		for (int sig : stop_signals)
			(void)sigaddset(&s, sig);
#if defined(SIGRTMIN)
		for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
			(void)sigaddset(&s, sig);
#endif
		return s;
	}();
	return set;
}

namespace {

// Only async-signal-safe calls: the temporaries go, then the signal is
// raised again with its default action (restored by SA_RESETHAND), so the
// process ends as killed by it and a shell loop sees that.
extern "C" void on_stop_signal(int sig)
{
	int saved = errno;
	sweep(temporaries, [](int folder, const char *path) { (void)::unlinkat(folder, path, 0); });
	(void)::raise(sig);
	errno = saved;
}

} // namespace

void block_stops(sigset_t &saved) { (void)pthread_sigmask(SIG_BLOCK, &stop_signal_set(), &saved); }
void unblock_stops(const sigset_t &saved) { (void)pthread_sigmask(SIG_SETMASK, &saved, nullptr); }

namespace {

bool is_closed(int fd) { return fcntl(fd, F_GETFD) < 0 && errno == EBADF; }

// Started with rights its runner may not have: set-ID, or, on Linux, file
// capabilities or any other start the kernel flags with AT_SECURE.
bool secure_execution()
{
#if defined(__linux__)
	if (getauxval(AT_SECURE) != 0)
		return true;
#endif
	return getuid() != geteuid() || getgid() != getegid();
}

} // namespace

StartStatus setup_process()
{
	// First, so that even the usage line of a refused run fails as a write
	// to a pipe whose reader has gone, rather than ending the run.
	(void)std::signal(SIGXFSZ, SIG_IGN);
	(void)std::signal(SIGPIPE, SIG_IGN);

	// A set-user-ID or set-group-ID install, or one given file capabilities,
	// would read and write files for whoever runs it with rights that are
	// not theirs. The kernel marks each such start as secure execution;
	// it is refused before any file is opened, the null device included.
	if (secure_execution())
		return StartStatus::secure_execution;

	// Numbers 0, 1 and 2 in turn, so each open takes the one found closed.
	bool console_closed = false;
	for (int fd = 0; fd <= 2; ++fd) {
		if (!is_closed(fd))
			continue;
		if (fd == STDOUT_FILENO)
			console_closed = true;
		if (open_retrying("/dev/null", O_RDWR, 0) != fd)
			return StartStatus::failed;
	}

	const sigset_t &stop_set = stop_signal_set();
	sigset_t handled;
	(void)sigemptyset(&handled);
	for (int sig = 1; sig < NSIG; ++sig) {
		struct sigaction old {};
		// A signal the run was started ignoring (nohup, a background job)
		// stays ignored.
		if (sigismember(&stop_set, sig) != 1 || sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
			continue;
		struct sigaction act {};
		act.sa_handler = on_stop_signal;
		act.sa_mask = stop_set;
		act.sa_flags = SA_RESETHAND;
		if (sigaction(sig, &act, nullptr) == 0)
			(void)sigaddset(&handled, sig);
	}
	// Unblocked, or a mask inherited from the parent would hold them off
	// until the run had ended on its own.
	(void)pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);

	return console_closed ? StartStatus::console_closed : StartStatus::ok;
}

void hold_stop_signals() { (void)pthread_sigmask(SIG_BLOCK, &stop_signal_set(), nullptr); }

void release_stop_signals() { (void)pthread_sigmask(SIG_UNBLOCK, &stop_signal_set(), nullptr); }

int wait_stop_signal()
{
	// Those that setup_process gave its handler: a signal ignored from the
	// start stays ignored, and is never pending to be waited for.
	const sigset_t &stops = stop_signal_set();
	sigset_t handled;
	(void)sigemptyset(&handled);
	for (int sig = 1; sig < NSIG; ++sig) {
		struct sigaction now {};
		if (sigismember(&stops, sig) == 1 && sigaction(sig, nullptr, &now) == 0 &&
			now.sa_handler == on_stop_signal)
			(void)sigaddset(&handled, sig);
	}
	for (;;) {
		int sig = 0;
		if (sigwait(&handled, &sig) == 0)
			return sig;
	}
}

void end_by_signal(int sig)
{
	(void)std::signal(sig, SIG_DFL);
	sigset_t one;
	(void)sigemptyset(&one);
	(void)sigaddset(&one, sig);
	(void)::raise(sig);
	(void)pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
	// Only a signal whose default action does not end the process gets
	// here, which no stop signal is.
	std::_Exit(128 + sig);
}

} // namespace tavlo::platform
