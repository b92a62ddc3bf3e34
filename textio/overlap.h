// The threads that overlap the stages of a conversion, and how they hand
// work to each other. This is the only place that locks or waits.
//
// Three kinds of thread, each started by the stream or stage it serves:
//  - A read-ahead thread fills a reading stream's two blocks in turn. The
//    reader waits for the block it wants to be filled; giving a block back
//    wakes the filler.
//  - A write-behind thread writes the block a writing stream hands it. The
//    writer waits for the block before to be written before it hands over
//    the next, and the writer waits for the thread alone.
//  - The writing stage beside the join pass, a thread of its own that reads
//    the work file back through a handover while the join still writes it.
//    The work file's writer tells the handover of each block written and of
//    its close, which wakes the reader; a call-off wakes it too, and makes
//    its next read fail.
//
// Order of shutdown, kept here whatever the caller's order:
//  - Stopping a read-ahead thread calls off the handover it may be waiting
//    on, then joins it; only then may its stream be rewound, attached again
//    or closed.
//  - Stopping a write-behind thread lets the block in flight be written,
//    then joins it; only then is the file closed and the handover told.
//  - Stopping the stage beside calls off its handover, so that every read
//    it or its read-ahead thread waits on fails, then joins it; only then
//    are the streams it used closed or reused.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/platform.h"

namespace tavlo::textio {

// A file that one stream writes while another reads it back: the writer
// tells how much of it is written and when it is closed, and the reader
// waits for that and never reads past it.
struct Handover {
	std::mutex lock;
	std::condition_variable changed;
	std::uint64_t written = 0;
	bool closed = false;
	bool called_off = false;
};

// Nothing written, not closed, not called off.
void reset(Handover &h);
void tell_written(Handover &h, std::uint64_t n);
void tell_closed(Handover &h);
// The reader's next read fails, and one waiting now wakes to fail.
void call_off(Handover &h);

// Waits until more than offset bytes are written, the writer has closed,
// or the reading is called off. Returns how many bytes are written, or -1
// once called off.
[[nodiscard]] std::int64_t await_written(Handover &h, std::uint64_t offset);

// A reading stream's read-ahead thread and which of its two blocks are
// filled. `fill` fills a block and says whether the stream ends after it.
using FillBlock = bool (*)(void *stream, int block);
struct ReadAhead {
	std::mutex lock;
	std::condition_variable changed;
	platform::Thread thread;
	bool stop = false;
	bool filled[2] = {};
	int next_fill = 0;
	FillBlock fill = nullptr;
	void *stream = nullptr;
	Handover *handover = nullptr; // what the thread's reads may wait on
};

// Starts filling block next_fill and the other in turn, on a thread; false
// when none could be started, and the caller fills the blocks itself.
[[nodiscard]] bool start_read_ahead(ReadAhead &r, int next_fill, FillBlock fill, void *stream, Handover *handover);
// Waits until the block is filled (at once when no thread runs).
void await_filled(ReadAhead &r, int block);
// Gives a block back to the filler, or marks it filled by the caller.
void mark_filled(ReadAhead &r, int block, bool filled);
// Stops and joins the thread, if one runs; both blocks count as empty.
void stop(ReadAhead &r);

// A writing stream's write-behind thread and the block handed to it.
using WriteBlock = bool (*)(void *stream, const char *text, std::size_t n);
struct WriteBehind {
	std::mutex lock;
	std::condition_variable changed;
	platform::Thread thread;
	bool stop = false;
	bool pending = false;
	bool failed = false; // a block could not be written; later ones are dropped
	const char *text = nullptr;
	std::size_t len = 0;
	WriteBlock write = nullptr;
	void *stream = nullptr;
};

[[nodiscard]] bool start_write_behind(WriteBehind &w, WriteBlock write, void *stream);
// Waits until the block handed over before is written; false once any
// block could not be.
[[nodiscard]] bool await_written(WriteBehind &w);
// Hands a block to the thread, after await_written.
void hand_block(WriteBehind &w, const char *text, std::size_t n);
// Lets the block in flight be written, then stops and joins the thread.
void stop(WriteBehind &w);

// A stage of a conversion on a thread of its own, reading through h.
struct StageThread {
	platform::Thread thread;
	Handover *handover = nullptr;
};

[[nodiscard]] bool start_stage(StageThread &t, void (*entry)(void *), void *arg, Handover &h);
[[nodiscard]] inline bool running(const StageThread &t) { return t.thread.running; }
// Waits for the stage to end on its own.
void await_stage(StageThread &t);
// Calls off the stage's reads, then waits for it to end.
void stop(StageThread &t);

} // namespace tavlo::textio
