/*
 * Sources on Linux: a file of the current directory opened by its own
 * name, only as the ordinary file of the user's that the scan saw, and the
 * mode its copy is given.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "backup/messages.h"
#include "platform/host/host.h"

/*
 * O_NONBLOCK keeps a FIFO put in a file's place from hanging the run; the
 * fstat() then refuses anything that is not a regular file of the user's.
 */
int
open_source(const char *name, int flags, struct stat *status)
{
	int fd;

	if (strchr(name, '/') != NULL) {
		note_error(ENOENT);	/* a name of the directory never holds one */
		return -1;
	}
	fd = openat(directories.source, name,
	    flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0) {
		note_error(errno);
		return -1;
	}
	if (fstat(fd, status) != 0) {
		note_error(errno);
		(void)close(fd);
		return -1;
	}
	if (!is_ordinary_source(status)) {
		note_reason(MESSAGE_CAUSE_NOT_YOURS);
		(void)close(fd);
		return -1;
	}
	return fd;
}

/*
 * A file renamed into the place of the one the scan saw would be copied
 * with the other's stamp: an older file under a newer stamp, never copied
 * again.  Such a source is taken for one that could not be opened.
 */
int
is_same_source(const struct stat *opened, const struct stat *seen)
{
	return opened->st_dev == seen->st_dev && opened->st_ino == seen->st_ino;
}

mode_t
copy_mode(const struct stat *source, const destination_seen *seen)
{
	mode_t mode;

	mode = source->st_mode & 0777 & ~run_umask;
	if (seen->kind == SEEN_ORDINARY)
		mode &= seen->status.st_mode | S_IRWXU;
	return mode | S_IRUSR | S_IWUSR;
}
