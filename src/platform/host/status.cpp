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

#include "platform/host/host.h"

uid_t run_user;
mode_t run_umask;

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
	struct stat *s = &seen->status;

	if (directory < 0) {
		seen->kind = SEEN_UNKNOWN;
		return;
	}
	if (fstatat(directory, name, s, AT_SYMLINK_NOFOLLOW) != 0)
		seen->kind = errno == ENOENT ? SEEN_NOTHING : SEEN_UNKNOWN;
	else if (!S_ISREG(s->st_mode) || !(s->st_mode & S_IWUSR))
		seen->kind = SEEN_PROTECTED;
	else
		seen->kind = SEEN_ORDINARY;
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
	return S_ISREG(seen->status.st_mode) ? 0 : SEARCH_FILE_NOT_FOUND;
}

/* Modification and change times too: a file rewritten in place is another. */
int
is_same_file(const struct stat *now, const struct stat *seen)
{
	return now->st_dev == seen->st_dev && now->st_ino == seen->st_ino
	    && now->st_size == seen->st_size
	    && now->st_mtim.tv_sec == seen->st_mtim.tv_sec
	    && now->st_mtim.tv_nsec == seen->st_mtim.tv_nsec
	    && now->st_ctim.tv_sec == seen->st_ctim.tv_sec
	    && now->st_ctim.tv_nsec == seen->st_ctim.tv_nsec;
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
 * The stamp compares as the DOS date and time words do, so that a file
 * is up to date exactly when DOS would take it to be.
 */
void
facts_of_status(const struct stat *status, entry_facts *facts)
{
	facts->attribute = (status->st_mode & S_IWUSR) ? 0 : ATTRIBUTE_READ_ONLY;
	(void)dos_stamp_of(status->st_mtime, &facts->date, &facts->time);
	facts->size = (file_size)status->st_size;
	facts->stamp = (file_stamp)facts->date << 16 | facts->time;
}
