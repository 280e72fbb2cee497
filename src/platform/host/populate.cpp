/*
 * Memory made ready ahead of the thread that reads the names.
 *
 * Every slot is new memory, and the kernel hands out a page of it only at
 * its first touch: a fault that clears the page, and on a virtual machine
 * whose free memory went back to its host, one that the host must back
 * first.  There, taken on the reader's thread, they were 9 ms of the 62
 * that reading 100,000 names took, while every worker waited for the
 * names.  A thread of its own takes these faults instead
 * (MADV_POPULATE_WRITE), a few steps ahead of the reader and no further,
 * so that a directory that ends early has not had the rest of its last
 * block cleared for nothing.  Each step holds the address space for its
 * faults, and the reader's next block of names waits for that: steps of
 * 256 KiB, not 2 MiB, took 100,000 files up to date after a pause from
 * 33.1 to 31.2 ms.
 *
 * The memory is only made present, never read or written here; where the
 * kernel cannot do that (before Linux 5.14) or the thread cannot start,
 * the reader takes its faults itself, as it would without this.
 */
#include <pthread.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/host/host.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

enum {
	QUEUED_BLOCKS = 64	/* more than blocks of slots there can be */
};

/* A block of memory, and where it starts in the order the reader fills it. */
struct queued_block {
	char *start;
	size_t bytes;
	size_t position;
};

static thread_team populator;
static int populator_tried;
static pthread_mutex_t populating = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t populating_changed = PTHREAD_COND_INITIALIZER;
/* All under populating. */
static queued_block queue[QUEUED_BLOCKS];
static int queued, taken;		/* blocks queued, and wholly taken */
static size_t taken_bytes;		/* of the block being taken */
static size_t reader_position;		/* what the reader has reached */
static int populating_ends;

/* The next step to make present, or 0 where there is none yet or it is too far ahead. */
static size_t
next_step(char **start)
{
	queued_block *block;
	size_t bytes;

	if (taken == queued)
		return 0;
	block = &queue[taken];
	if (block->position + taken_bytes >= reader_position + POPULATED_AHEAD)
		return 0;
	*start = block->start + taken_bytes;
	bytes = block->bytes - taken_bytes;
	if (bytes > POPULATE_STEP)
		bytes = POPULATE_STEP;
	taken_bytes += bytes;
	if (taken_bytes == block->bytes) {
		taken++;
		taken_bytes = 0;
	}
	return bytes;
}

static void
populate(int number)
{
	char *start = NULL;
	size_t bytes;

	(void)number;
	(void)pthread_mutex_lock(&populating);
	for (;;) {
		while (!populating_ends && (bytes = next_step(&start)) == 0)
			(void)pthread_cond_wait(&populating_changed, &populating);
		if (populating_ends)
			break;
		(void)pthread_mutex_unlock(&populating);
		if (madvise(start, bytes, MADV_POPULATE_WRITE) != 0) {
			(void)pthread_mutex_lock(&populating);
			break;	/* not on this kernel, or no memory: the reader faults */
		}
		(void)pthread_mutex_lock(&populating);
	}
	(void)pthread_mutex_unlock(&populating);
}

/*
 * A block of memory that the reader will fill from `position` on; only
 * its whole pages, since the heap may share its first or last.  On one
 * processor the faults cost the reader as much on another thread, so none
 * is started.
 */
void
populate_ahead(void *start, size_t bytes, size_t position)
{
	uintptr_t page = (uintptr_t)getpagesize();
	uintptr_t first = ((uintptr_t)start + page - 1) & ~(page - 1);
	uintptr_t end = ((uintptr_t)start + bytes) & ~(page - 1);

	if (end <= first)
		return;
	position += first - (uintptr_t)start;	/* whole pages, of the block's own */
	(void)pthread_mutex_lock(&populating);
	if (!populator_tried) {
		populator_tried = 1;
		if (processor_count() > 1)
			(void)start_team(&populator, populate, 1);
	}
	if (populator.running > 0 && !populating_ends && queued < QUEUED_BLOCKS) {
		queue[queued].start = (char *)first;
		queue[queued].bytes = end - first;
		queue[queued].position = position;
		queued++;
		(void)pthread_cond_signal(&populating_changed);
	}
	(void)pthread_mutex_unlock(&populating);
}

/* Told for each slot; passed on once a step, so that the lock is seldom taken. */
void
populate_reached(size_t position)
{
	static size_t told;	/* the reader's own */

	if (position < told + POPULATE_STEP && position >= told)
		return;
	told = position;
	(void)pthread_mutex_lock(&populating);
	reader_position = position;
	(void)pthread_cond_signal(&populating_changed);
	(void)pthread_mutex_unlock(&populating);
}

/* No more is read: the thread makes no more present, and ends. */
void
stop_populating(void)
{
	(void)pthread_mutex_lock(&populating);
	populating_ends = 1;
	(void)pthread_cond_signal(&populating_changed);
	(void)pthread_mutex_unlock(&populating);
}

/* Before the memory is unmapped: the thread has ended, and the next reading starts afresh. */
void
end_populating(void)
{
	stop_populating();
	join_team(&populator);
	populator_tried = 0;
	queued = taken = 0;
	taken_bytes = 0;
	reader_position = 0;
	populating_ends = 0;
}
