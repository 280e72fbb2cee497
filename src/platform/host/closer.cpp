/*
 * Descriptors closed off the main thread.  Closing the last reference to
 * a file that has lost its name frees its blocks, which on a disk that
 * discards freed blocks costs a millisecond or more; an old copy that was
 * replaced is held open until then, so that the rename that replaced it
 * and the scan after it do not wait for that, and a few threads free
 * several at once.
 */
#include <pthread.h>
#include <unistd.h>

#include "platform/host/host.h"

/*
 * The closer threads, fewer where no more can start; eight were measured
 * quickest for saves of new files.  A closer mostly waits for the disk to
 * discard the blocks it frees, not for a processor, so 2 processors get as
 * many: 100 replaced copies were saved in 22.6 ms, against 25.0 with two.
 */
enum {
	CLOSERS = 8,
	WAKE_BATCH = 16		/* descriptors queued for each wake that is held back */
};

/* The queue holds at most budget.close_queue descriptors (host.h). */
static pthread_mutex_t queue_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t queue_changed = PTHREAD_COND_INITIALIZER;
static int queue[MOST_CLOSE_QUEUE];
static int queue_head, queue_count;
static int closing_ends;
static int wakes_held;		/* callers between hold_closer_wakes() and wake_closers() */
static int closers_tried;
static int closers_started;	/* the first closer started, and starts the others */
static thread_team closers;

static void
closer(int number)
{
	int fd;

	(void)number;
	(void)pthread_mutex_lock(&queue_lock);
	for (;;) {
		while (queue_count == 0 && !closing_ends)
			(void)pthread_cond_wait(&queue_changed, &queue_lock);
		if (queue_count == 0)
			break;
		fd = queue[queue_head];
		queue_head = (queue_head + 1) % MOST_CLOSE_QUEUE;
		queue_count--;
		(void)pthread_mutex_unlock(&queue_lock);
		(void)close(fd);	/* the file is complete or given up: nothing to lose */
		(void)pthread_mutex_lock(&queue_lock);
	}
	(void)pthread_mutex_unlock(&queue_lock);
}

/*
 * Without a thread to take it, or with the queue full, the close is made
 * here.  The closers are started at the first close, and only tried once.
 * The first starts the others: the first close is mostly the namer's, and
 * the end of the run waits for its names.  Starting all eight took it
 * 0.15-0.25 ms, and starting the first 0.03 ms.
 */
void
close_later(int fd)
{
	(void)pthread_mutex_lock(&queue_lock);
	if (!closers_tried && budget.close_queue > 0) {
		closers_tried = 1;
		closers_started = start_team_through_first(&closers, closer, CLOSERS);
	}
	if (!closers_started || queue_count >= budget.close_queue) {
		(void)pthread_mutex_unlock(&queue_lock);
		(void)close(fd);
		return;
	}
	queue[(queue_head + queue_count) % MOST_CLOSE_QUEUE] = fd;
	queue_count++;
	if (wakes_held == 0 || queue_count % WAKE_BATCH == 0)
		(void)pthread_cond_signal(&queue_changed);
	(void)pthread_mutex_unlock(&queue_lock);
}

/*
 * Waking a closer costs the caller several microseconds, about as much as
 * the rename the close follows.  The namer closes a group's old copies in
 * a row: it wakes one closer for every WAKE_BATCH of them, so that a
 * backlog of slow closes still gets more closers, and all of them at the
 * group's end.
 */
void
hold_closer_wakes(void)
{
	(void)pthread_mutex_lock(&queue_lock);
	wakes_held++;
	(void)pthread_mutex_unlock(&queue_lock);
}

void
wake_closers(void)
{
	(void)pthread_mutex_lock(&queue_lock);
	wakes_held--;
	if (wakes_held == 0 && queue_count > 0)
		(void)pthread_cond_broadcast(&queue_changed);
	(void)pthread_mutex_unlock(&queue_lock);
}

void
finish_closing(void)
{
	(void)pthread_mutex_lock(&queue_lock);
	closing_ends = 1;
	(void)pthread_cond_broadcast(&queue_changed);
	(void)pthread_mutex_unlock(&queue_lock);
	join_team(&closers);
	closers_tried = 0;
	closers_started = 0;
	closing_ends = 0;
}
