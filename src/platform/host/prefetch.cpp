/*
 * Worker threads ahead of the scan.  The scan itself stays one straight
 * pass on the main thread, in the order of the names; the workers only
 * make ahead of it what it will ask for: first the stats of every name, in
 * the source and in the destination directory, from the moment the name
 * is read; then, once the names are in the scan's order, for the next few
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
	WHOLE_TEAM_UP_TO = 8,	/* processors that each get a worker */
	KEPT_BESIDE = 4,	/* processors left without one, on more */
	PREPARERS = 2,		/* of them, opening files; more contend for the disk's */
	WINDOW_STEP = 16,	/* how far the scan moves before waking the workers */
	STAT_BATCH = 32,	/* names a worker takes at a time */
	SPINS = 64,		/* looks at a slot in the making before sleeping on it */
	NAME_SPINS = 2000	/* pauses waiting for names, where processors are spare */
};

static thread_team workers;
static int workers_started;		/* for this enumeration, by the first names */
static std::atomic<size_t> next_stat;
static std::atomic<size_t> next_preparation;

/*
 * How far the reading of the names has come, for the workers: the slots
 * published so far, whether that is all, and whether the scan's order is
 * known.  `progress` changes with each of them, and workers that wait for
 * one sleep on it.
 */
static std::atomic<size_t> published;
static std::atomic<int> names_complete;
static std::atomic<int> ordered;
static std::atomic<int> progress;
static std::atomic<int> progress_sleepers;	/* threads asleep on it, or about to be */

/* Workers not yet past the stats of the last name; the namer waits for them. */
static std::atomic<int> stats_pending;

/*
 * Whether the workers leave processors free (on more than WHOLE_TEAM_UP_TO):
 * only then may a worker spin while it waits for names, without taking
 * the processor of the thread that reads them.
 */
static int spare_processors;

/*
 * Where the scan is, so that preparations stay within
 * budget.prepared_ahead of it.
 */
static std::atomic<size_t> scan_position;
static std::atomic<int> preparers_waiting;
static pthread_mutex_t window_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t window_moved = PTHREAD_COND_INITIALIZER;
static std::atomic<int> stopping;	/* set under window_lock */

/*
 * The fstat of each prepared source, kept apart from the slots: only the
 * slots within budget.prepared_ahead of the scan are prepared, so their
 * indices fall on distinct places here.
 */
static struct stat prepared_status[MOST_PREPARED_AHEAD];

const struct stat *
prepared_status_of(const listing_slot *slot)
{
	return &prepared_status[slot->prepared_at];
}

/*
 * One worker for each processor, up to WHOLE_TEAM_UP_TO of them: the scan
 * sleeps while it waits for one, so it needs no processor of its own.  On
 * more processors, KEPT_BESIDE are left to the thread that reads the names,
 * the sweep and the rest of the system: every worker waits for the names,
 * and on 15 processors 11 workers were quicker than 13 (and than 8).
 */
static int
worker_count(void)
{
	int count = processor_count();

	if (count > WHOLE_TEAM_UP_TO)
		count = count - KEPT_BESIDE > WHOLE_TEAM_UP_TO
		    ? count - KEPT_BESIDE : WHOLE_TEAM_UP_TO;
	return count < MOST_WORKERS ? count : MOST_WORKERS;
}

/*
 * Only a file that may be chosen needs its destination looked at.  The
 * source's stamps are worked out here too, so that the scan only copies
 * them; the destination's, only where there is one, when the scan asks.
 */
static void
make_stats(listing_slot *slot)
{
	struct stat source;
	file_status kept;

	slot->prepared_source = -1;
	slot->prepared_temporary = -1;
	slot->kind = ENTRY_GONE;
	if (fstatat(directories.source, slot->name, &source, AT_SYMLINK_NOFOLLOW) != 0)
		return;	/* gone: passed over */
	slot->kind = (int16_t)kind_of_status(&source);
	if (slot->kind != ENTRY_ORDINARY)
		return;	/* no file of the user's: passed over, and told */
	keep_status(&source, &kept);
	slot->source_device = kept.device;
	slot->source_inode = kept.inode;
	facts_of_status(&kept, &slot->source_facts);
	look_at_destination(directories.target, slot->name, &slot->target);
	slot->target_search = search_answer(&slot->target);
}

/*
 * A look before the exchange: most work is claimed by a worker first, and
 * only reading its state leaves the line shared instead of taking it.
 */
