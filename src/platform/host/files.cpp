/*
 * Files by handle on Linux.  Handles are file descriptors.  Read-only is
 * the owner's write bit being clear, and it is checked here rather than
 * left to the kernel, so that it holds when keepwork runs as root.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include "platform/host/host.h"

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
	if (holds_unnamed_copy(handle))
		return 0;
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
