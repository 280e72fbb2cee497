/*
 * Temporary copies on Linux: where a copy is written until it is complete,
 * and the leftovers that a power cut can leave.
 *
 * A copy is an unnamed file in the destination directory (O_TMPFILE): it
 * has no name to clash with, none to leave behind if the run is killed,
 * and it gets a name only once it is complete and on the disk.  To replace
 * an older copy it is first given a hidden name beside it, which carries
 * the inode numbers of both files; a cut in the middle of a replacement
 * can leave such a name, holding either copy, and a later run removes it.
 * A file system without unnamed files (a FAT disk) gets a hidden name
 * with random letters from the start.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <linux/magic.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "platform/host/host.h"

enum {
	TEMPORARY_TRIES = 100,	/* random names tried before giving up */
	TEMPORARY_SUFFIX = 16	/* random characters in such a name */
};

/* Temporary names start with '.', so they are never ordinary files. */
static const char temporary_prefix[] = ".keepwork-";

enum link_method {
	LINK_UNTRIED,
	LINK_EMPTY_PATH,	/* linkat(fd, "", ..., AT_EMPTY_PATH) */
	LINK_PROC,		/* through /proc/self/fd */
	LINK_NONE		/* unnamed files cannot be named: use hidden names */
};

static std::atomic<link_method> learnt_method(LINK_UNTRIED);
static pthread_mutex_t learning = PTHREAD_MUTEX_INITIALIZER;
static int reclaiming_started;	/* by the main thread only */
static pthread_mutex_t sweeping = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t sweep_ended = PTHREAD_COND_INITIALIZER;
static int sweep_running;	/* under sweeping */

static int
link_by(enum link_method method, int fd, const char *name)
{
	char descriptor_path[64];

	if (method == LINK_EMPTY_PATH)
		return linkat(fd, "", directories.target, name, AT_EMPTY_PATH);
	(void)snprintf(descriptor_path, sizeof descriptor_path,
	    "/proc/self/fd/%d", fd);
	return linkat(AT_FDCWD, descriptor_path, directories.target, name,
	    AT_SYMLINK_FOLLOW);
}

/*
 * Older kernels let only a privileged process link a descriptor by
 * AT_EMPTY_PATH; /proc does it for anyone where it is mounted.
 */
int
link_unnamed(int fd, const char *name)
{
	return link_by(learnt_method.load(), fd, name);
}

void
hidden_name_for(char *name, size_t size, ino_t copy_inode, ino_t previous)
{
	(void)snprintf(name, size, "%s%" PRIxMAX "-%" PRIxMAX, temporary_prefix,
	    (uintmax_t)copy_inode, (uintmax_t)previous);
}

/*
 * Finds out once which way an unnamed file can be named here, by naming a
 * probe of its own for a moment: a file that was named once and unnamed
 * again cannot be named a second time, and finding out at the first
 * copy's turn would cost that copy.
 */
