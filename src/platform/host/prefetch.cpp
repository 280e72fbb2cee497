/*
 * Worker threads ahead of the scan.  The scan itself stays one straight
 * pass on the main thread, in the order of the names; the workers only
 * make ahead of it what it will ask for: first the stats of every name, in
 * the source and in the destination directory; then, for the next few
 * files that the scan will copy, the open source and the unnamed file its
 * copy goes to.  Each piece of work is claimed by whoever comes first, a
 * worker or the scan, so the scan never waits for a worker that has not
 * started on it.
 */
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "backup/decisions.h"
#include "platform/host/host.h"

enum {
	MOST_WORKERS = TEAM_LIMIT,	/* more only contend for the directories' locks */
	PREPARERS = 2,		/* of them, opening files; more contend for the disk's */
	WINDOW_STEP = 16,	/* how far the scan moves before waking the workers */
	STAT_BATCH = 32,	/* names a worker takes at a time */
	SPINS = 64		/* looks at a slot in the making before sleeping on it */
};

static thread_team workers;
static listing_slot *prefetch_slots;
static const char **prefetch_names;
static size_t prefetch_count;
static std::atomic<size_t> next_stat;
static std::atomic<size_t> next_preparation;

/*
 * Where the scan is, so that preparations stay within
 * budget.prepared_ahead of it.
 */
static std::atomic<size_t> scan_position;
static std::atomic<int> preparers_waiting;
static pthread_mutex_t window_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t window_moved = PTHREAD_COND_INITIALIZER;
static int stopping;		/* under window_lock */

/*
 * One worker for each processor: the scan sleeps while it waits for one,
 * so it needs no processor of its own.
 */
static int
worker_count(void)
{
	int count = processor_count();

	return count < MOST_WORKERS ? count : MOST_WORKERS;
}

/*
 * Only a file that may be chosen needs its destination looked at.  The
 * stamps are worked out here too, so that the scan only copies them.
 */
static void
make_stats(listing_slot *slot, const char *name)
{
	slot->name = name;
	slot->prepared_source = -1;
	slot->prepared_temporary = -1;
	slot->kind = ENTRY_GONE;
	if (fstatat(directories.source, slot->name, &slot->source,
	    AT_SYMLINK_NOFOLLOW) != 0)
		return;	/* gone: passed over */
	slot->kind = kind_of_status(&slot->source);
	if (slot->kind != ENTRY_ORDINARY)
		return;	/* no file of the user's: passed over, and told */
	facts_of_status(&slot->source, &slot->source_facts);
	look_at_destination(directories.target, slot->name, &slot->target);
	slot->target_search = search_answer(&slot->target);
	if (slot->target_search == 0)
		facts_of_status(&slot->target.status, &slot->target_facts);
}

static int
claim(std::atomic<int> *state)
{
	int waiting = SLOT_WAITING;

	return state->compare_exchange_strong(waiting, SLOT_CLAIMED,
	    std::memory_order_acquire, std::memory_order_relaxed);
}

/* The kernel's wait and wake on the state's word (a std::atomic<int> is one int). */
static void
sleep_on(std::atomic<int> *state, int value)
{
	(void)syscall(SYS_futex, (int *)state, FUTEX_WAIT_PRIVATE, value, NULL, NULL, 0);
}

static void
wake_all(std::atomic<int> *state)
{
	(void)syscall(SYS_futex, (int *)state, FUTEX_WAKE_PRIVATE, INT_MAX, NULL, NULL, 0);
}

/*
 * Someone is in the middle of it: a stat takes a few microseconds, so a
 * short look first, then sleep until the one who claimed it is done.
 */
static void
settle(std::atomic<int> *state)
{
	int seen, spins;

	for (spins = 0; spins < SPINS; spins++)
		if (state->load(std::memory_order_acquire) == SLOT_DONE)
			return;
	for (;;) {
		seen = state->load(std::memory_order_acquire);
		if (seen == SLOT_DONE)
			return;
		if (seen == SLOT_CLAIMED && !state->compare_exchange_weak(seen,
		    SLOT_AWAITED, std::memory_order_acquire))
			continue;
		sleep_on(state, SLOT_AWAITED);
	}
}

static void
finish(std::atomic<int> *state)
{
	if (state->exchange(SLOT_DONE, std::memory_order_acq_rel) == SLOT_AWAITED)
		wake_all(state);
}

/*
 * The scan's own choice, from the stats; a destination that the copy
 * would be refused at is not worth preparing for.
 */
