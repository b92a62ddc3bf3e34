#include "textio/overlap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/bytes.h"
#include "tests/deadline.h"
#include "tests/temporary_folder.h"
#include "tests/text_streams.h"
#include "textio/textio.h"

namespace tavlo::textio {
namespace {

using namespace std::chrono_literals;
using testing::file_contents;
using testing::same_bytes;
using testing::within_deadline;
using testing::written;

// Long enough for a waiting thread to be asleep; a check made after it
// never depends on the wait being long enough.
constexpr auto settle = 50ms;

// Spins until flag is set: the guard around the test catches a flag that
// never comes.
void await_flag(const std::atomic<bool> &flag)
{
	while (!flag.load())
		std::this_thread::sleep_for(1ms);
}

// Each test in a fresh folder of its own below the current one.
using Overlap = testing::TemporaryFolder;

// Lines of every length up to a few pieces, some longer than a piece.
std::string lines_of(std::size_t size, unsigned seed)
{
	std::string text;
	for (unsigned i = seed; text.size() < size; ++i) {
		std::size_t len = i % 13 == 0 ? 1500 + i % 1100 : i % 97;
		text.append(len, static_cast<char>('a' + i % 26));
		text += '\n';
	}
	text.resize(size);
	text.back() = '\n';
	return text;
}

// A stage waiting for a block wakes for each change of the writer's, and
// for a call-off, which fails its take rather than ending the ring.
TEST_F(Overlap, RingTakeWakesForEachChange)
{
	enum Taken { a_block, the_end, failed };
	struct Row {
		const char *name;
		void (*change)(Ring &);
		int before; // blocks put and taken before the stage waits
		Taken taken;
	};
	const Row rows[] = {
		{"a block put", [](Ring &r) { put_block(r, 10); }, 0, a_block},
		{"a block put after others", [](Ring &r) { put_block(r, 10); }, 6, a_block},
		{"writer closed", [](Ring &r) { close(r); }, 0, the_end},
		{"writer closed after blocks", [](Ring &r) { close(r); }, 6, the_end},
		{"called off", call_off, 0, failed},
		{"called off after blocks", call_off, 6, failed},
	};
	auto r = std::make_unique<Ring>();
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		reset(*r);
		bool failed_take = false;
		for (int i = 0; i < row.before; ++i) {
			put_block(*r, 1);
			ASSERT_NE(take_block(*r, failed_take), nullptr);
			release_block(*r);
		}
		within_deadline(row.name, [&] {
			auto stage = std::async(std::launch::async, [&] { return take_block(*r, failed_take); });
			EXPECT_EQ(stage.wait_for(settle), std::future_status::timeout) << "returned with nothing new";
			row.change(*r);
			RingBlock *b = stage.get();
			EXPECT_EQ(b != nullptr, row.taken == a_block);
			EXPECT_EQ(failed_take, row.taken == failed);
			if (b != nullptr) {
				EXPECT_EQ(b, &r->blocks[row.before % ring_blocks])
					<< "block j lies in room j mod the ring";
				EXPECT_EQ(b->len, 10u);
			}
		});
	}
}

// Once called off, every later take fails at once, whatever is put, until
// the ring is reset for the next message.
TEST_F(Overlap, RingCallOffFailsEveryLaterTakeUntilReset)
{
	auto r = std::make_unique<Ring>();
	bool failed = false;
	put_block(*r, 5);
	EXPECT_NE(take_block(*r, failed), nullptr);
	call_off(*r);
	put_block(*r, 5);
	close(*r);
	EXPECT_EQ(take_block(*r, failed), nullptr);
	EXPECT_TRUE(failed);
	reset(*r);
	close(*r);
	EXPECT_EQ(take_block(*r, failed), nullptr);
	EXPECT_FALSE(failed) << "a reset ring ends, not fails";

	// A stream on a ring that ends or fails before its first block reads
	// nothing, from a place of its own.
	auto in = std::make_unique<InStream>();
	char buf[line_buf_size];
	for (bool called_off : {false, true}) {
		SCOPED_TRACE(called_off ? "called off" : "closed");
		reset(*r);
		attach(*in, *r);
		if (called_off)
			call_off(*r);
		else
			close(*r);
		EXPECT_EQ(read_piece(*in, buf), 0u);
		EXPECT_EQ(in->msg.failed, called_off);
		EXPECT_NE(in->msg.pos, nullptr);
		release(*in);
	}
}

// A full ring holds the writer until the stage releases a block, or
// leaves; once it has left, the writer never waits again, however many
// blocks it puts.
TEST_F(Overlap, FullRingWaitsForARelease)
{
	struct Row {
		const char *name;
		void (*free)(Ring &);
		bool waits_again; // on the next full ring
	};
	const Row rows[] = {
		{"a block released", [](Ring &r) { release_block(r); }, true},
		{"the stage left", leave, false},
	};
	auto r = std::make_unique<Ring>();
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		reset(*r);
		bool failed = false;
		for (int i = 0; i < ring_blocks; ++i) {
			put_block(*r, 1);
			ASSERT_NE(take_block(*r, failed), nullptr);
		}
		within_deadline(row.name, [&] {
			auto writer = std::async(std::launch::async, [&] { await_room(*r); });
			EXPECT_EQ(writer.wait_for(settle), std::future_status::timeout)
				<< "wrote over a block the stage holds";
			row.free(*r);
			writer.get();
			for (int i = 0; i < 3 * ring_blocks && !row.waits_again; ++i) {
				put_block(*r, 1);
				await_room(*r);
			}
		});
		if (row.waits_again) {
			put_block(*r, 1);
			auto writer = std::async(std::launch::async, [&] { await_room(*r); });
			EXPECT_EQ(writer.wait_for(settle), std::future_status::timeout);
			leave(*r);
			writer.get();
		}
	}
}

