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

} // namespace

void reset(Handover &h)
{
	tell(h, [](Handover &o) {
		o.written = 0;
		o.closed = o.called_off = false;
	});
}

void tell_written(Handover &h, std::uint64_t n)
{
	tell(h, [n](Handover &o) { o.written += n; });
}

void tell_closed(Handover &h)
{
	tell(h, [](Handover &o) { o.closed = true; });
}

void call_off(Handover &h)
{
	tell(h, [](Handover &o) { o.called_off = true; });
}

std::int64_t await_written(Handover &h, std::uint64_t offset)
{
	std::unique_lock<std::mutex> hold(h.lock);
	h.changed.wait(hold, [&] { return h.called_off || h.closed || h.written > offset; });
	return h.called_off ? -1 : static_cast<std::int64_t>(h.written);
}

bool start_read_ahead(ReadAhead &r, int next_fill, FillBlock fill, void *stream, Handover *handover)
{
	r.stop = false;
	r.next_fill = next_fill;
	r.fill = fill;
	r.stream = stream;
	r.handover = handover;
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

void stop(ReadAhead &r)
{
	if (r.thread.running) {
		// A fill in flight may wait on the handover: called off, it fails
		// at once, and the thread sees the stop after it.
		if (r.handover != nullptr)
			call_off(*r.handover);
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

void stop(WriteBehind &w)
{
	if (w.thread.running) {
		// The thread writes what is pending before it looks at the stop.
		tell(w, [](WriteBehind &b) { b.stop = true; });
		platform::join_thread(w.thread);
	}
	w.stop = w.pending = false;
}

bool start_stage(StageThread &t, void (*entry)(void *), void *arg, Handover &h)
{
	t.handover = &h;
	return platform::start_thread(t.thread, entry, arg);
}

void await_stage(StageThread &t) { platform::join_thread(t.thread); }

void stop(StageThread &t)
{
	if (!t.thread.running)
		return;
	call_off(*t.handover);
	platform::join_thread(t.thread);
}

} // namespace tavlo::textio
