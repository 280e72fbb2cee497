/*
 * Worker threads beside the scan.  The scan itself stays one straight
 * pass on the main thread, in the order of the names; the workers only
 * make, ahead of it, the stats it will ask for (each name in the source
 * and in the destination directory), and run one job beside it (the
 * reclaiming of leftovers).  A slot is claimed by whoever comes first, a
 * worker or the scan, so the scan never waits for a worker that has not
 * started on its name.
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>

#include "platform/host/host.h"

enum {
	MOST_WORKERS = 8	/* more only contend for the directories' locks */
};

static pthread_t workers[MOST_WORKERS];
static int workers_running;
static listing_slot *prefetch_slots;
static size_t prefetch_count;
static std::atomic<size_t> next_claim;

static pthread_t beside_thread;
static int beside_running;
static void (*beside_job)(void);

int
worker_count(void)
{
	cpu_set_t cpus;
	int count;

	if (sched_getaffinity(0, sizeof cpus, &cpus) != 0)
		return 1;
	count = CPU_COUNT(&cpus);
	if (count < 1)
		return 1;
	return count < MOST_WORKERS ? count : MOST_WORKERS;
}

/* Only a file that may be chosen needs its destination looked at. */
static void
make_stats(listing_slot *slot)
{
	slot->source_failed = 0;
	if (fstatat(directories.source, slot->name, &slot->source,
	    AT_SYMLINK_NOFOLLOW) != 0) {
		slot->source_failed = errno != 0 ? errno : EIO;
		return;
	}
	if (S_ISREG(slot->source.st_mode) && slot->source.st_uid == geteuid())
		look_at_destination(directories.target, slot->name, &slot->target);
}

static int
claim(listing_slot *slot)
{
	int waiting = SLOT_WAITING;

	return __atomic_compare_exchange_n(&slot->state, &waiting, SLOT_CLAIMED,
	    false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

static void
fill_slot(listing_slot *slot)
{
	make_stats(slot);
	__atomic_store_n(&slot->state, SLOT_DONE, __ATOMIC_RELEASE);
}

static void *
prefetch_worker(void *unused)
{
	size_t index;

	(void)unused;
	while ((index = next_claim.fetch_add(1)) < prefetch_count)
		if (claim(&prefetch_slots[index]))
			fill_slot(&prefetch_slots[index]);
	return NULL;
}

/* Without a worker (none could start) the scan makes every stat itself. */
void
start_prefetch(listing_slot *slots, size_t count)
{
	int i, wanted;

	stop_workers();
	prefetch_slots = slots;
	prefetch_count = count;
	next_claim.store(0);
	wanted = worker_count();
	if ((size_t)wanted > count)
		wanted = (int)count;
	for (i = 0; i < wanted; i++) {
		if (pthread_create(&workers[i], NULL, prefetch_worker, NULL) != 0)
			break;
		workers_running++;
	}
}

listing_slot *
slot_ready(listing_slot *slots, size_t index)
{
	listing_slot *slot = &slots[index];

	if (claim(slot)) {
		fill_slot(slot);
		return slot;
	}
	while (__atomic_load_n(&slot->state, __ATOMIC_ACQUIRE) != SLOT_DONE)
		(void)sched_yield();	/* a worker is in the middle of it */
	return slot;
}

void
stop_workers(void)
{
	int i;

	for (i = 0; i < workers_running; i++)
		(void)pthread_join(workers[i], NULL);
	workers_running = 0;
	prefetch_slots = NULL;
	prefetch_count = 0;
}

static void *
run_beside_job(void *unused)
{
	(void)unused;
	beside_job();
	return NULL;
}

void
run_beside(void (*job)(void))
{
	wait_beside();
	beside_job = job;
	if (pthread_create(&beside_thread, NULL, run_beside_job, NULL) == 0)
		beside_running = 1;
	else
		job();
}

void
wait_beside(void)
{
	if (beside_running)
		(void)pthread_join(beside_thread, NULL);
	beside_running = 0;
}
