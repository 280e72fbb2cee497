/*
 * The file copy.  The copy is written to a temporary file beside the
 * destination and put in the destination's place only once it is complete
 * and stamped, so that a failure at any point (a full disk, a source that
 * cannot be read) leaves the previous copy on the hard disk as it was.
 */
#include "backup/backup.h"

int source_handle;
int target_handle;
char temporary_path[PATH_LIMIT];

enum copy_outcome {
	COPY_DONE,
	COPY_READ_FAILED,
	COPY_WRITE_FAILED
};

/*
 * Moves the whole source through transfer_buffer.  A write that stores
 * fewer bytes than were read ends the copy: the disk is full, and going on
 * would leave a hole in the file.
 */
static enum copy_outcome
transfer_contents(void)
{
	int count;

	for (;;) {
		count = read_file(source_handle, transfer_buffer, CHUNK_SIZE);
		if (count == 0)
			return COPY_DONE;
		if (count < 0)
			return COPY_READ_FAILED;
		if (write_file(target_handle, transfer_buffer, count) != count)
			return COPY_WRITE_FAILED;
	}
}

/*
 * Copies into the open temporary file, stamps it and closes the source.
 * The stamp is set on the open copy because on DOS it is the close, in
 * place_copy, that writes it to the directory entry.
 */
static enum message
write_temporary_copy(const file_entry *entry)
{
	enum copy_outcome outcome;

	outcome = transfer_contents();
	if (outcome == COPY_DONE
	    && set_file_stamp(target_handle, entry) != 0)
		outcome = COPY_WRITE_FAILED;
	(void)close_file(source_handle);	/* only read: nothing to lose */
	if (outcome == COPY_READ_FAILED)
		return MESSAGE_READ_ERROR;
	if (outcome == COPY_WRITE_FAILED)
		return MESSAGE_WRITE_ERROR;
	return MESSAGE_NONE;
}

void
copy_file(const file_entry *entry, const char *path)
{
	enum message failure;
	int placed;

	target_handle = -1;
	source_handle = -1;
	if (path[0] == '\0'
	    || (target_handle = create_temporary_file(entry, path,
	    temporary_path)) < 0) {
		report_failure(MESSAGE_CREATE_ERROR, entry);
		return;
	}
	source_handle = open_file(entry, ACCESS_READ);
	if (source_handle < 0) {
		report_failure(MESSAGE_RAM_OPEN_ERROR, entry);
		goto discard;
	}
	failure = write_temporary_copy(entry);
	if (failure != MESSAGE_NONE) {
		report_failure(failure, entry);
		goto discard;
	}
	/* A pending copy's message is the platform's to print, in its place. */
	placed = place_copy(target_handle, entry, temporary_path, path);
	if (placed != PLACE_PENDING)
		report_failure(placement_message(placed), entry);
	return;
discard:
	(void)close_file(target_handle);	/* given up: its data is of no use */
	if (temporary_path[0] != '\0')
		(void)remove_file(temporary_path);	/* nothing more can be done */
}
