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
//  - The writing stage beside the join pass, a thread of its own that takes
//    the join's blocks from a ring as the work file's writer puts them
//    there. Putting a block in, and closing the ring, wakes the stage;
//    releasing a block wakes the writer, who waits for room when every
//    block of the ring is still the stage's. A call-off wakes the stage
//    and makes its next take fail. A stage that ends, fails or is called
//    off leaves the ring: every block it holds, and every later one, counts
//    as released, so the writer never waits on a reader that is not there.
//
// Order of shutdown, kept here whatever the caller's order:
//  - Stopping a read-ahead thread joins it; only then may its stream be
//    rewound, attached again or closed.
//  - Stopping a write-behind thread lets the block in flight be written,
//    then joins it; only then is the file closed and the ring closed.
//  - Stopping the stage beside calls off its ring, so that the take it
//    waits on fails, then joins it; only then are the streams it used
//    closed or reused.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/platform.h"
#include "textio/sizes.h"

namespace tavlo::textio {

// The join pass's blocks on their way to the writing stage beside it,
// as the writing stream holds them (LF line ends, before the CR LF
// widening): text after a lead room, into which the stage moves the
// unread end of the block before, as a reading stream does with its own
// blocks. Block j of a message lies in blocks[j % ring_blocks]; its room
// is filled again only once the stage has released it and the work
// file's writer, which writes one block at a time behind the join, has
// written it.
struct RingBlock {
	alignas(page_size) char bytes[lead_room + block_size];
	std::size_t len = 0;
};

// Four blocks: the one the join fills, the one the work file's writer
// writes, and two for the stage, which holds the block it reads and,
// while it moves that block's unread end on, the one after. Fewer would
// make the join wait on a stage that keeps up; more would only add memory
// (a block each). So a conversion's memory stays bounded by the ring,
// whatever the message's size.
inline constexpr int ring_blocks = 4;
static_assert(ring_blocks >= 2, "the writer fills block j+1 while block j may still be written");

struct Ring {
	std::mutex lock;
	std::condition_variable changed;
	std::uint64_t put = 0;      // blocks the writer has put in
	std::uint64_t taken = 0;    // ... the stage has taken
	std::uint64_t released = 0; // ... the stage is done with
	bool closed = false;        // the writer puts no more
	bool reader = false;        // a stage beside takes the blocks as they are put
	bool left = false;          // the stage takes no more
	bool called_off = false;
	RingBlock blocks[ring_blocks];
};

// Nothing put, taken or released; open, no stage beside, not left, not
// called off. The writer's side resets a ring as it starts on it.
void reset(Ring &r);

// The writer's side. The room of the block to fill next.
[[nodiscard]] inline char *room(Ring &r) { return r.blocks[r.put % ring_blocks].bytes + lead_room; }
// Puts the block filled in room(r), n bytes of text, for the stage.
void put_block(Ring &r, std::size_t n);
// Waits until room(r) is released (at once once the stage has left).
void await_room(Ring &r);
// True when room(r) is not released and no stage beside would release it:
// the blocks are to be read after the writer has closed, and no more fit.
[[nodiscard]] bool full_without_reader(Ring &r);
// No more blocks: wakes the stage to find the end.
void close(Ring &r);

// The stage's side. Waits for the next block and takes it; null at the
// end of the ring, and null with `failed` set once called off.
[[nodiscard]] RingBlock *take_block(Ring &r, bool &failed);
// Done with the oldest block taken and not yet released.
void release_block(Ring &r);
// Done with the ring: every block held, and every later one, is released.
void leave(Ring &r);
// The stage's next take fails, and one waiting now wakes to fail.
void call_off(Ring &r);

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
};

// Starts filling block next_fill and the other in turn, on a thread; false
// when none could be started, and the caller fills the blocks itself.
[[nodiscard]] bool start_read_ahead(ReadAhead &r, int next_fill, FillBlock fill, void *stream);
// Waits until the block is filled (at once when no thread runs).
void await_filled(ReadAhead &r, int block);
// Gives a block back to the filler, or marks it filled by the caller.
void mark_filled(ReadAhead &r, int block, bool filled);
// Stops and joins the thread, if one runs; both blocks count as empty.
void stop_read_ahead(ReadAhead &r);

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
void finish_write_behind(WriteBehind &w);

// A stage of a conversion on a thread of its own, reading from a ring,
// which it leaves when its entry returns. The ring counts as having a
// stage beside from the start on.
struct StageThread {
	platform::Thread thread;
	Ring *ring = nullptr;
	void (*entry)(void *) = nullptr;
	void *arg = nullptr;
};

[[nodiscard]] bool start_stage(StageThread &t, void (*entry)(void *), void *arg, Ring &ring);
[[nodiscard]] inline bool running(const StageThread &t) { return t.thread.running; }
// Waits for the stage to end on its own.
void await_stage(StageThread &t);
// Calls off the stage's takes, then waits for it to end.
void call_off_stage(StageThread &t);

} // namespace tavlo::textio