static int
will_be_copied(const listing_slot *slot)
{
	file_entry source, target;

	if (slot->kind != ENTRY_ORDINARY || (slot->target.kind != SEEN_NOTHING
	    && slot->target.kind != SEEN_ORDINARY))
		return 0;
	source.stamp = slot->source_facts.stamp;
	target.stamp = slot->target_facts.stamp;
	return choose_copy(slot->target_search, &source, &target);
}

/*
 * The source as open_file would open it, and an unnamed file for its copy
 * with the copy's mode; either may be missing, and the scan then makes it.
 * A source that is no longer the file the stat saw is not kept.
 */
static void
prepare_copy(listing_slot *slot)
{
	struct stat *opened = &slot->prepared_status;

	slot->prepared_source = open_source(slot->name, O_RDONLY, opened);
	if (slot->prepared_source < 0)
		return;
	if (!is_same_source(opened, &slot->source)) {
		(void)close(slot->prepared_source);
		slot->prepared_source = -1;
		return;
	}
	slot->prepared_temporary = create_unnamed(copy_mode(opened, &slot->target));
}

static int
wait_for_window(size_t index)
{
	int go_on;

	if (index < scan_position.load() + (size_t)budget.prepared_ahead)
		return 1;
	(void)pthread_mutex_lock(&window_lock);
	preparers_waiting++;
	while (index >= scan_position.load() + (size_t)budget.prepared_ahead && !stopping)
		(void)pthread_cond_wait(&window_moved, &window_lock);
	preparers_waiting--;
	go_on = !stopping;
	(void)pthread_mutex_unlock(&window_lock);
	return go_on;
}

static void
worker(int number)
{
	listing_slot *slot;
	size_t first, index;
	int chosen;

	while ((first = next_stat.fetch_add(STAT_BATCH)) < prefetch_count) {
		for (index = first; index < first + STAT_BATCH && index < prefetch_count;
		    index++) {
			slot = &prefetch_slots[index];
			if (claim(&slot->state)) {
				make_stats(slot, prefetch_names[index]);
				finish(&slot->state);
			}
		}
	}
	if (number >= PREPARERS || budget.prepared_ahead == 0)
		return;
	while ((index = next_preparation.fetch_add(1)) < prefetch_count) {
		slot = &prefetch_slots[index];
		settle(&slot->state);
		chosen = will_be_copied(slot);
		if (chosen && !wait_for_window(index))
			break;
		if (claim(&slot->preparation)) {
			if (chosen)
				prepare_copy(slot);
			finish(&slot->preparation);
		}
	}
}

/* Without a worker (none could start) the scan does everything itself. */
void
start_prefetch(listing_slot *slots, const char **names, size_t count)
{
	int wanted;

	stop_workers();
	prefetch_slots = slots;
	prefetch_names = names;
	prefetch_count = count;
	next_stat.store(0);
	next_preparation.store(0);
	scan_position.store(0);
	wanted = worker_count();
	if ((size_t)wanted > count)
		wanted = (int)count;
	(void)start_team(&workers, worker, wanted);
}

listing_slot *
slot_ready(listing_slot *slots, size_t index)
{
	listing_slot *slot = &slots[index];

	scan_position.store(index);
	if (index % WINDOW_STEP == 0 && preparers_waiting.load() > 0) {
		(void)pthread_mutex_lock(&window_lock);
		(void)pthread_cond_broadcast(&window_moved);
		(void)pthread_mutex_unlock(&window_lock);
	}
	if (claim(&slot->state)) {
		make_stats(slot, prefetch_names[index]);
		finish(&slot->state);
	}
	settle(&slot->state);
	return slot;
}

/* What was prepared for the slot is settled: after this, it is the scan's. */
void
settle_preparation(listing_slot *slot)
{
	if (claim(&slot->preparation))
		finish(&slot->preparation);	/* too late to prepare: the scan does it */
	settle(&slot->preparation);
}

void
release_preparation(listing_slot *slot)
{
	settle_preparation(slot);
	if (slot->prepared_source >= 0)
		(void)close(slot->prepared_source);
	if (slot->prepared_temporary >= 0)
		close_later(slot->prepared_temporary);
	slot->prepared_source = -1;
	slot->prepared_temporary = -1;
}

void
stop_workers(void)
{
	size_t i;

	(void)pthread_mutex_lock(&window_lock);
	stopping = 1;
	(void)pthread_cond_broadcast(&window_moved);
	(void)pthread_mutex_unlock(&window_lock);
	join_team(&workers);
	stopping = 0;
	/* The scan has released every slot it passed. */
	for (i = scan_position.load(); i < prefetch_count; i++)
		if (prefetch_slots[i].state.load() == SLOT_DONE)
			release_preparation(&prefetch_slots[i]);
	prefetch_slots = NULL;
	prefetch_count = 0;
}