// A work file as a conversion has it: written through one stream whose
// blocks go through a ring to another, read on a stage thread.
struct WorkFile {
	OutStream writer;
	InStream reader;
	Ring ring;
	StageThread stage;
	std::string read_back;
	bool reader_failed = false;
	// The stage closes the reader itself once it has read this much.
	std::size_t close_after = 0;
	bool reader_closed_by_stage = false;
};

void read_back(void *arg)
{
	auto &w = *static_cast<WorkFile *>(arg);
	char buf[line_buf_size];
	while (std::size_t n = read_piece(w.reader, buf)) {
		w.read_back.append(buf, n);
		if (w.close_after != 0 && w.read_back.size() >= w.close_after) {
			release(w.reader);
			w.reader_closed_by_stage = true;
			break;
		}
	}
	w.reader_failed = w.reader.msg.failed;
}

// However the writer, the reader and the stage taking the work file's
// blocks are shut down, none waits for good, the file holds every byte
// written before the writer's close, and the stage never takes a take
// called off for the end of the text.
TEST_F(Overlap, EveryShutdownOrderEndsAndKeepsTheFile)
{
	enum Step { write_rest, close_writer, await_stage_end, stop_stage, close_reader };
	enum Read {
		everything,     // the stage read the whole file and ended on its own
		called_off,     // the stage's read failed: it read only a start of the file
		either,         // one of the two, by the timing
		closed_by_stage // the stage closed the reader itself, part way
	};
	struct Row {
		const char *name;
		std::vector<Step> steps;
		Read read;
	};
	const Row rows[] = {
		{"writer closed, the stage ends on its own, reader closed",
			{write_rest, close_writer, await_stage_end, close_reader}, everything},
		{"writer closed, the stage stopped, reader closed",
			{write_rest, close_writer, stop_stage, close_reader}, either},
		{"the stage stopped while the writer writes, then the writer closed, then the reader",
			{stop_stage, write_rest, close_writer, close_reader}, called_off},
		{"the stage stopped, the reader closed, then the writer finishes",
			{stop_stage, close_reader, write_rest, close_writer}, called_off},
		{"the stage stopped after the writer's last block, before its close",
			{write_rest, stop_stage, close_writer, close_reader}, called_off},
		{"the reader closed by its stage part way, then the writer fills the ring many times over",
			{await_stage_end, write_rest, close_writer, close_reader}, closed_by_stage},
	};
	// More than two blocks before the shutdown starts, so that the writer
	// runs its thread by then, and more than a ring's worth after it, so
	// that a writer that waited on a stage no longer there would hang.
	const std::string first = lines_of(2 * block_size + block_size / 2, 1);
	const std::string rest = lines_of(std::size_t{2} * ring_blocks * block_size + 3333, 2);
	const std::string text = first + rest;
	auto w = std::make_unique<WorkFile>();
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		const std::string work = path("work.tmp");
		platform::WorkStatus work_status;
		platform::Handle lock = platform::open_work_locked(work.c_str(), work_status);
		ASSERT_NE(lock, platform::no_handle);
		attach(w->writer, platform::duplicate(lock));
		attach(w->reader, w->ring);
		w->read_back.clear();
		w->reader_failed = w->reader_closed_by_stage = false;
		// Half way through the second block.
		w->close_after = row.read == closed_by_stage ? block_size + block_size / 2 : 0;
		hand_over(w->writer, w->ring);
		ASSERT_TRUE(start_stage(w->stage, read_back, w.get(), w->ring));

		within_deadline(row.name, [&] {
			put_text(w->writer, first);
			ASSERT_TRUE(flush(w->writer));
			// The stage has most likely read what it can and waits for
			// more; the checks hold whether or not it got that far.
			std::this_thread::sleep_for(settle);
			for (Step step : row.steps) {
				switch (step) {
				case write_rest:
					put_text(w->writer, rest);
					break;
				case close_writer:
					EXPECT_TRUE(close(w->writer));
					break;
				case await_stage_end:
					await_stage(w->stage);
					break;
				case stop_stage:
					call_off_stage(w->stage);
					break;
				case close_reader:
					release(w->reader);
					break;
				}
			}
		});
		EXPECT_FALSE(running(w->stage));
		EXPECT_FALSE(w->reader.ahead.thread.running) << "a ring is read without a read-ahead thread";
		EXPECT_FALSE(w->writer.behind.thread.running) << "a write-behind thread outlived its stream";
		EXPECT_TRUE(same_bytes(file_contents(work), written(text)))
			<< "bytes written before the close were lost";
		EXPECT_TRUE(same_bytes(w->read_back, text.substr(0, w->read_back.size()))) << "read back out of order";
		switch (row.read) {
		case everything:
			EXPECT_FALSE(w->reader_failed);
			EXPECT_EQ(w->read_back.size(), text.size());
			break;
		case called_off:
			EXPECT_TRUE(w->reader_failed) << "a called-off take ended as if the text had";
			break;
		case either:
			if (!w->reader_failed) {
				EXPECT_EQ(w->read_back.size(), text.size())
					<< "a called-off take taken for the end of the text";
			}
			break;
		case closed_by_stage:
			EXPECT_TRUE(w->reader_closed_by_stage);
			EXPECT_FALSE(w->reader_failed);
			break;
		}
		// What a failed check above left running or open.
		call_off_stage(w->stage);
		release(w->reader);
		(void)close(w->writer);
		platform::close_work_lock(lock);
	}
}

