/*
 * A bare save, to compare keepwork with: the same files saved by the
 * shortest loop, with none of the care that keepwork takes.
 *
 *   bare SRC DEST
 *
 * It reads the names in SRC, looks up each one in SRC and in DEST, and
 * for every ordinary file whose copy in DEST is missing or has an older
 * mtime, writes as many bytes as the source holds into DEST under the
 * same name; then, if it wrote anything, it flushes DEST's file system
 * once.  It does not read the sources' data (the bytes come from one
 * buffer in memory), set stamps, keep an old copy safe until the new one
 * is whole, or print anything.
 *
 * It is no bound: keepwork, which copies several files at once and flushes
 * them in groups, is faster on new files.  The bounds are the limits
 * (lookups.c and direct.c).
 *
 * The lookups run on several threads, since the kernel looks up names in
 * parallel.  Two threads write: creating files in one directory is
 * serialised by the directory's lock, so that four or eight writers were
 * measured to be slower here for small files, while one was slower for
 * big ones.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum {
	MOST_THREADS = 8,		/* more lookups at once were no faster */
	WRITERS = 2,			/* threads that write the files */
	BUFFER_SIZE = 1 << 20		/* bytes per write */
};

struct name {
	char *text;
	off_t size;
	int chosen;			/* its copy is missing or older */
};

static struct name *names;		/* the ordinary files of SRC */
static size_t name_count;
static int source_dir = -1;
static int target_dir = -1;
static int thread_count;
static char buffer[BUFFER_SIZE];

static void
die(const char *what, const char *name)
{
	fprintf(stderr, "bare: can't %s %s: %s\n", what, name, strerror(errno));
	exit(1);
}

static int
older(const struct timespec *a, const struct timespec *b)
{
	return a->tv_sec < b->tv_sec ||
	    (a->tv_sec == b->tv_sec && a->tv_nsec < b->tv_nsec);
}

/*
 * The `part`-th of thread_count runs of names, in both directories.  Each
 * thread takes a run of its own, not every thread_count-th name, so that
 * no two threads write to the same cache line of names.
 */
static void *
look_up(void *part)
{
	struct stat source, target;
	size_t i, first, end;

	first = name_count * (size_t)part / (size_t)thread_count;
	end = name_count * ((size_t)part + 1) / (size_t)thread_count;
	for (i = first; i < end; i++) {
		if (fstatat(source_dir, names[i].text, &source,
		    AT_SYMLINK_NOFOLLOW) != 0)
			die("look up", names[i].text);
		if (!S_ISREG(source.st_mode))
			continue;
		names[i].size = source.st_size;
		if (fstatat(target_dir, names[i].text, &target,
		    AT_SYMLINK_NOFOLLOW) != 0) {
			if (errno != ENOENT)
				die("look up the copy of", names[i].text);
			names[i].chosen = 1;
		} else if (older(&target.st_mtim, &source.st_mtim))
			names[i].chosen = 1;
	}
	return NULL;
}

static void
read_names(const char *path)
{
	DIR *dir;
	struct dirent *entry;
	size_t room = 0;
	int fd;

	if ((fd = dup(source_dir)) < 0 || (dir = fdopendir(fd)) == NULL)
		die("read", path);
	errno = 0;
	while ((entry = readdir(dir)) != NULL) {
		if (strcmp(entry->d_name, ".") == 0 ||
		    strcmp(entry->d_name, "..") == 0)
			continue;
		if (name_count == room) {
			room = room == 0 ? 1024 : 2 * room;
			if ((names = realloc(names, room * sizeof *names)) == NULL)
				die("keep the names of", path);
		}
		names[name_count].size = 0;
		names[name_count].chosen = 0;
		if ((names[name_count++].text = strdup(entry->d_name)) == NULL)
			die("keep the names of", path);
	}
	if (errno != 0)
		die("read", path);
	(void)closedir(dir);	/* only read: nothing to lose */
}

static void
look_up_all(void)
{
	pthread_t threads[MOST_THREADS];
	cpu_set_t cpus;
	long i;

	thread_count = 1;
	if (sched_getaffinity(0, sizeof cpus, &cpus) == 0)
		thread_count = CPU_COUNT(&cpus);
	if (thread_count > MOST_THREADS)
		thread_count = MOST_THREADS;
	if (thread_count < 1)
		thread_count = 1;
	for (i = 1; i < thread_count; i++)
		if ((errno = pthread_create(&threads[i], NULL, look_up,
		    (void *)i)) != 0)
			die("start a thread for", "the lookups");
	(void)look_up((void *)0);
	for (i = 1; i < thread_count; i++)
		(void)pthread_join(threads[i], NULL);	/* nothing returned */
}

/*
 * The writeback of each full buffer is started at once, so that the disk
 * works while the loop goes on, as it would not before the final flush:
 * the machine has memory enough to hold every workload unwritten.
 */
static void
write_file(const struct name *file)
{
	off_t done;
	ssize_t step;
	int fd;

	fd = openat(target_dir, file->text, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		die("create", file->text);
	for (done = 0; done < file->size; done += step) {
		step = file->size - done < BUFFER_SIZE ?
		    (ssize_t)(file->size - done) : BUFFER_SIZE;
		if (write(fd, buffer, (size_t)step) != step)
			die("write", file->text);
		if (step == BUFFER_SIZE && sync_file_range(fd, done, step,
		    SYNC_FILE_RANGE_WRITE) != 0)
			die("start writing out", file->text);
	}
	if (close(fd) != 0)
		die("close", file->text);
}

static atomic_size_t next_write;	/* the next name for a writer to take */
static atomic_int wrote;		/* a file was written: flush */

static void *
write_chosen(void *unused)
{
	size_t i;

	(void)unused;
	while ((i = atomic_fetch_add(&next_write, 1)) < name_count)
		if (names[i].chosen) {
			write_file(&names[i]);
			atomic_store(&wrote, 1);
		}
	return NULL;
}

static void
write_all(void)
{
	pthread_t threads[WRITERS];
	int i;

	for (i = 1; i < WRITERS; i++)
		if ((errno = pthread_create(&threads[i], NULL, write_chosen,
		    NULL)) != 0)
			die("start a thread for", "the writes");
	(void)write_chosen(NULL);
	for (i = 1; i < WRITERS; i++)
		(void)pthread_join(threads[i], NULL);	/* nothing returned */
}

int
main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: bare SRC DEST\n");
		return 2;
	}
	if ((source_dir = open(argv[1], O_RDONLY | O_DIRECTORY)) < 0)
		die("open", argv[1]);
	if ((target_dir = open(argv[2], O_RDONLY | O_DIRECTORY)) < 0)
		die("open", argv[2]);
	read_names(argv[1]);
	look_up_all();
	/* Not zeros, in case the disk below the file system skips them. */
	memset(buffer, 0x5a, sizeof buffer);
	write_all();
	if (atomic_load(&wrote) && syncfs(target_dir) != 0)
		die("flush", argv[2]);
	return 0;
}
