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

enum {
	MOST_CLOSERS = 8,
	QUEUE_LENGTH = 1024
};

static pthread_mutex_t queue_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t queue_changed = PTHREAD_COND_INITIALIZER;
static int queue[QUEUE_LENGTH];
static int queue_head, queue_count;
static int closing_ends;
static pthread_t closers[MOST_CLOSERS];
static int closers_running;

static void *
closer(void *unused)
{
	int fd;

	(void)unused;
	(void)pthread_mutex_lock(&queue_lock);
	for (;;) {
		while (queue_count == 0 && !closing_ends)
			(void)pthread_cond_wait(&queue_changed, &queue_lock);
		if (queue_count == 0)
			break;
		fd = queue[queue_head];
		queue_head = (queue_head + 1) % QUEUE_LENGTH;
		queue_count--;
		(void)pthread_mutex_unlock(&queue_lock);
		(void)close(fd);	/* the file is complete or given up: nothing to lose */
		(void)pthread_mutex_lock(&queue_lock);
	}
	(void)pthread_mutex_unlock(&queue_lock);
	return NULL;
}

static void
start_closers(void)
{
	int wanted = worker_count();

	while (closers_running < wanted
	    && pthread_create(&closers[closers_running], NULL, closer, NULL) == 0)
		closers_running++;
}

/* Without a thread to take it, or with the queue full, the close is made here. */
void
close_later(int fd)
{
	(void)pthread_mutex_lock(&queue_lock);
	if (closers_running == 0)
		start_closers();
	if (closers_running == 0 || queue_count == QUEUE_LENGTH) {
		(void)pthread_mutex_unlock(&queue_lock);
		(void)close(fd);
		return;
	}
	queue[(queue_head + queue_count) % QUEUE_LENGTH] = fd;
	queue_count++;
	(void)pthread_cond_signal(&queue_changed);
	(void)pthread_mutex_unlock(&queue_lock);
}

void
finish_closing(void)
{
	int i;

	(void)pthread_mutex_lock(&queue_lock);
	closing_ends = 1;
	(void)pthread_cond_broadcast(&queue_changed);
	(void)pthread_mutex_unlock(&queue_lock);
	for (i = 0; i < closers_running; i++)
		(void)pthread_join(closers[i], NULL);
	closers_running = 0;
	closing_ends = 0;
}
