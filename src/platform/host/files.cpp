/*
 * Files by handle on Linux.  Handles are file descriptors, 0 included.  A
 * source is opened by its name in the source directory; the copy in
 * progress is followed here from the open of its source to the stamp of
 * its temporary file, so that the copy keeps the source's holes, its exact
 * modification time and its mode, and is refused when the source changed
 * while it was read.  The entry of the enumeration leads to its slot,
 * where the workers may have opened the source and made the file for its
 * copy already.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "backup/messages.h"
#include "platform/host/host.h"

enum {
	HOLE_BLOCK = 4096,		/* a run of zeros this long and aligned is left a hole */
	WRITEBACK_STEP = 8 << 20	/* bytes written before writeback is started on them */
};

copy_in_progress copy = {-1, {}, {}, 0, 0, -1, {0}, {0}, 0, 0, 0, 0, {0, 0},
    {SEEN_NOTHING, 0, {}}};

static void
follow_source(int fd, const struct stat *status)
{
	copy.source = fd;
	copy.source_status = *status;
	keep_status(status, &copy.source_kept);
	copy.source_read = 0;
	copy.sparse = (off_t)status->st_blocks * 512 < status->st_size;
}

static void (*place_waiting_copies)(void);

void
free_descriptors_with(void (*place_all_pending)(void))
{
	place_waiting_copies = place_all_pending;
}

/*
 * Under a small limit of open files (ulimit -n) the copies waiting in
 * their groups, each open until it is named, can take every descriptor:
 * then they are put in place, and the open is tried once more, so that
 * the run goes on a group at a time rather than fail the file.  The first
 * files are opened while the sweep of the destination holds descriptors
 * of its own, and no copy waits yet: the open waits for the sweep's end.
 */
static int
out_of_descriptors(int fd)
{
	if (fd >= 0 || errno != EMFILE)
		return 0;
	wait_for_reclaiming();
	if (place_waiting_copies != NULL)
		place_waiting_copies();
	return 1;
}

