#include "textio/overlap.h"

namespace tavlo::textio {

namespace {

// Changes what is shared, under its lock, and wakes whoever waits on it.
template <class Shared, class Change> void tell(Shared &s, Change change)
{
	{
		std::lock_guard<std::mutex> hold(s.lock);
		change(s);
	}
	s.changed.notify_all();
}

void read_ahead(void *arg)
{
	ReadAhead &r = *static_cast<ReadAhead *>(arg);
	for (;;) {
		int block;
		{
			std::unique_lock<std::mutex> hold(r.lock);
			r.changed.wait(hold, [&] { return r.stop || !r.filled[r.next_fill]; });
			if (r.stop)
				return;
			block = r.next_fill;
		}
		bool last = r.fill(r.stream, block);
		tell(r, [block](ReadAhead &a) {
			a.filled[block] = true;
			a.next_fill = block ^ 1;
		});
		if (last)
			return;
	}
}

// After a failure the thread only takes the blocks, so that the writer
// never waits for good.
void write_behind(void *arg)
{
	WriteBehind &w = *static_cast<WriteBehind *>(arg);
	for (;;) {
		const char *text;
		std::size_t n;
		bool failed;
		{
			std::unique_lock<std::mutex> hold(w.lock);
			w.changed.wait(hold, [&] { return w.stop || w.pending; });
			if (!w.pending)
				return;
			text = w.text;
			n = w.len;
			failed = w.failed;
		}
		bool ok = failed || w.write(w.stream, text, n);
		tell(w, [ok](WriteBehind &b) {
			b.pending = false;
			b.failed = b.failed || !ok;
		});
	}
}

// However the stage ends, the writer never waits on it after.
void run_stage(void *arg)
{
	StageThread &t = *static_cast<StageThread *>(arg);
	t.entry(t.arg);
	leave(*t.ring);
}

} // namespace

void reset(Ring &r)
{
	tell(r, [](Ring &o) {
		o.put = o.taken = o.released = 0;
		o.closed = o.reader = o.left = o.called_off = false;
	});
}

void put_block(Ring &r, std::size_t n)
{
	tell(r, [n](Ring &o) {
		o.blocks[o.put % ring_blocks].len = n;
		++o.put;
	});
}

void await_room(Ring &r)
{
	std::unique_lock<std::mutex> hold(r.lock);
	r.changed.wait(hold, [&] { return r.left || r.put - r.released < ring_blocks; });
}

bool full_without_reader(Ring &r)
{
	std::lock_guard<std::mutex> hold(r.lock);
	return !r.reader && !r.left && r.put - r.released >= ring_blocks;
}

void close(Ring &r)
{
	tell(r, [](Ring &o) { o.closed = true; });
}

RingBlock *take_block(Ring &r, bool &failed)
{
	std::unique_lock<std::mutex> hold(r.lock);
	r.changed.wait(hold, [&] { return r.called_off || r.closed || r.taken < r.put; });
	failed = r.called_off;
	if (r.called_off || r.taken == r.put)
		return nullptr;
	return &r.blocks[r.taken++ % ring_blocks];
}

void release_block(Ring &r)
{
	tell(r, [](Ring &o) { ++o.released; });
}

void leave(Ring &r)
{
	tell(r, [](Ring &o) { o.left = true; });
}

void call_off(Ring &r)
{
	tell(r, [](Ring &o) { o.called_off = true; });
}

bool start_read_ahead(ReadAhead &r, int next_fill, FillBlock fill, void *stream)
{
	r.stop = false;
	r.next_fill = next_fill;
	r.fill = fill;
	r.stream = stream;
	return platform::start_thread(r.thread, read_ahead, &r);
}

void await_filled(ReadAhead &r, int block)
{
	if (!r.thread.running)
		return;
	std::unique_lock<std::mutex> hold(r.lock);
	r.changed.wait(hold, [&] { return r.filled[block]; });
}

void mark_filled(ReadAhead &r, int block, bool filled)
{
	if (r.thread.running)
		tell(r, [block, filled](ReadAhead &a) { a.filled[block] = filled; });
	else
		r.filled[block] = filled;
}

void stop_read_ahead(ReadAhead &r)
{
	if (r.thread.running) {
		// A fill in flight ends before the thread sees the stop.
		tell(r, [](ReadAhead &a) { a.stop = true; });
		platform::join_thread(r.thread);
	}
	r.stop = false;
	r.filled[0] = r.filled[1] = false;
}

bool start_write_behind(WriteBehind &w, WriteBlock write, void *stream)
{
	w.stop = w.pending = w.failed = false;
	w.write = write;
	w.stream = stream;
	return platform::start_thread(w.thread, write_behind, &w);
}

bool await_written(WriteBehind &w)
{
	std::unique_lock<std::mutex> hold(w.lock);
	w.changed.wait(hold, [&] { return !w.pending; });
	return !w.failed;
}

void hand_block(WriteBehind &w, const char *text, std::size_t n)
{
	tell(w, [text, n](WriteBehind &b) {
		b.pending = true;
		b.text = text;
		b.len = n;
	});
}

void finish_write_behind(WriteBehind &w)
{
	if (w.thread.running) {
		// The thread writes what is pending before it looks at the stop.
		tell(w, [](WriteBehind &b) { b.stop = true; });
		platform::join_thread(w.thread);
	}
	w.stop = w.pending = false;
}

bool start_stage(StageThread &t, void (*entry)(void *), void *arg, Ring &ring)
{
	t.ring = &ring;
	t.entry = entry;
	t.arg = arg;
	tell(ring, [](Ring &o) { o.reader = true; });
	if (platform::start_thread(t.thread, run_stage, &t))
		return true;
	tell(ring, [](Ring &o) { o.reader = false; });
	return false;
}

void await_stage(StageThread &t) { platform::join_thread(t.thread); }

void call_off_stage(StageThread &t)
{
	if (!t.thread.running)
		return;
	call_off(*t.ring);
	platform::join_thread(t.thread);
}

} // namespace tavlo::textio
