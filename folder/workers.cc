// The workers: as many as the processors, the messages and the
// descriptors allow, each taking the next entry of the listing until none
// is left or a signal came, while main waits with the progress line; then
// what failed for want of a descriptor is taken again.
#include "folder/folder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sched.h>
#include <unistd.h>

namespace tavlo::folder {

namespace {

// The worker's conversion, made on its first entry.
void prepare(Worker &w)
{
	if (!w.conversion)
		w.conversion = run::new_conversion();
}

void leave_folder(Worker &w)
{
	if (w.folder_fd >= 0)
		(void)close(w.folder_fd);
	w.folder_fd = -1;
}

// Takes entries until none is left or a signal came.
void work(Worker &w)
{
	Run &run = *w.run;
	prepare(w);
	while (!run.stopping.load(std::memory_order_acquire)) {
		std::size_t i = run.next.fetch_add(1);
		if (i >= run.listing.entries.size())
			break;
		Entry &e = run.listing.entries[i];
		if (e.verdict == Verdict::pending)
			take(w, e);
		run.done.fetch_add(1, std::memory_order_release);
	}
	leave_folder(w);
}

// Once the workers have ended, takes each message that failed for want
// of a descriptor (EMFILE, ENFILE) once more, on the calling thread.
void take_again(Worker &w)
{
	Run &run = *w.run;
	prepare(w);
	for (Entry &e : run.listing.entries) {
		if (run.stopping.load(std::memory_order_acquire))
			break;
		bool short_of_descriptors = e.reason.error == EMFILE || e.reason.error == ENFILE;
		if (e.kind != Kind::message || e.verdict != Verdict::failed || !short_of_descriptors)
			continue;
		e.verdict = Verdict::pending;
		e.reason = Reason{};
		take(w, e);
	}
	leave_folder(w);
}

// A worker's thread: its entries, then main told that one more has ended.
void worker_thread(void *worker)
{
	Worker &w = *static_cast<Worker *>(worker);
	work(w);
	std::lock_guard<std::mutex> hold(w.run->finished_lock);
	++w.run->finished;
	w.run->finished_changed.notify_all();
}

} // namespace

int processors()
{
	cpu_set_t set;
	if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
		return CPU_COUNT(&set);
	long online = sysconf(_SC_NPROCESSORS_ONLN);
	return online < 1 ? 1 : static_cast<int>(std::min<long>(online, max_workers));
}

namespace {

// Waits for the workers, keeping the progress line up to date on a
// terminal, at most ten times a second; returns how wide that line was.
std::size_t await_workers(Run &run, int started, bool terminal)
{
	auto start = std::chrono::steady_clock::now();
	std::size_t shown = 0;
	std::unique_lock<std::mutex> hold(run.finished_lock);
	for (;;) {
		if (!terminal) {
			run.finished_changed.wait(hold, [&run, started] { return run.finished == started; });
			return 0;
		}
		if (run.finished_changed.wait_for(
			    hold, std::chrono::milliseconds(100), [&run, started] { return run.finished == started; }))
			return shown;
		std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
		std::string line = progress_line(run.done.load(), run.listing.entries.size(), elapsed.count());
		// Padded to the widest line so far, which it must cover.
		shown = std::max(shown, line.size() - 1);
		line.resize(shown + 1, ' ');
		notice(run, line);
	}
}

// As many of `wanted` workers as fit in the descriptor limit beside what
// the main thread holds; where that is fewer, says so once.
int fit_workers(Run &run, int wanted)
{
	long limit = run.descriptor_limit;
	int fit = workers_that_fit(wanted, limit, open_descriptors(limit));
	if (fit < wanted) {
		notice(run,
			"tavlo-folder: " + std::to_string(fit) + " of " + std::to_string(wanted) +
				" workers (descriptor limit " + std::to_string(limit) + ")\n");
	}
	return fit;
}

} // namespace

std::size_t run_workers(Run &run)
{
	std::size_t messages = 0;
	for (const Entry &e : run.listing.entries)
		messages += e.kind == Kind::message ? 1 : 0;
	int count = fit_workers(run,
		static_cast<int>(
			std::min<std::size_t>(static_cast<std::size_t>(run.jobs), std::max<std::size_t>(messages, 1))));
	// Each conversion may start the stage beside its join, and where the
	// workers leave processors over, their share, at most two more: the
	// input's read-ahead, then the output's write-behind.
	int over = run.processors > count ? (run.processors - count) / count : 0;
	run.work_files.store(run.private_dir[0] != '\0' ? count : 0);
	for (int k = 0; k < count; ++k) {
		auto w = std::make_unique<Worker>();
		w->run = &run;
		if (run.private_dir[0] != '\0')
			w->work_path = work_file(run, k);
		w->threads = 1 + std::min(over, 2);
		run.workers.push_back(std::move(w));
	}
	int running = 0;
	for (auto &w : run.workers)
		running += platform::start_thread(w->thread, worker_thread, w.get()) ? 1 : 0;
	bool terminal = isatty(STDERR_FILENO) == 1 && !run.listing.entries.empty();
	std::size_t shown = 0;
	if (running == 0)
		work(*run.workers[0]);
	else
		shown = await_workers(run, running, terminal);
	for (auto &w : run.workers)
		platform::join_thread(w->thread);
	take_again(*run.workers[0]);
	return shown;
}

} // namespace tavlo::folder