/* Read-only holds for root too: such a source is opened only for reading. */
int
open_file(const file_entry *entry, int access_mode)
{
	listing_slot *slot = slot_of(entry);
	struct stat status;
	int fd, flags = O_RDONLY;

	if (access_mode == ACCESS_READ && slot != NULL) {
		settle_preparation(slot);
		fd = slot->prepared_source;
		slot->prepared_source = -1;
		if (fd >= 0) {
			follow_source(fd, prepared_status_of(slot));
			return fd;
		}
	}
	if (access_mode == ACCESS_WRITE)
		flags = O_WRONLY;
	else if (access_mode == ACCESS_READ_WRITE)
		flags = O_RDWR;
	fd = open_source(entry->name, flags, &status);
	if (out_of_descriptors(fd))
		fd = open_source(entry->name, flags, &status);
	if (fd < 0)
		return -1;
	if (access_mode != ACCESS_READ && !(status.st_mode & S_IWUSR)) {
		note_error(EACCES);
		(void)close(fd);
		return -1;
	}
	if (slot != NULL
	    && !is_same_source(&status, slot->source_device, slot->source_inode)) {
		note_reason(MESSAGE_CAUSE_SOURCE_CHANGED);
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
	file_status kept;

	if (fstat(copy.source, &now) != 0) {
		note_error(errno);
		return 1;
	}
	keep_status(&now, &kept);
	if (is_same_file(&kept, &copy.source_kept))
		return 0;
	note_reason(MESSAGE_CAUSE_SOURCE_CHANGED);
	return 1;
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
	if (got < 0) {
		note_error(errno);
		return -1;
	}
	if (handle != copy.source)
		return (int)got;
	if (got == 0)
		return source_changed() ? -1 : 0;
	copy.source_read += got;
	return (int)got;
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
		if (put <= 0) {
			note_error(put < 0 ? errno : ENOSPC);
			return done == 0 ? -1 : done;
		}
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
 * The source's own modification time, to the nanosecond where the
 * destination keeps it, as it was when the copy began: the copy then
 * compares equal to its source until the source changes.  The DOS words
 * are only turned back into a time for a copy without a source, since
 * through local time they would pick the wrong one of the two hours that
 * share their clock times when summer time ends.
 */
static int
modification_time_of(const file_entry *source, struct timespec *when)
{
	if (copy.source >= 0) {
		*when = copy.source_status.st_mtim;
		return 0;
	}
	when->tv_sec = time_of_dos_stamp(source->date, source->time);
	when->tv_nsec = 0;
	return when->tv_sec == (time_t)-1 ? -1 : 0;
}

/*
 * The mode is set here too, once the copy is whole.  A file system that
 * cannot hold modes (a FAT disk) refuses fchmod(); the copy then keeps the
 * owner-only mode it was made with, never a wider one.
 */
int
set_file_stamp(int handle, const file_entry *source)
{
	struct timespec times[2];

	if (handle == copy.temporary) {
		if (copy.stored_end < copy.end && ftruncate(handle, copy.end) != 0) {
			note_error(errno);
			return -1;
		}
		if (!copy.mode_set)
			(void)fchmod(handle, copy_mode(copy.source_status.st_mode, &copy.seen));
	}
	/*
	 * The copy's access time is set too, to now, as it would be anyway:
	 * FAT and exFAT through FUSE drop a change of the modification time
	 * alone, and the copy then had the time of the save.
	 */
	times[0].tv_sec = 0;
	times[0].tv_nsec = UTIME_NOW;
	if (modification_time_of(source, &times[1]) != 0) {
		note_error(EINVAL);
		return -1;
	}
	if (futimens(handle, times) != 0) {
		note_error(errno);
		return -1;
	}
	if (handle == copy.temporary)
		copy.stamp = times[1];
	return 0;
}

static void
begin_copy(int temporary, const char *temporary_name, int mode_set)
{
	copy.temporary = temporary;
	copy.mode_set = mode_set;
	memcpy(copy.temporary_name, temporary_name, strlen(temporary_name) + 1);
	copy.end = 0;
	copy.written_back = 0;
	copy.stored_end = 0;
}

/*
 * What stands at the destination is what the workers saw there, so that
 * the copy is put only over that very file.
 */
static int
destination_of(const file_entry *source, const listing_slot *slot)
{
	size_t length = strlen(source->name);

	if (length >= sizeof copy.name || strchr(source->name, '/') != NULL) {
		note_error(ENAMETOOLONG);
		return -1;
	}
	memcpy(copy.name, source->name, length + 1);
	if (slot != NULL)
		copy.seen = slot->target;
	else
		look_at_destination(directories.target, copy.name, &copy.seen);
	return 0;
}

/*
 * A destination that could never be put in place, because it is protected
 * or could not be looked at, cannot be created either: that is found out
 * before anything is copied, so that a full disk cannot turn the create
 * message into a write message.  The logic needs no path for the copy:
 * closing its handle is what gives it up.
 */
int
create_temporary_file(const file_entry *source, const char *target_path,
    char *temporary_path)
{
	char name[NAME_LIMIT];
	listing_slot *slot = slot_of(source);
	int fd;

	(void)target_path;	/* for the listing; the name is the source's */
	temporary_path[0] = '\0';
	if (directories.target < 0) {
		note_error(directories.target_errno);
		return -1;
	}
	if (destination_of(source, slot) != 0)
		return -1;
	if (copy.seen.kind == SEEN_PROTECTED) {
		note_reason(refusal_reason(&copy.seen));
		return -1;
	}
	if (copy.seen.kind == SEEN_UNKNOWN) {
		note_error(copy.seen.error);
		return -1;
	}
	if (slot != NULL) {
		settle_preparation(slot);
		fd = slot->prepared_temporary;
		slot->prepared_temporary = -1;
		if (fd >= 0) {
			/* made with its mode, unless the umask took the owner's bits */
			begin_copy(fd, "", (run_umask & 0600) == 0);
			return fd;
		}
	}
	fd = create_temporary(name);
	if (out_of_descriptors(fd))
		fd = create_temporary(name);
	if (fd < 0) {
		note_error(errno);
		return -1;
	}
	begin_copy(fd, name, 0);
	return fd;
}

/*
 * Every temporary copy on Linux is given up by closing its handle (an
 * unnamed one vanishes, a named one is removed by close_file), so the
 * logic is never given a path to remove, and none is taken.
 */
int
remove_file(const char *path)
{
	(void)path;
	return -1;
}
