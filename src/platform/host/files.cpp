/*
 * Files by handle on Linux.  Handles are file descriptors, 0 included.  A
 * source is opened by its name in the source directory; the copy in
 * progress is followed here from the open of its source to the stamp of
 * its temporary file, so that the copy keeps the source's holes, its exact
 * modification time and its mode, and is refused when the source changed
 * while it was read.  Read-only is the owner's write bit being clear, and
 * it is checked here rather than left to the kernel, so that it holds when
 * keepwork runs as root.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "platform/host/host.h"

enum {
	HOLE_BLOCK = 4096,		/* a run of zeros this long and aligned is left a hole */
	WRITEBACK_STEP = 8 << 20	/* bytes written before writeback is started on them */
};

copy_in_progress copy = {-1, {}, 0, 0, -1, {0}, 0, 0, 0, 0, {SEEN_NOTHING, {}}};
uid_t run_user;
mode_t run_umask;

mode_t
copy_mode(const struct stat *source, const destination_seen *seen)
{
	mode_t mode;

	mode = source->st_mode & 0777 & ~run_umask;
	if (seen->kind == SEEN_ORDINARY)
		mode &= seen->status.st_mode | S_IRWXU;
	return mode | S_IRUSR | S_IWUSR;
}

static int
open_named(const char *name, int flags, struct stat *status)
{
	int fd;

	if (strchr(name, '/') != NULL)
		return -1;	/* a name of the directory never holds one */
	fd = openat(directories.source, name,
	    flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return -1;
	if (fstat(fd, status) != 0 || !is_ordinary_source(status)) {
		(void)close(fd);
		return -1;
	}
	return fd;
}

/*
 * O_NONBLOCK keeps a FIFO put in a file's place from hanging the run; the
 * fstat() then refuses anything that is not a regular file of the user's.
 */
int
open_source(const char *name, struct stat *status)
{
	return open_named(name, O_RDONLY, status);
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

static void
follow_source(int fd, const struct stat *status)
{
	copy.source = fd;
	copy.source_status = *status;
	copy.source_read = 0;
	copy.sparse = (off_t)status->st_blocks * 512 < status->st_size;
}

int
open_file(const char *path, int access_mode)
{
	listing_slot *slot = current_slot_for(path);
	struct stat status;
	int fd, flags = O_RDONLY;

	if (access_mode == ACCESS_READ && slot != NULL) {
		settle_preparation(slot);
		fd = slot->prepared_source;
		slot->prepared_source = -1;
		if (fd >= 0) {
			follow_source(fd, &slot->prepared_status);
			return fd;
		}
	}
	if (access_mode == ACCESS_WRITE)
		flags = O_WRONLY;
	else if (access_mode == ACCESS_READ_WRITE)
		flags = O_RDWR;
	fd = open_named(path, flags, &status);
	if (fd < 0)
		return -1;
	if ((access_mode != ACCESS_READ && !(status.st_mode & S_IWUSR))
	    || (slot != NULL && !is_same_source(&status, &slot->source))) {
		(void)close(fd);
		return -1;
	}
	follow_source(fd, &status);
	return fd;
}

int
close_file(int handle)
{
	int status;

	status = close(handle) == 0 ? 0 : -1;
	if (handle == copy.source) {
		copy.source = -1;
	} else if (handle == copy.temporary) {
		/* Given up; an unnamed copy vanishes with its descriptor. */
		if (copy.temporary_name[0] != '\0')
			(void)unlinkat(directories.target, copy.temporary_name, 0);
		copy.temporary = -1;
	}
	return status;
}

/* Whether the source is no longer what it was when its copy began. */
static int
source_changed(void)
{
	struct stat now;

	if (fstat(copy.source, &now) != 0)
		return 1;
	return !is_same_file(&now, &copy.source_status);
}

/*
 * A source rewritten while it is read gives a copy that is neither the old
 * file nor the new one; its end is reported as a failed read, so that the
 * copy is dropped and made again by a later run.  The end is where the
 * source ended when it was opened: a source that grew since has changed,
 * and that same check finds it, so the read that would return nothing is
 * not made.
 */
int
read_file(int handle, void *buffer, int count)
{
	ssize_t got;

	if (handle == copy.source && copy.source_read >= copy.source_status.st_size)
		return source_changed() ? -1 : 0;
	do
		got = read(handle, buffer, (size_t)count);
	while (got < 0 && errno == EINTR);
	if (handle != copy.source)
		return got < 0 ? -1 : (int)got;
	if (got == 0)
		return source_changed() ? -1 : 0;
	if (got > 0)
		copy.source_read += got;
	return got < 0 ? -1 : (int)got;
}

/* Like DOS, a full disk shows as fewer bytes written than asked for. */
static int
write_at(int handle, const char *from, int count, off_t offset)
{
	int done = 0;
	ssize_t put;

	while (done < count) {
		put = pwrite(handle, from + done, (size_t)(count - done), offset + done);
		if (put < 0 && errno == EINTR)
			continue;
		if (put <= 0)
			return done == 0 ? -1 : done;
		done += (int)put;
	}
	return done;
}

static int
is_zero_block(const char *block, int length)
{
	return length == HOLE_BLOCK && block[0] == '\0'
	    && memcmp(block, block + 1, HOLE_BLOCK - 1) == 0;
}

/*
 * A sparse source keeps its holes: an aligned block of zeros is skipped,
 * and set_file_stamp gives the file its length if it ends in a hole.
 */
static int
write_sparse(int handle, const char *from, int count)
{
	int done = 0, length, put;

	while (done < count) {
		length = HOLE_BLOCK - (int)((copy.end + done) % HOLE_BLOCK);
		if (length > count - done)
			length = count - done;
		if (!is_zero_block(from + done, length)) {
			put = write_at(handle, from + done, length, copy.end + done);
			if (put != length) {
				done += put > 0 ? put : 0;
				return done > 0 ? done : -1;
			}
			copy.stored_end = copy.end + done + length;
		}
		done += length;
	}
	return done;
}

/*
 * Writeback of a large copy is started as it is written, so that the
 * flush before it gets its name has little left to wait for.
 */
static void
start_writeback(int handle)
{
	if (copy.end - copy.written_back < WRITEBACK_STEP)
		return;
	(void)sync_file_range(handle, copy.written_back,
	    copy.end - copy.written_back, SYNC_FILE_RANGE_WRITE);	/* a hint */
	copy.written_back = copy.end;
}

int
write_file(int handle, const void *buffer, int count)
{
	const char *from = (const char *)buffer;
	int done;

	if (handle != copy.temporary)
		return write_at(handle, from, count, lseek(handle, 0, SEEK_CUR));
	if (copy.sparse) {
		done = write_sparse(handle, from, count);
	} else {
		done = write_at(handle, from, count, copy.end);
		if (done > 0)
			copy.stored_end = copy.end + done;
	}
	if (done > 0)
		copy.end += done;
	start_writeback(handle);
	return done;
}

/*
 * The source's own modification time, rounded down to the two seconds of
 * a DOS stamp, when the stamp is the source's: converting the stamp back
 * through local time would pick the wrong one of the two hours that share
 * their clock times when summer time ends.
 */
static time_t
modification_time_of(uint16_t date, uint16_t time)
{
	time_t source = copy.source_status.st_mtim.tv_sec;
	uint16_t source_date, source_time;

	if (copy.source < 0 || dos_stamp_of(source, &source_date, &source_time) != 0
	    || source_date != date || source_time != time)
		return time_of_dos_stamp(date, time);
	return source - (source % 2 + 2) % 2;
}

/*
 * The mode is set here too, once the copy is whole.  A file system that
 * cannot hold modes (a FAT disk) refuses fchmod(); the copy then keeps the
 * owner-only mode it was made with, never a wider one.
 */
int
set_file_stamp(int handle, uint16_t date, uint16_t time)
{
	struct timespec times[2];

	if (handle == copy.temporary) {
		if (copy.stored_end < copy.end && ftruncate(handle, copy.end) != 0)
			return -1;
		if (!copy.mode_set)
			(void)fchmod(handle, copy_mode(&copy.source_status, &copy.seen));
	}
	times[0].tv_sec = 0;
	times[0].tv_nsec = UTIME_OMIT;
	times[1].tv_sec = modification_time_of(date, time);
	times[1].tv_nsec = 0;
	if (times[1].tv_sec == (time_t)-1)
		return -1;
	return futimens(handle, times) == 0 ? 0 : -1;
}

/* Starts a new copy's bookkeeping; temporary.cpp calls it. */
void
begin_copy(int temporary, const char *temporary_name, int mode_set)
{
	copy.temporary = temporary;
	copy.mode_set = mode_set;
	memcpy(copy.temporary_name, temporary_name, strlen(temporary_name) + 1);
	copy.end = 0;
	copy.written_back = 0;
	copy.stored_end = 0;
}

/* Only ever given a file of the destination directory. */
int
remove_file(const char *path)
{
	const char *name = target_name_of(path);
	struct stat status;

	if (name == NULL
	    || fstatat(directories.target, name, &status, AT_SYMLINK_NOFOLLOW) != 0
	    || !S_ISREG(status.st_mode))
		return -1;
	return unlinkat(directories.target, name, 0) == 0 ? 0 : -1;
}
