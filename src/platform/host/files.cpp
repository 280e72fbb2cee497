/*
 * Files by handle on Linux.  Handles are file descriptors.  Read-only is
 * the owner's write bit being clear, and it is checked here rather than
 * left to the kernel, so that it holds when keepwork runs as root.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include "platform/host/host.h"

enum {
	TEMPORARY_TRIES = 100,	/* names tried before giving up */
	TEMPORARY_SUFFIX = 8	/* random characters in a temporary name */
};

/* Temporary names start with '.', so they are never ordinary files. */
static const char temporary_prefix[] = ".keepwork-";

int
is_ordinary(const char *name, const struct stat *status)
{
	return S_ISREG(status->st_mode) && name[0] != '.'
	    && strchr(name, '\\') == NULL;
}

int
fill_entry(file_entry *entry, const char *name, const struct stat *status)
{
	size_t length = strlen(name);

	if (length >= (size_t)NAME_LIMIT)
		return -1;
	entry->attribute = (status->st_mode & S_IWUSR) ? 0 : ATTRIBUTE_READ_ONLY;
	dos_stamp_of(status->st_mtime, &entry->date, &entry->time);
	entry->size = (file_size)status->st_size;
	memcpy(entry->name, name, length + 1);
	return 0;
}

/*
 * The random bytes of one temporary name.  The kernel's random bytes are
 * fetched for many names at a time, so that a copy does not cost a
 * getrandom() of its own; each byte is still used only once.
 */
static int
take_noise(unsigned char *noise)
{
	static unsigned char pool[TEMPORARY_SUFFIX * 64];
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

/* The DOS path of a new temporary name beside `target_path`. */
static int
temporary_name_beside(const char *target_path, char *temporary_path)
{
	static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
	const char *slash = strrchr(target_path, '\\');
	size_t directory_length;
	unsigned char noise[TEMPORARY_SUFFIX];
	char *at;
	int i;

	if (slash == NULL)
		return -1;
	directory_length = slash + 1 - target_path;
	if (directory_length + sizeof temporary_prefix + TEMPORARY_SUFFIX
	    > (size_t)PATH_LIMIT)
		return -1;
	if (take_noise(noise) != 0)
		return -1;
	memcpy(temporary_path, target_path, directory_length);
	at = temporary_path + directory_length;
	memcpy(at, temporary_prefix, sizeof temporary_prefix - 1);
	at += sizeof temporary_prefix - 1;
	for (i = 0; i < TEMPORARY_SUFFIX; i++)
		*at++ = letters[noise[i] % (sizeof letters - 1)];
	*at = '\0';
	return 0;
}

enum destination_state {
	DESTINATION_MISSING,
	DESTINATION_REPLACEABLE,	/* an ordinary file that may be replaced */
	DESTINATION_PROTECTED,		/* read-only, or not a regular file */
	DESTINATION_UNKNOWN		/* lstat() itself failed */
};

/*
 * A destination that is read-only or not a regular file (a directory, a
 * symlink, a FIFO) is the user's and is never replaced.
 */
static enum destination_state
destination_at(const char *host_path)
{
	struct stat status;

	if (lstat(host_path, &status) != 0)
		return errno == ENOENT ? DESTINATION_MISSING : DESTINATION_UNKNOWN;
	if (!S_ISREG(status.st_mode) || !(status.st_mode & S_IWUSR))
		return DESTINATION_PROTECTED;
	return DESTINATION_REPLACEABLE;
}

/*
 * O_EXCL never follows a symlink and never opens a file that exists, so
 * nothing of the user's is written through or truncated.  A destination
 * that could never be put in place, because it is protected or its host
 * path does not fit PATH_MAX, cannot be created either: that is found out
 * before anything is copied, so that a full disk cannot turn the create
 * message into a write message.
 */
int
create_temporary_file(const char *target_path, char *temporary_path)
{
	char host_path[PATH_MAX];
	int tries, fd;

	temporary_path[0] = '\0';
	if (host_path_of(target_path, host_path, sizeof host_path) != 0
	    || destination_at(host_path) == DESTINATION_PROTECTED)
		return -1;
	for (tries = 0; tries < TEMPORARY_TRIES; tries++) {
		if (temporary_name_beside(target_path, temporary_path) != 0
		    || host_path_of(temporary_path, host_path, sizeof host_path) != 0)
			break;
		fd = open(host_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
		if (fd >= 0)
			return fd;
		if (errno != EEXIST)
			break;
	}
	temporary_path[0] = '\0';
	return -1;
}

static int
access_flags(int access_mode)
{
	if (access_mode == ACCESS_WRITE)
		return O_WRONLY;
	if (access_mode == ACCESS_READ_WRITE)
		return O_RDWR;
	return O_RDONLY;
}

/*
 * O_NONBLOCK keeps a FIFO put in a file's place from hanging the run; the
 * fstat() then refuses anything that is not a regular file.
 */
int
open_file(const char *path, int access_mode)
{
	char host_path[PATH_MAX];
	struct stat status;
	int fd;

	if (host_path_of(path, host_path, sizeof host_path) != 0)
		return -1;
	fd = open(host_path, access_flags(access_mode) | O_NOFOLLOW | O_NONBLOCK
	    | O_CLOEXEC);
	if (fd < 0)
		return -1;
	if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)
	    || (access_mode != ACCESS_READ && !(status.st_mode & S_IWUSR))
	    || fcntl(fd, F_SETFL, 0) != 0) {
		(void)close(fd);
		return -1;
	}
	return fd;
}

