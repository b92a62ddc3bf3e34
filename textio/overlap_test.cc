#include "textio/overlap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/bytes.h"
#include "tests/deadline.h"
#include "tests/memory_streams.h"
#include "textio/textio.h"

namespace tavlo::textio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::file_contents;
using testing::pieces_of;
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
class Overlap : public ::testing::Test {
      protected:
	void SetUp() override
	{
		const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
		dir = std::string("overlap_test.") + info->name();
		fs::remove_all(dir);
		fs::create_directory(dir);
	}
	void TearDown() override { fs::remove_all(dir); }

	[[nodiscard]] std::string path(const std::string &name) const { return dir + "/" + name; }

	// A reading handle of its own: read_at then moves no position that the
	// writer's handle shares, on any platform.
	[[nodiscard]] static platform::Handle open_for_reading(const std::string &p)
	{
		platform::OpenStatus status;
		return platform::open_read(p.c_str(), status);
	}

	std::string dir;
};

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

// A reader waiting for more of the file wakes for each change the writer
// tells, and for a call-off, which fails its read rather than ending it.
TEST_F(Overlap, AwaitWrittenWakesForEachChange)
{
	struct Row {
		const char *name;
		std::uint64_t before; // written before the reader waits, at that offset
		void (*change)(Handover &);
		std::int64_t result;
	};
	const Row rows[] = {
		{"more written", 0, [](Handover &h) { tell_written(h, 10); }, 10},
		{"more written past the offset", 100, [](Handover &h) { tell_written(h, 1); }, 101},
		{"writer closed", 0, tell_closed, 0},
		{"writer closed at the offset", 100, tell_closed, 100},
		{"called off", 0, call_off, -1},
		{"called off with bytes written", 100, call_off, -1},
	};
	auto h = std::make_unique<Handover>();
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		reset(*h);
		tell_written(*h, row.before);
		within_deadline(row.name, [&] {
			auto reader = std::async(std::launch::async, [&] { return await_written(*h, row.before); });
			EXPECT_EQ(reader.wait_for(settle), std::future_status::timeout) << "returned with nothing new";
			row.change(*h);
			EXPECT_EQ(reader.get(), row.result);
		});
	}
}

// Once called off, every later read fails at once, whatever is written,
// until the handover is reset for the next file.
TEST_F(Overlap, CallOffFailsEveryLaterReadUntilReset)
{
	auto h = std::make_unique<Handover>();
	tell_written(*h, 100);
	EXPECT_EQ(await_written(*h, 0), 100);
	call_off(*h);
	EXPECT_EQ(await_written(*h, 0), -1);
	tell_written(*h, 100);
	tell_closed(*h);
	EXPECT_EQ(await_written(*h, 0), -1);
	reset(*h);
	tell_closed(*h);
	EXPECT_EQ(await_written(*h, 0), 0);
}

// A work file as a conversion has it: written through one stream that
// tells a handover, read back through another on a stage thread.
struct WorkFile {
	OutStream writer;
	InStream reader;
	Handover handover;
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
			// Time for the read-ahead thread to start on the block that
			// waits for the writer.
			std::this_thread::sleep_for(settle);
			close(w.reader);
			w.reader_closed_by_stage = true;
			break;
		}
	}
	w.reader_failed = w.reader.failed;
}

// However the writer, the reader and the stage reading the work file back
// are shut down, none waits for good, the file holds every byte written
// before the writer's close, and the stage never takes a read cut short
// for the end of the file.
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
		{"the reader closed by its stage while its read-ahead waits, then the writer finishes",
			{await_stage_end, write_rest, close_writer, close_reader}, closed_by_stage},
	};
	// More than two blocks before the shutdown starts, so that both
	// streams run their threads by then.
	const std::string first = lines_of(2 * block_size + block_size / 2, 1);
	const std::string rest = lines_of(block_size + 3333, 2);
	const std::string text = first + rest;
	auto w = std::make_unique<WorkFile>();
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		const std::string work = path("work.tmp");
		platform::Handle lock = platform::open_work_locked(work.c_str());
		ASSERT_NE(lock, platform::no_handle);
		attach(w->writer, platform::duplicate(lock));
		attach_own_work(w->reader, open_for_reading(work), w->handover);
		w->read_back.clear();
		w->reader_failed = w->reader_closed_by_stage = false;
		// Half way through the second block: the read-ahead thread is then
		// filling the third, which waits for bytes not yet written.
		w->close_after = row.read == closed_by_stage ? block_size + block_size / 2 : 0;
		ASSERT_TRUE(start_stage(w->stage, read_back, w.get(), w->handover));
		hand_over(w->writer, w->handover);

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
					stop(w->stage);
					break;
				case close_reader:
					close(w->reader);
					break;
				}
			}
		});
		EXPECT_FALSE(running(w->stage));
		EXPECT_FALSE(w->reader.ahead.thread.running) << "a read-ahead thread outlived its stream";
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
			EXPECT_TRUE(w->reader_failed) << "a called-off read ended as if the file had";
			break;
		case either:
			if (!w->reader_failed) {
				EXPECT_EQ(w->read_back.size(), text.size())
					<< "a short read taken for the end of the file";
			}
			break;
		case closed_by_stage:
			EXPECT_TRUE(w->reader_closed_by_stage);
			EXPECT_FALSE(w->reader_failed);
			break;
		}
		// What a failed check above left running or open.
		stop(w->stage);
		close(w->reader);
		(void)close(w->writer);
		platform::unlock(lock);
	}
}