// Records the blocks a write-behind thread writes; the first write can be
// held until a gate opens, and every write can be made to fail.
struct Recorder {
	std::string written;
	int calls = 0;
	std::shared_future<void> gate;
	std::atomic<bool> writing{false};
	bool fail = false;
};

bool record(void *arg, const char *text, std::size_t n)
{
	auto &r = *static_cast<Recorder *>(arg);
	++r.calls;
	r.writing = true;
	if (r.gate.valid())
		r.gate.wait();
	if (r.fail)
		return false;
	r.written.append(text, n);
	return true;
}

// A block handed over just before the stop is written before the thread
// ends, whether or not the thread had taken it yet.
TEST_F(Overlap, WriteBehindStopWritesThePendingBlockFirst)
{
	auto w = std::make_unique<WriteBehind>();
	within_deadline("finish_write_behind(WriteBehind)", [&] {
		for (int round = 0; round < 500; ++round) {
			SCOPED_TRACE(round);
			Recorder rec;
			ASSERT_TRUE(start_write_behind(*w, record, &rec));
			ASSERT_TRUE(await_written(*w));
			hand_block(*w, "block", 5);
			finish_write_behind(*w);
			ASSERT_EQ(rec.written, "block");
			ASSERT_FALSE(w->thread.running);
		}
	});
}