static int
claim(std::atomic<int> *state)
{
	int waiting = SLOT_WAITING;

	if (state->load(std::memory_order_relaxed) != SLOT_WAITING)
		return 0;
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
 * A thread (a worker, or the namer) counts itself among the sleepers
 * before it looks at `progress` for the last time, and whoever moves
 * `progress` looks at the sleepers after: so either the sleeper sees the
 * move and does not sleep, or the mover sees the sleeper and wakes it.
 */
static void
sleep_on_progress(int seen)
{
	progress_sleepers.fetch_add(1, std::memory_order_seq_cst);
	if (progress.load(std::memory_order_seq_cst) == seen)
		sleep_on(&progress, seen);
	progress_sleepers.fetch_sub(1, std::memory_order_relaxed);
}

/* Something the workers may wait for has happened. */
static void
advance_progress(void)
{
	progress.fetch_add(1, std::memory_order_seq_cst);
	if (progress_sleepers.load(std::memory_order_seq_cst) > 0)
		wake_all(&progress);
}

static inline void
pause_a_moment(void)
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#elif defined(__aarch64__)
	__asm__ __volatile__("yield");
#endif
}

/*
 * The names are published a batch at a time, some tens of microseconds
 * apart, and the workers are quicker than the reader: asleep between two
 * batches, they had to be woken for each.  The reader spent a tenth of
 * its time on that, and its read of 100,000 names took 20-51 ms, where
 * the names alone take 13-20 (15 processors).  A worker with a processor
 * to spare waits a moment for the next batch instead: 100,000 files up
 * to date 33.3 -> 28.7 ms (the lookups alone 27.8), 1,000,000 325 -> 257
 * ms (262).
 */
static void
await_names(size_t index)
{
	int spins;

	for (spins = 0; spare_processors && spins < NAME_SPINS; spins++) {
		if (index < published.load(std::memory_order_acquire)
		    || names_complete.load(std::memory_order_acquire))
			return;
		pause_a_moment();
	}
}

/* Slot `index` is named: 1; 0 when the listing ended before it. */
static int
wait_for_name(size_t index)
{
	int seen;

	await_names(index);
	for (;;) {
		seen = progress.load(std::memory_order_acquire);
		if (index < published.load(std::memory_order_acquire))
			return 1;
		if (names_complete.load(std::memory_order_acquire))
			return index < published.load(std::memory_order_acquire);
		sleep_on_progress(seen);
	}
}

/* The scan's order is known: 1; 0 when the enumeration is given up first. */
static int
wait_for_order(void)
{
	int seen;

	for (;;) {
		seen = progress.load(std::memory_order_acquire);
		if (stopping.load(std::memory_order_acquire))
			return 0;
		if (ordered.load(std::memory_order_acquire))
			return 1;
		sleep_on_progress(seen);
	}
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
	target.stamp = stamp_of(slot->target.status.modified);
	return choose_copy(slot->target_search, &source, &target);
}

/*
 * The source as open_file would open it, and an unnamed file for its copy
 * with the copy's mode; either may be missing, and the scan then makes it.
 * A source that is no longer the file the stat saw is not kept.
 */