// A fill that waits for the writer: it reads nothing more until it is told
// of more bytes, or called off.
struct WaitingFill {
	Handover *handover = nullptr;
	std::atomic<bool> waiting{false};
	std::int64_t told = 0;
};

bool fill_waiting(void *arg, int /*block*/)
{
	auto &f = *static_cast<WaitingFill *>(arg);
	f.waiting = true;
	f.told = await_written(*f.handover, 0);
	return true;
}

// Stopping a read-ahead thread whose fill waits on the handover wakes the
// fill and joins the thread: nobody else would ever tell that handover.
TEST_F(Overlap, ReadAheadStopCallsOffAFillWaitingOnItsHandover)
{
	auto h = std::make_unique<Handover>();
	auto r = std::make_unique<ReadAhead>();
	WaitingFill fill;
	fill.handover = h.get();
	ASSERT_TRUE(start_read_ahead(*r, 0, fill_waiting, &fill, h.get()));
	within_deadline("stop(ReadAhead)", [&] {
		await_flag(fill.waiting);
		stop(*r);
	});
	EXPECT_EQ(fill.told, -1);
	EXPECT_FALSE(r->thread.running);
	EXPECT_FALSE(r->filled[0] || r->filled[1]) << "both blocks count as empty after a stop";
}

// The same through a stream: its read-ahead thread waits for the rest of a
// work file that is still being written, when the stream is stopped or
// closed. Attached again, the stream reads the whole file as it is.
TEST_F(Overlap, StreamStoppedWhileItsReadAheadWaitsReadsAgainWhole)
{
	struct Row {
		const char *name;
		void (*end)(InStream &);
	};
	const Row rows[] = {
		{"read-ahead stopped", [](InStream &s) { stop(s.ahead); }},
		{"stream closed", [](InStream &s) { close(s); }},
	};
	const std::string text = lines_of(block_size + block_size / 3, 3);
	const std::string work = path("work.tmp");
	std::ofstream(work, std::ios::binary) << text;
	auto h = std::make_unique<Handover>();
	auto in = std::make_unique<InStream>();
	char buf[line_buf_size];
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		attach_own_work(*in, open_for_reading(work), *h);
		// The first block and a little more are there; the thread reads
		// that little and then waits for a writer that never comes.
		tell_written(*h, block_size + 100);
		within_deadline(row.name, [&] {
			ASSERT_NE(read_piece(*in, buf), 0u);
			ASSERT_TRUE(in->ahead.thread.running);
			std::this_thread::sleep_for(settle);
			row.end(*in);
		});
		EXPECT_FALSE(in->ahead.thread.running);
		close(*in);

		attach_own_work(*in, open_for_reading(work), *h);
		tell_written(*h, text.size());
		tell_closed(*h);
		std::vector<std::string> pieces;
		within_deadline("reading again", [&] {
			while (std::size_t n = read_piece(*in, buf))
				pieces.emplace_back(buf, n);
		});
		EXPECT_FALSE(in->failed);
		EXPECT_EQ(pieces, pieces_of(text));
		close(*in);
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
	within_deadline("stop(WriteBehind)", [&] {
		for (int round = 0; round < 500; ++round) {
			SCOPED_TRACE(round);
			Recorder rec;
			ASSERT_TRUE(start_write_behind(*w, record, &rec));
			ASSERT_TRUE(await_written(*w));
			hand_block(*w, "block", 5);
			stop(*w);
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
	within_deadline("stop(WriteBehind) in flight", [&] {
		ASSERT_TRUE(await_written(*w));
		hand_block(*w, "in flight", 9);
		await_flag(rec.writing);
		auto stopping = std::async(std::launch::async, [&] { stop(*w); });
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
		stop(*w);
	});
	EXPECT_EQ(rec.calls, 1);
	EXPECT_EQ(rec.written, "");
}

struct WaitingStage {
	Handover *handover = nullptr;
	std::atomic<bool> waiting{false};
	std::int64_t told = 0;
};

void stage_waiting(void *arg)
{
	auto &s = *static_cast<WaitingStage *>(arg);
	s.waiting = true;
	s.told = await_written(*s.handover, 0);
}

// Stopping a stage that waits on its handover calls the read off first;
// joining first would wait for good.
TEST_F(Overlap, StageStopCallsOffItsReadsBeforeTheJoin)
{
	auto h = std::make_unique<Handover>();
	auto t = std::make_unique<StageThread>();
	WaitingStage stage;
	stage.handover = h.get();
	ASSERT_TRUE(start_stage(*t, stage_waiting, &stage, *h));
	EXPECT_TRUE(running(*t));
	within_deadline("stop(StageThread)", [&] {
		await_flag(stage.waiting);
		stop(*t);
	});
	EXPECT_EQ(stage.told, -1);
	EXPECT_FALSE(running(*t));
	stop(*t); // once ended, a stop does nothing
}

} // namespace
} // namespace tavlo::textio
