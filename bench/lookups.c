/*
 * The limit of a save that finds everything up to date: what the kernel
 * takes to read the names of SRC and to make the two lookups that each
 * file needs, its own and its copy's in DEST.  No program that decides
 * from the stamps can do less.
 *
 *   lookups SRC DEST
 *
 * One thread reads the names, a batch per getdents64 call, into memory
 * that never moves; the lookups of a batch start as soon as it is read,
 * on as many threads as the process may run on (the one that read the
 * names joins them when it is done).  It keeps nothing of what it finds,
 * prints nothing, and fails if a name of SRC cannot be looked up, or its
 * copy for another reason than being missing.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

enum {
	READ_SIZE = 32 << 10,		/* bytes of names per getdents64 */
	CLAIM = 64,			/* names a thread takes at once */
	MOST_THREADS = CPU_SETSIZE
};

/* Room reserved, not used: pages are only taken as the names come. */
#define TEXT_ROOM ((size_t)4 << 30)
#define NAME_ROOM ((size_t)64 << 20)	/* names, at most */

struct entry {				/* what getdents64 returns */
	uint64_t inode;
	int64_t next;
	unsigned short length;
	unsigned char type;
	char name[];
};

static char *text;			/* the entries as read */
static const char **names;		/* the name of each, in order */
static int source_dir = -1;
static int target_dir = -1;

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t more = PTHREAD_COND_INITIALIZER;
static size_t read_count;		/* names read so far; under lock */
static size_t taken;			/* names taken by a thread; under lock */
static int all_read;			/* under lock */

static void
die(const char *what, const char *name)
{
	fprintf(stderr, "lookups: can't %s %s: %s\n", what, name, strerror(errno));
	exit(1);
}

static void *
reserve(size_t size)
{
	void *p;

	p = mmap(NULL, size, PROT_READ | PROT_WRITE,
	    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (p == MAP_FAILED)
		die("reserve memory for", "the names");
	return p;
}

/* Waits for names to look up; returns how many from *first, 0 at the end. */
static size_t
take(size_t *first)
{
	size_t count;

	(void)pthread_mutex_lock(&lock);
	while (taken == read_count && !all_read)
		(void)pthread_cond_wait(&more, &lock);
	*first = taken;
	count = read_count - taken < CLAIM ? read_count - taken : CLAIM;
	taken += count;
	(void)pthread_mutex_unlock(&lock);
	return count;
}

static void *
look_up(void *unused)
{
	struct stat source, target;
	size_t first, count, i;

	(void)unused;
	while ((count = take(&first)) != 0)
		for (i = first; i < first + count; i++) {
			if (fstatat(source_dir, names[i], &source,
			    AT_SYMLINK_NOFOLLOW) != 0)
				die("look up", names[i]);
			if (fstatat(target_dir, names[i], &target,
			    AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT)
				die("look up the copy of", names[i]);
		}
	return NULL;
}

/* Hands the names of one batch, [from, to), to the threads. */
static void
publish(size_t to, int last)
{
	(void)pthread_mutex_lock(&lock);
	read_count = to;
	all_read = last;
	(void)pthread_cond_broadcast(&more);
	(void)pthread_mutex_unlock(&lock);
}

static void
read_names(const char *path)
{
	size_t used = 0, count = 0;
	long got, at;
	struct entry *e;

	for (;;) {
		if (used + READ_SIZE > TEXT_ROOM)
			die("keep the names of", path);
		got = syscall(SYS_getdents64, source_dir, text + used, READ_SIZE);
		if (got < 0)
			die("read", path);
		if (got == 0)
			break;
		for (at = 0; at < got; at += e->length) {
			e = (struct entry *)(text + used + at);
			if (strcmp(e->name, ".") == 0 || strcmp(e->name, "..") == 0)
				continue;
			if (count == NAME_ROOM)
				die("keep the names of", path);
			names[count++] = e->name;
		}
		used += (size_t)got;
		publish(count, 0);
	}
	publish(count, 1);
}

static int
processors(void)
{
	cpu_set_t cpus;
	int n = 1;

	if (sched_getaffinity(0, sizeof cpus, &cpus) == 0)
		n = CPU_COUNT(&cpus);
	return n < 1 ? 1 : n > MOST_THREADS ? MOST_THREADS : n;
}

int
main(int argc, char **argv)
{
	static pthread_t threads[MOST_THREADS];
	int i, count;

	if (argc != 3) {
		fprintf(stderr, "usage: lookups SRC DEST\n");
		return 2;
	}
	if ((source_dir = open(argv[1], O_RDONLY | O_DIRECTORY)) < 0)
		die("open", argv[1]);
	if ((target_dir = open(argv[2], O_RDONLY | O_DIRECTORY)) < 0)
		die("open", argv[2]);
	text = reserve(TEXT_ROOM);
	names = reserve(NAME_ROOM * sizeof *names);
	count = processors();
	for (i = 1; i < count; i++)
		if ((errno = pthread_create(&threads[i], NULL, look_up, NULL)) != 0)
			die("start a thread for", "the lookups");
	read_names(argv[1]);
	(void)look_up(NULL);
	for (i = 1; i < count; i++)
		(void)pthread_join(threads[i], NULL);	/* nothing returned */
	return 0;
}