static void
prepare_copy(listing_slot *slot, size_t position)
{
	struct stat *opened;

	slot->prepared_at = (int16_t)(position % MOST_PREPARED_AHEAD);
	opened = &prepared_status[slot->prepared_at];
	slot->prepared_source = open_source(slot->name, O_RDONLY, opened);
	if (slot->prepared_source < 0)
		return;
	if (!is_same_source(opened, slot->source_device, slot->source_inode)) {
		(void)close(slot->prepared_source);
		slot->prepared_source = -1;
		return;
	}
	slot->prepared_temporary = create_unnamed(copy_mode(opened->st_mode, &slot->target));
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
make_stats_ahead(void)
{
	listing_slot *slot;
	size_t first, index;

	for (;;) {
		first = next_stat.fetch_add(STAT_BATCH);
		for (index = first; index < first + STAT_BATCH; index++) {
			if (!wait_for_name(index))
				return;
			slot = listing_slot_at(index);
			if (claim(&slot->state)) {
				make_stats(slot);
				finish(&slot->state);
			}
		}
	}
}

static void
prepare_ahead(void)
{
	listing_slot *slot;
	size_t position, count;

	if (!wait_for_order())
		return;
	count = published.load(std::memory_order_acquire);
	while ((position = next_preparation.fetch_add(1)) < count) {
		slot = listing_in_order(position);
		settle(&slot->state);
		/*
		 * A file that will not be copied is left as it is: the scan,
		 * just behind, reads this slot, and a write here would take
		 * the line from it.
		 */
		if (!will_be_copied(slot))
			continue;
		if (!wait_for_window(position))
			break;
		if (claim(&slot->preparation)) {
			prepare_copy(slot, position);
			finish(&slot->preparation);
		}
	}
}

/*
 * Naming a copy takes the destination directory's lock for writing, and a
 * lookup there that finds nothing takes it for reading: while the workers
 * still look up the names of new files, the two take turns, each putting
 * the other to sleep and waking it.  Saving 1,000,000 new files on 2
 * processors, the lookups then took 12 of 29 s, the processors idle for
 * 40% of it; with the names after them, under 2 s of 22-24.  Before the
 * lookups are done, copies only wait unnamed in their groups, their
 * output held back with them.
 */
void
wait_for_stats_ahead(void)
{
	int seen;

	for (;;) {
		seen = progress.load(std::memory_order_acquire);
		if (stats_pending.load(std::memory_order_acquire) == 0)
			return;
		sleep_on_progress(seen);
	}
}

/*
 * A worker counts itself in when it starts: long before the first group
 * is flushed, so the namer does not miss it, and a worker that never
 * started is never waited for.
 */
static void
worker(int number)
{
	stats_pending.fetch_add(1);
	make_stats_ahead();
	if (stats_pending.fetch_sub(1) == 1)
		advance_progress();
	if (number < PREPARERS && budget.prepared_ahead > 0)
		prepare_ahead();
}

/*
 * Without a worker (none could start) the scan does everything itself.
 * The workers start with the first names published: as many as there are
 * processors, unless the names are few and all known by then.
 */
void
start_prefetch(void)
{
	stop_workers();
	workers_started = 0;
	next_stat.store(0);
	next_preparation.store(0);
	scan_position.store(0);
	published.store(0);
	names_complete.store(0);
	ordered.store(0);
}

void
publish_names(size_t count, int complete)
{
	int wanted;

	published.store(count, std::memory_order_release);
	if (complete)
		names_complete.store(1, std::memory_order_release);
	if (!workers_started && count > 0) {
		workers_started = 1;
		wanted = worker_count();
		spare_processors = wanted < processor_count();
		if (complete && (size_t)wanted > count)
			wanted = (int)count;
		(void)start_team_through_first(&workers, worker, wanted);
	}
	advance_progress();
}

void
start_preparing(void)
{
	ordered.store(1, std::memory_order_release);
	advance_progress();
}

listing_slot *
slot_ready(size_t position)
{
	listing_slot *slot = listing_in_order(position);

	foresee_in_order(position);
	/*
	 * The preparers read where the scan is all the time: telling them at
	 * each step only keeps the line from moving for every file.  Seen a
	 * little behind, the window is only narrower.
	 */
	if (position % WINDOW_STEP == 0 || budget.prepared_ahead < WINDOW_STEP) {
		scan_position.store(position, std::memory_order_release);
		if (preparers_waiting.load() > 0) {
			(void)pthread_mutex_lock(&window_lock);
			(void)pthread_cond_broadcast(&window_moved);
			(void)pthread_mutex_unlock(&window_lock);
		}
	}
	if (claim(&slot->state)) {
		make_stats(slot);
		finish(&slot->state);
	}
	settle(&slot->state);
	return slot;
}

/*
 * What was prepared for the slot is settled: after this, it is the scan's.
 * The preparers pass over a file that will not be copied, as the scan
 * sees from the same stats; its slot is left alone here too, since taking
 * it over would cost the scan the line that the preparers are reading.
 */
void
settle_preparation(listing_slot *slot)
{
	if (!will_be_copied(slot))
		return;
	if (claim(&slot->preparation))
		finish(&slot->preparation);	/* too late to prepare: the scan does it */
	settle(&slot->preparation);
}

void
release_preparation(listing_slot *slot)
{
	settle_preparation(slot);
	if (slot->prepared_source >= 0) {
		(void)close(slot->prepared_source);
		slot->prepared_source = -1;
	}
	if (slot->prepared_temporary >= 0) {
		close_later(slot->prepared_temporary);
		slot->prepared_temporary = -1;
	}
}

/* Also when the names could not all be read: the workers then end at once. */
void
stop_workers(void)
{
	size_t i, count = published.load();

	(void)pthread_mutex_lock(&window_lock);
	stopping.store(1);
	(void)pthread_cond_broadcast(&window_moved);
	(void)pthread_mutex_unlock(&window_lock);
	names_complete.store(1);
	advance_progress();
	join_team(&workers);
	stopping.store(0);
	/*
	 * The scan has released every slot it passed, and some after where it
	 * last told; only ordered slots were prepared.
	 */
	if (ordered.load())
		for (i = scan_position.load(); i < count; i++)
			if (listing_in_order(i)->state.load() == SLOT_DONE)
				release_preparation(listing_in_order(i));
	ordered.store(0);
	published.store(0);
}