static enum link_method
probe_link_method(void)
{
	char name[NAME_LIMIT];
	struct stat status;
	enum link_method method = LINK_NONE;
	int probe;

	probe = openat(directories.target, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
	if (probe < 0)
		return LINK_NONE;
	if (fstat(probe, &status) == 0) {
		hidden_name_for(name, sizeof name, status.st_ino, status.st_ino);
		if (link_by(LINK_EMPTY_PATH, probe, name) == 0)
			method = LINK_EMPTY_PATH;
		else if (link_by(LINK_PROC, probe, name) == 0)
			method = LINK_PROC;
		if (method != LINK_NONE)
			(void)unlinkat(directories.target, name, 0);
	}
	(void)close(probe);
	return method;
}

/* The scan and the workers may both be first to want a copy. */
static enum link_method
learnt_link_method(void)
{
	enum link_method method = learnt_method.load();

	if (method != LINK_UNTRIED)
		return method;
	(void)pthread_mutex_lock(&learning);
	method = learnt_method.load();
	if (method == LINK_UNTRIED) {
		method = probe_link_method();
		learnt_method.store(method);
	}
	(void)pthread_mutex_unlock(&learning);
	return method;
}

/*
 * An unnamed file, or -1 with errno set; EOPNOTSUPP where there are none,
 * or where they cannot be named.
 */
int
create_unnamed(mode_t mode)
{
	if (directories.target < 0 || learnt_link_method() == LINK_NONE) {
		errno = EOPNOTSUPP;
		return -1;
	}
	return openat(directories.target, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
}

/*
 * The random bytes of temporary names, fetched for many names at a time
 * so that a copy does not cost a getrandom() of its own.
 */
static int
take_noise(unsigned char *noise)
{
	static unsigned char pool[TEMPORARY_SUFFIX * 16];
	static size_t pool_left;
	ssize_t got;

	if (pool_left < TEMPORARY_SUFFIX) {
		got = getrandom(pool, sizeof pool, 0);
		if (got < TEMPORARY_SUFFIX)
			return -1;
		pool_left = (size_t)got;
	}
	pool_left -= TEMPORARY_SUFFIX;
	memcpy(noise, pool + pool_left, TEMPORARY_SUFFIX);
	return 0;
}

/*
 * O_EXCL never follows a symlink and never opens a file that exists, so
 * nothing of the user's is written through or truncated.  The letters are
 * no hexadecimal number, so such a name is never taken for a leftover.
 */
int
create_named(char *name)
{
	static const char letters[] = "ghijklmnopqrstuvwxyz";
	unsigned char noise[TEMPORARY_SUFFIX];
	int tries, fd, i;

	for (tries = 0; tries < TEMPORARY_TRIES; tries++) {
		if (take_noise(noise) != 0)
			return -1;
		memcpy(name, temporary_prefix, sizeof temporary_prefix - 1);
		for (i = 0; i < TEMPORARY_SUFFIX; i++)
			name[sizeof temporary_prefix - 1 + i]
			    = letters[noise[i] % (sizeof letters - 1)];
		name[sizeof temporary_prefix - 1 + TEMPORARY_SUFFIX] = '\0';
		fd = openat(directories.target, name,
		    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
		if (fd >= 0 || errno != EEXIST)
			return fd;
	}
	return -1;
}

int
create_temporary(char *name)
{
	int fd;

	name[0] = '\0';
	fd = create_unnamed(0600);
	if (fd < 0 && errno == EOPNOTSUPP)
		fd = create_named(name);
	return fd;
}

/* The inode numbers a leftover's name carries; 0 when it is no such name. */
static int
parse_hidden_name(const char *name, uintmax_t *first, uintmax_t *second)
{
	char *end;

	if (strncmp(name, temporary_prefix, sizeof temporary_prefix - 1) != 0)
		return 0;
	name += sizeof temporary_prefix - 1;
	if (*name == '\0' || *name == '-' || *name == '+')
		return 0;
	*first = strtoumax(name, &end, 16);
	if (*end != '-' || end[1] == '\0' || end[1] == '-' || end[1] == '+')
		return 0;
	*second = strtoumax(end + 1, &end, 16);
	return *end == '\0';
}

/*
 * A leftover is a hidden file of this user's whose name carries its own
 * inode number.  A run that is still writing one holds a lock on it, so
 * only an unlocked one is removed, and only if the name still leads to it.
 */
static void
reclaim_one(const char *name)
{
	uintmax_t first, second;
	struct stat status, again;
	int fd;

	if (!parse_hidden_name(name, &first, &second))
		return;
	fd = openat(directories.target, name,
	    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return;
	if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)
	    && status.st_uid == geteuid()
	    && (status.st_ino == first || status.st_ino == second)
	    && flock(fd, LOCK_EX | LOCK_NB) == 0
	    && fstatat(directories.target, name, &again, AT_SYMLINK_NOFOLLOW) == 0
	    && again.st_ino == status.st_ino && again.st_dev == status.st_dev)
		(void)unlinkat(directories.target, name, 0);
	(void)close(fd);
}

static void
reclaim_leftovers(void)
{
	DIR *directory;
	struct dirent *d;
	int fd;

	fd = openat(directories.target, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return;
	directory = fdopendir(fd);
	if (directory == NULL) {
		(void)close(fd);
		return;
	}
	while ((d = readdir(directory)) != NULL)
		if (d->d_name[0] == '.' && (d->d_type == DT_REG || d->d_type == DT_UNKNOWN))
			reclaim_one(d->d_name);
	(void)closedir(directory);
}

static void
sweep(void)
{
	reclaim_leftovers();
	(void)pthread_mutex_lock(&sweeping);
	sweep_running = 0;
	(void)pthread_cond_broadcast(&sweep_ended);
	(void)pthread_mutex_unlock(&sweeping);
}

/*
 * Every run looks, even one that finds everything up to date: a cut just
 * after an exchange leaves the old copy under a hidden name and the new
 * one in place, and only this removes it.
 */
void
start_reclaiming(void)
{
	if (reclaiming_started || directories.target < 0)
		return;
	reclaiming_started = 1;
	(void)pthread_mutex_lock(&sweeping);
	sweep_running = 1;
	(void)pthread_mutex_unlock(&sweeping);
	run_beside(sweep);
}

/*
 * Right after an exchange, the old copy lies under a hidden name that
 * carries its inode number until it is checked and removed, and it is
 * locked only where it could be held (placement.cpp): unlocked, the sweep
 * of this same run would take it for a leftover and remove it first, and
 * the check, finding it gone, would report the save failed.  So no
 * exchange is made while the sweep runs.
 */
void
wait_for_reclaiming(void)
{
	(void)pthread_mutex_lock(&sweeping);
	while (sweep_running)
		(void)pthread_cond_wait(&sweep_ended, &sweeping);
	(void)pthread_mutex_unlock(&sweeping);
}

/*
 * A file given a stamp of an odd second and 999999999 nanoseconds reads
 * back short by just under the destination's grain, wherever that cuts
 * the time (2 s on FAT, 10 ms on exFAT, 1 s, 1 us): the grain is what was
 * lost, plus a nanosecond.  More than 2 s lost is no grain but a clock
 * mismatch (local time misread, say); comparing finer then at worst copies
 * a file again, never misses a change.  The access time is set with it,
 * as for every copy (files.cpp).
 */
static int64_t
grain_read_back(int fd)
{
	struct timespec times[2] = {{0, UTIME_NOW}, {1000000001, 999999999}};
	struct stat back;
	int64_t lost;

	if (futimens(fd, times) != 0 || fstat(fd, &back) != 0)
		return 1;
	lost = (int64_t)(times[1].tv_sec - back.st_mtim.tv_sec) * 1000000000
	    + (times[1].tv_nsec - back.st_mtim.tv_nsec);
	if (lost <= 0 || lost >= 2000000000)
		return 1;
	return lost + 1;
}

/*
 * These file systems keep a nanosecond in every time of a file, ext2 to
 * ext4 only with inodes of 256 bytes or more: with 128, every time is a
 * whole second, and so is the destination directory's.  A time with a
 * nanosecond part shows the grain without the probe's file, which would
 * cost every run that finds everything up to date a few milliseconds.
 */
static int
keeps_nanoseconds(void)
{
	struct statfs volume;
	struct stat directory;

	if (fstatfs(directories.target, &volume) != 0
	    || fstat(directories.target, &directory) != 0)
		return 0;
	switch (volume.f_type) {
	case EXT4_SUPER_MAGIC:	/* and ext2, ext3 */
	case XFS_SUPER_MAGIC:
	case BTRFS_SUPER_MAGIC:
	case TMPFS_MAGIC:
		break;
	default:
		return 0;
	}
	return directory.st_mtim.tv_nsec != 0 || directory.st_ctim.tv_nsec != 0;
}

void
learn_stamp_grain(void)
{
	char name[NAME_LIMIT];
	int fd;

	stamp_grain = 1;
	if (directories.target < 0 || keeps_nanoseconds())
		return;
	fd = create_temporary(name);
	if (fd < 0)
		return;
	stamp_grain = grain_read_back(fd);
	(void)close(fd);
	if (name[0] != '\0')
		(void)unlinkat(directories.target, name, 0);
}
