/*
 * What a stat of a file shows, to keepwork: whether a source is the user's
 * ordinary file, what stands at a destination's name, whether a file is
 * still the one seen before, and the facts a directory entry gives.
 * Read-only is the owner's write bit being clear, and it is checked here
 * rather than left to the kernel, so that it holds when keepwork runs as
 * root.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backup/messages.h"
#include "platform/host/host.h"

uid_t run_user;
mode_t run_umask;
int64_t stamp_grain = 1;

/* umask() cannot be read without being set, so before any thread. */
void
learn_user(void)
{
	run_user = geteuid();
	run_umask = umask(0);
	(void)umask(run_umask);
}

void
look_at_destination(int directory, const char *name, destination_seen *seen)
{
	struct stat status, *s = &status;

	if (directory < 0) {
		seen->kind = SEEN_UNKNOWN;
		seen->error = EBADF;
		return;
	}
	seen->error = 0;
	if (fstatat(directory, name, s, AT_SYMLINK_NOFOLLOW) != 0) {
		seen->error = errno;
		seen->kind = errno == ENOENT ? SEEN_NOTHING : SEEN_UNKNOWN;
	}
	else if (!S_ISREG(s->st_mode) || !(s->st_mode & S_IWUSR))
		seen->kind = SEEN_PROTECTED;
	else
		seen->kind = SEEN_ORDINARY;
	if (seen->kind == SEEN_ORDINARY || seen->kind == SEEN_PROTECTED)
		keep_status(s, &seen->status);
}

/*
 * What DOS's search with attribute 0 finds: a regular file, read-only or
 * not; a directory, a symlink or a FIFO of that name is no file to it.
 */
int
search_answer(const destination_seen *seen)
{
	if (seen->kind == SEEN_NOTHING)
		return SEARCH_FILE_NOT_FOUND;
	if (seen->kind == SEEN_UNKNOWN)
		return SEARCH_PATH_NOT_FOUND;
	return S_ISREG(seen->status.mode) ? 0 : SEARCH_FILE_NOT_FOUND;
}

int
kind_of_status(const struct stat *status)
{
	if (is_ordinary_source(status))
		return ENTRY_ORDINARY;
	if (S_ISREG(status->st_mode))
		return ENTRY_OTHERS;
	if (S_ISDIR(status->st_mode))
		return ENTRY_DIRECTORY;
	if (S_ISLNK(status->st_mode))
		return ENTRY_LINK;
	return ENTRY_SPECIAL;
}

int
refusal_reason(const destination_seen *seen)
{
	return S_ISREG(seen->status.mode) ? MESSAGE_CAUSE_READ_ONLY
	    : MESSAGE_CAUSE_NOT_A_FILE;
}

/*
 * Nanoseconds since 1970 in 64 bits reach from 1677 to 2262, and a file
 * may carry a time beyond: such a time is held at that end, so that it
 * still compares later (or earlier) than every time within the range,
 * where it would have wrapped around to the other end.
 */
int64_t
nanoseconds_of(const struct timespec *when)
{
	static const int64_t most_seconds = INT64_MAX / 1000000000 - 1;

	if (when->tv_sec > most_seconds)
		return most_seconds * 1000000000 + 999999999;
	if (when->tv_sec < -most_seconds)
		return -most_seconds * 1000000000;
	return (int64_t)when->tv_sec * 1000000000 + when->tv_nsec;
}

void
keep_status(const struct stat *from, file_status *to)
{
	to->device = from->st_dev;
	to->inode = from->st_ino;
	to->size = from->st_size;
	to->modified = nanoseconds_of(&from->st_mtim);
	to->changed = nanoseconds_of(&from->st_ctim);
	to->mode = from->st_mode;
}

/* Modification and change times too: a file rewritten in place is another. */
int
is_same_file(const file_status *now, const file_status *seen)
{
	return now->device == seen->device && now->inode == seen->inode
	    && now->size == seen->size && now->modified == seen->modified
	    && now->changed == seen->changed;
}

/*
 * The user's own work only: on a RAM disk that other users can write to,
 * a file of theirs is no work of this user's, and copying it would let
 * them write into this user's home.
 */
int
is_ordinary_source(const struct stat *status)
{
	return S_ISREG(status->st_mode) && status->st_uid == run_user;
}

/*
 * The modification instant in nanoseconds, down to the grain the
 * destination keeps: a copy stamped with its source's instant then
 * compares equal to it, and a change a moment after a save compares
 * newer, where two-second DOS words would have hidden it.
 */
file_stamp
stamp_of(int64_t modified)
{
	int64_t rest = modified % stamp_grain;

	if (rest < 0)
		rest += stamp_grain;	/* before 1970: down, too */
	return modified - rest;
}

void
facts_of_status(const file_status *status, entry_facts *facts)
{
	int64_t seconds = status->modified / 1000000000;

	if (status->modified % 1000000000 < 0)
		seconds--;	/* before 1970, the second it lies in */
	facts->attribute = (status->mode & S_IWUSR) ? 0 : ATTRIBUTE_READ_ONLY;
	(void)dos_stamp_of((time_t)seconds, &facts->date, &facts->time);
	facts->size = (file_size)status->size;
	facts->stamp = stamp_of(status->modified);
}
