// The files that an ending signal (Windows: a console control event) must
// remove: one slot for each conversion in flight, holding its temporary
// output from its creation until it is published or removed. A handler may
// run on any thread, at any moment, so a slot changes only through atomic
// states, and the handler reads a whole slot or none:
//  - free: no file; a conversion claims the slot by moving it to changing.
//  - changing: its owner is creating, publishing or removing the file. The
//    owner holds the ending signals off on its own thread meanwhile, so a
//    handler meets this state only on another thread, and waits it out.
//  - armed: the file at `path` is there to be removed; on POSIX `path` is
//    taken within the open folder `folder` (AT_FDCWD: as a path), so that
//    removing it follows no link.
//  - removing: a handler took the slot to remove its file; the process is
//    ending, and the owner leaves the slot alone. A closing sweep also
//    moves free slots here, so that no temporary is created after it.
// Only lock-free atomics and the platform's remove call are used, so the
// sweep is safe in a signal handler.
#pragma once

#include <atomic>
#include <cstddef>

namespace tavlo::platform {

inline constexpr std::size_t temporary_slots = 256;

enum SlotState : int { slot_free, slot_changing, slot_armed, slot_removing };

template <class Char> struct TemporaryTable {
	struct Slot {
		std::atomic<int> state{slot_free};
		const Char *path = nullptr; // written before the slot is armed
		int folder = 0;             // with path; Windows leaves it unused
	};
	Slot slots[temporary_slots];
	static_assert(std::atomic<int>::is_always_lock_free);
};

// A free slot moved to changing, or -1 when every slot is taken.
template <class Char> [[nodiscard]] int claim_slot(TemporaryTable<Char> &t)
{
	for (std::size_t i = 0; i < temporary_slots; ++i) {
		int expected = slot_free;
		if (t.slots[i].state.compare_exchange_strong(expected, slot_changing))
			return static_cast<int>(i);
	}
	return -1;
}

// From changing: armed with the file at path (within folder), both of
// which stay in place until the slot changes again.
template <class Char> void arm_slot(TemporaryTable<Char> &t, int slot, const Char *path, int folder = 0)
{
	t.slots[slot].path = path;
	t.slots[slot].folder = folder;
	t.slots[slot].state.store(slot_armed, std::memory_order_release);
}

template <class Char> void free_slot(TemporaryTable<Char> &t, int slot)
{
	t.slots[slot].state.store(slot_free, std::memory_order_release);
}

// From armed to changing; false when a handler has taken the slot.
template <class Char> [[nodiscard]] bool change_slot(TemporaryTable<Char> &t, int slot)
{
	int expected = slot_armed;
	return t.slots[slot].state.compare_exchange_strong(expected, slot_changing);
}

// Removes every armed slot's file, waiting out the slots being changed.
template <class Char, class Remove> void sweep(TemporaryTable<Char> &t, Remove remove)
{
	for (auto &slot : t.slots) {
		int state;
		while ((state = slot.state.load(std::memory_order_acquire)) == slot_changing) {
		}
		if (state == slot_armed && slot.state.compare_exchange_strong(state, slot_removing))
			remove(slot.folder, slot.path);
	}
}

// The same, and every free slot is closed as well: for a sweep from an
// ordinary thread while other threads may still go on claiming slots, so
// that none creates a temporary the sweep would miss.
template <class Char, class Remove> void sweep_closing(TemporaryTable<Char> &t, Remove remove)
{
	for (auto &slot : t.slots) {
		for (;;) {
			int state = slot.state.load(std::memory_order_acquire);
			if (state == slot_changing)
				continue;
			if (state == slot_free && slot.state.compare_exchange_strong(state, slot_removing))
				break;
			if (state == slot_armed && slot.state.compare_exchange_strong(state, slot_removing)) {
				remove(slot.folder, slot.path);
				break;
			}
			if (state == slot_removing)
				break;
		}
	}
}

} // namespace tavlo::platform
