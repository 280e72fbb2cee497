/*
 * Temporary copies on Linux: where a copy is written until it is complete,
 * and how it is put in the destination's place.
 *
 * Where the file system allows it, the copy is an unnamed file in the
 * destination's directory (O_TMPFILE): it has no name to clash with, none
 * to leave behind if the run is killed, and costs the directory nothing
 * until linkat() gives it the destination's name, which it does only when
 * that name is free.  Elsewhere, and to replace an older copy, the copy
 * has a hidden name (".keepwork-" and eight random characters) and
 * rename() puts it in place atomically.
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

/*
 * The unnamed copy in progress, if any.  Closing an unnamed file would
 * destroy it, so close_file leaves its descriptor open; replace_file or
 * remove_file closes it once it has a name or is given up.
 */
static int unnamed_handle = -1;
static char unnamed_path[PATH_MAX];	/* the host path of its reserved name */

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
 * nothing of the user's is written through or truncated.
 */
static int
create_named(const char *target_path, char *temporary_path, char *host_path)
{
	int tries, fd;

	for (tries = 0; tries < TEMPORARY_TRIES; tries++) {
		if (temporary_name_beside(target_path, temporary_path) != 0
		    || host_path_of(temporary_path, host_path, PATH_MAX) != 0)
			break;
		fd = open(host_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
		if (fd >= 0)
			return fd;
		if (errno != EEXIST)
			break;
	}
	return -1;
}

/*
 * An unnamed file in the directory of `host_path`, or -1 with errno set.
 * Naming it later goes through /proc, so without /proc there is none.
 */
static int
create_unnamed(const char *host_path)
{
	static int proc_checked, proc_mounted;
	char directory[PATH_MAX];

	if (!proc_checked) {
		proc_checked = 1;
		proc_mounted = access("/proc/self/fd", F_OK) == 0;
	}
	if (!proc_mounted) {
		errno = EOPNOTSUPP;
		return -1;
	}
	directory_of(host_path, directory);
	return open(directory, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
}

/*
 * A destination that could never be put in place, because it is protected
 * or its host path does not fit PATH_MAX, cannot be created either: that is
 * found out before anything is copied, so that a full disk cannot turn the
 * create message into a write message.  The reserved name of an unnamed
 * copy is what the logic knows it by.
 */
int
create_temporary_file(const char *target_path, char *temporary_path)
{
	char host_path[PATH_MAX];
	int fd;

	temporary_path[0] = '\0';
	if (host_path_of(target_path, host_path, sizeof host_path) != 0
	    || destination_at(host_path) == DESTINATION_PROTECTED
	    || temporary_name_beside(target_path, temporary_path) != 0)
		return -1;
	fd = create_unnamed(host_path);
	if (fd >= 0 && unnamed_handle < 0
	    && host_path_of(temporary_path, unnamed_path, sizeof unnamed_path) == 0) {
		unnamed_handle = fd;
		return fd;
	}
	if (fd >= 0)
		(void)close(fd);
	else if (errno == ENOENT || errno == ENOTDIR)
		return -1;	/* no such directory: a name will not help */
	fd = create_named(target_path, temporary_path, host_path);
	if (fd < 0)
		temporary_path[0] = '\0';
	return fd;
}

int
holds_unnamed_copy(int handle)
{
	return handle >= 0 && handle == unnamed_handle;
}

static int
is_unnamed_copy(const char *host_path)
{
	return unnamed_handle >= 0 && strcmp(host_path, unnamed_path) == 0;
}

static void
drop_unnamed_copy(void)
{
	(void)close(unnamed_handle);
	unnamed_handle = -1;
}

/* Gives the unnamed copy a name; never replaces what has that name. */
static int
link_unnamed_copy(const char *host_path)
{
	char descriptor_path[64];

	(void)snprintf(descriptor_path, sizeof descriptor_path,
	    "/proc/self/fd/%d", unnamed_handle);
	return linkat(AT_FDCWD, descriptor_path, AT_FDCWD, host_path,
	    AT_SYMLINK_FOLLOW);
}

int
remove_file(const char *path)
{
	char host_path[PATH_MAX];
	struct stat status;

	if (host_path_of(path, host_path, sizeof host_path) != 0)
		return -1;
	if (is_unnamed_copy(host_path)) {
		drop_unnamed_copy();
		if (lstat(host_path, &status) != 0)
			return 0;	/* it never got its name */
	} else if (lstat(host_path, &status) != 0) {
		return -1;
	}
	if (!S_ISREG(status.st_mode))
		return -1;
	return unlink(host_path) == 0 ? 0 : -1;
}

/*
 * A missing destination gets the unnamed copy by linkat(), which fails
 * rather than replace anything that took the name meanwhile.  Otherwise
 * the copy gets its hidden name and rename() replaces atomically: at every
 * moment the destination is either the previous copy or the complete new
 * one.  rename() would also replace a symlink or a FIFO, so those are
 * refused first, as a directory is (again: create_temporary_file checked
 * before the copy, but the destination may have changed since).
 */
static int
replace_file(const char *new_path, const char *old_path)
{
	char new_host[PATH_MAX], old_host[PATH_MAX];
	enum destination_state state;

	if (host_path_of(new_path, new_host, sizeof new_host) != 0
	    || host_path_of(old_path, old_host, sizeof old_host) != 0)
		return PLACE_FAILED;
	state = destination_at(old_host);
	if (state == DESTINATION_PROTECTED)
		return PLACE_REFUSED;
	if (state == DESTINATION_UNKNOWN)
		return PLACE_FAILED;
	if (is_unnamed_copy(new_host)) {
		if (state == DESTINATION_MISSING && link_unnamed_copy(old_host) == 0) {
			drop_unnamed_copy();
			note_written_directory(old_host);
			return PLACE_DONE;
		}
		if (link_unnamed_copy(new_host) != 0)
			return PLACE_FAILED;
		drop_unnamed_copy();
	}
	if (rename(new_host, old_host) != 0)
		return errno == EISDIR ? PLACE_REFUSED : PLACE_FAILED;
	note_written_directory(old_host);
	return PLACE_DONE;
}

int
place_copy(int handle, const char *temporary_path, const char *target_path)
{
	int placed;

	if (close_file(handle) != 0) {
		(void)remove_file(temporary_path);
		return PLACE_UNWRITTEN;
	}
	placed = replace_file(temporary_path, target_path);
	if (placed != PLACE_DONE)
		(void)remove_file(temporary_path);
	return placed;
}

int
target_leads_back(const char *target_dir)
{
	(void)target_dir;
	return 0;
}