int
close_file(int handle)
{
	return close(handle) == 0 ? 0 : -1;
}

int
read_file(int handle, void *buffer, int count)
{
	ssize_t got;

	do
		got = read(handle, buffer, (size_t)count);
	while (got < 0 && errno == EINTR);
	return got < 0 ? -1 : (int)got;
}

/* Like DOS, a full disk shows as fewer bytes written than asked for. */
int
write_file(int handle, const void *buffer, int count)
{
	const char *from = (const char *)buffer;
	int done = 0;
	ssize_t put;

	while (done < count) {
		put = write(handle, from + done, (size_t)(count - done));
		if (put < 0 && errno == EINTR)
			continue;
		if (put <= 0)
			return done == 0 ? -1 : done;
		done += (int)put;
	}
	return done;
}

/* The access time is left alone: DOS has only the one stamp. */
int
set_file_stamp(int handle, uint16_t date, uint16_t time)
{
	struct timespec times[2];

	times[0].tv_sec = 0;
	times[0].tv_nsec = UTIME_OMIT;
	times[1].tv_sec = time_of_dos_stamp(date, time);
	times[1].tv_nsec = 0;
	if (times[1].tv_sec == (time_t)-1)
		return -1;
	return futimens(handle, times) == 0 ? 0 : -1;
}

int
remove_file(const char *path)
{
	char host_path[PATH_MAX];
	struct stat status;

	if (host_path_of(path, host_path, sizeof host_path) != 0
	    || lstat(host_path, &status) != 0 || !S_ISREG(status.st_mode))
		return -1;
	return unlink(host_path) == 0 ? 0 : -1;
}

/*
 * rename() replaces atomically: at every moment the destination is either
 * the previous copy or the complete new one.  It would also replace a
 * symlink or a FIFO, so those are refused first, as a directory is (again:
 * create_temporary_file checked before the copy, but the destination may
 * have changed since).
 */
int
replace_file(const char *new_path, const char *old_path)
{
	char new_host[PATH_MAX], old_host[PATH_MAX];

	if (host_path_of(new_path, new_host, sizeof new_host) != 0
	    || host_path_of(old_path, old_host, sizeof old_host) != 0)
		return REPLACE_FAILED;
	switch (destination_at(old_host)) {
	case DESTINATION_PROTECTED:
		return REPLACE_REFUSED;
	case DESTINATION_UNKNOWN:
		return REPLACE_FAILED;
	default:
		break;
	}
	if (rename(new_host, old_host) != 0)
		return errno == EISDIR ? REPLACE_REFUSED : REPLACE_FAILED;
	note_written_directory(old_host);
	return REPLACE_DONE;
}