// The stop waits for a block in flight to be written, and joins only then.
TEST_F(Overlap, WriteBehindStopWaitsForTheBlockInFlight)
{
	auto w = std::make_unique<WriteBehind>();
	std::promise<void> open_gate;
	Recorder rec;
	rec.gate = open_gate.get_future().share();
	ASSERT_TRUE(start_write_behind(*w, record, &rec));
	within_deadline("finish_write_behind(WriteBehind) in flight", [&] {
		ASSERT_TRUE(await_written(*w));
		hand_block(*w, "in flight", 9);
		await_flag(rec.writing);
		auto stopping = std::async(std::launch::async, [&] { finish_write_behind(*w); });
		EXPECT_EQ(stopping.wait_for(settle), std::future_status::timeout)
			<< "stopped before the block was written";
		open_gate.set_value();
		stopping.get();
	});
	EXPECT_EQ(rec.written, "in flight");
	EXPECT_FALSE(w->thread.running);
}

// After a block fails, the writer hears of it and the later blocks are
// taken but not written, so neither the writer nor the stop waits for good.
TEST_F(Overlap, WriteBehindAfterAFailureTakesBlocksUnwritten)
{
	auto w = std::make_unique<WriteBehind>();
	Recorder rec;
	rec.fail = true;
	ASSERT_TRUE(start_write_behind(*w, record, &rec));
	within_deadline("a failed write-behind", [&] {
		ASSERT_TRUE(await_written(*w));
		hand_block(*w, "one", 3);
		EXPECT_FALSE(await_written(*w));
		hand_block(*w, "two", 3);
		EXPECT_FALSE(await_written(*w));
		finish_write_behind(*w);
	});
	EXPECT_EQ(rec.calls, 1);
	EXPECT_EQ(rec.written, "");
}

struct WaitingStage {
	Ring *ring = nullptr;
	std::atomic<bool> waiting{false};
	bool failed = false;
};

void stage_waiting(void *arg)
{
	auto &s = *static_cast<WaitingStage *>(arg);
	s.waiting = true;
	(void)take_block(*s.ring, s.failed);
}

// Stopping a stage that waits on its ring calls the take off first;
// joining first would wait for good. The stage ended leaves the ring.
TEST_F(Overlap, StageStopCallsOffItsTakeBeforeTheJoin)
{
	auto r = std::make_unique<Ring>();
	auto t = std::make_unique<StageThread>();
	WaitingStage stage;
	stage.ring = r.get();
	ASSERT_TRUE(start_stage(*t, stage_waiting, &stage, *r));
	EXPECT_TRUE(running(*t));
	within_deadline("call_off_stage(StageThread)", [&] {
		await_flag(stage.waiting);
		call_off_stage(*t);
	});
	EXPECT_TRUE(stage.failed);
	EXPECT_FALSE(running(*t));
	EXPECT_TRUE(r->left) << "a stage that ended still holds the ring";
	call_off_stage(*t); // once ended, a stop does nothing
}

} // namespace
} // namespace tavlo::textio
