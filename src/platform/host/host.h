/*
 * What the Linux files of the platform share.
 *
 * On Linux keepwork works on descriptors, not paths: the current directory
 * (the source) and the destination directory are each opened once, at the
 * start of the run, and every file is reached by its own name relative to
 * one of them.  The DOS paths that the logic builds are only ever compared
 * with the destination's DOS path, to find the name at their end; they are
 * never turned back into host paths.
 */
#ifndef KEEPWORK_HOST_H
#define KEEPWORK_HOST_H

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "platform/platform.h"

/* drives.cpp */

struct run_directories {
	int source;		/* the current directory, open for reading, or -1 */
	int source_errno;	/* why it could not be opened */
	int target;		/* the destination directory, or -1 when missing */
	struct stat source_status;	/* of the current directory */
	char target_dos[PATH_LIMIT];	/* the destination as the logic names it */
	size_t target_dos_length;
};

extern run_directories directories;

/*
 * The name at the end of `dos_path` when it is a file of the destination
 * directory (the logic's target_dir, a backslash unless it is a root, and
 * the name), else NULL.  The name is taken as it stands, whatever bytes it
 * holds: it was a name of the source directory.
 */
const char *target_name_of(const char *dos_path);

/* output.cpp */

/* Learns once whether standard output is a terminal, and guards it. */
void prepare_output(void);

/*
 * Marks the place in the output where the message of a copy whose
 * placement is pending belongs.  Output from here on is held until
 * release_output() is given the results of the first marks, in order.
 */
void mark_pending_placement(void);

/* Room for that many marks, made once before the first; 0 or -1. */
int reserve_marks(int count);
void release_output(const int *placed, int count);

/* Writes out what is not held. */
void flush_output(void);

/* stamps.cpp */

/* The DOS stamp of a time; 1 when the time lay outside DOS's and was clamped. */
int dos_stamp_of(time_t when, uint16_t *date, uint16_t *time);
time_t time_of_dos_stamp(uint16_t date, uint16_t time);

/* search.cpp */

/* What a lookup found at a name of the destination directory. */
enum seen_kind {
	SEEN_NOTHING,		/* no entry of that name */
	SEEN_ORDINARY,		/* a regular file the owner may write */
	SEEN_PROTECTED,		/* read-only, or no regular file: never replaced */
	SEEN_UNKNOWN		/* the lookup itself failed */
};

struct destination_seen {
	enum seen_kind kind;
	struct stat status;	/* for SEEN_ORDINARY */
};

/* What a search for a destination that shows this finds: 0, or a DOS error. */
int search_answer(const destination_seen *seen);

/* What a stat of `name` in `directory` shows, as a destination. */
void look_at_destination(int directory, const char *name, destination_seen *seen);

/*
 * What the last lookup of the logic saw at `name`, or a new look when the
 * last lookup was of another name.
 */
void destination_as_seen(const char *name, destination_seen *seen);

/* Whether a file is still exactly the one a lookup saw. */
int is_same_file(const struct stat *now, const struct stat *seen);

/* A regular file of the user running keepwork. */
int is_ordinary_source(const struct stat *status);

/* The slot of the entry the enumeration handed out last, if it is `name`. */
struct listing_slot *current_slot_for(const char *name);

/* A file entry without its name, as a slot keeps it. */
struct file_entry_fields {
	uint16_t attribute;
	uint16_t time;
	uint16_t date;
	file_size size;
};

/* The fields of a directory entry for a file with this stat. */
void fields_of_status(const struct stat *status, file_entry_fields *fields);

/* prefetch.cpp */

/*
 * One name of the enumeration, with what a stat of it in the source and
 * in the destination directory showed.  The stats are made ahead of the
 * scan by worker threads, or by the scan itself when it gets there first.
 */
struct alignas(64) listing_slot {
	/*
	 * First, in one cache line, what the scan reads of every file: the
	 * slots are written by the workers, and each line the scan reads
	 * comes from another processor's cache.
	 */
	int state;		/* of the stats: SLOT_WAITING, SLOT_CLAIMED, SLOT_DONE */
	int ordinary;		/* a regular file of the user's, which the scan hands out */
	const char *name;
	file_entry_fields source_fields;	/* of the source, if ordinary */
	file_entry_fields target_fields;	/* of a regular file at the destination */
	int preparation;	/* of the copy made ready: the same states */
	int target_search;	/* what a lookup of the name in the destination answers */
	int prepared_source;	/* the source open for reading, or -1 */
	int prepared_temporary;	/* an unnamed file for its copy, or -1 */
	/* Then what a copy needs. */
	struct stat source;
	destination_seen target;
	struct stat prepared_status;	/* the prepared source's fstat at the open */
};

enum {
	SLOT_WAITING,
	SLOT_CLAIMED,
	SLOT_DONE
};

/*
 * Starts the stats of `count` slots, for the names in that order, ahead of
 * the scan; joins the workers of an earlier enumeration first.
 */
void start_prefetch(listing_slot *slots, const char **names, size_t count);

/* Slot `index` once its stats are made, making them here if no worker has. */
listing_slot *slot_ready(listing_slot *slots, size_t index);

/* Ends the preparation of a slot's copy, so that the scan may take it. */
void settle_preparation(listing_slot *slot);

/* Closes what was prepared for a slot and not taken. */
void release_preparation(listing_slot *slot);

/* Waits for every worker; after this no thread but the main one runs. */
void stop_workers(void);

/* Runs `job` once on a worker thread beside the scan (or at once, if none can start). */
void run_beside(void (*job)(void));

/* Waits until the job given to run_beside has ended. */
void wait_beside(void);

/* The number of worker threads this machine's processors suit. */
int worker_count(void);

/* closer.cpp */

/* Closes `fd` on another thread, soon; finish_closing() waits for all. */
void close_later(int fd);
void finish_closing(void);

/* files.cpp */

/* The copy in progress: its source and its temporary file. */
struct copy_in_progress {
	int source;		/* descriptor, or -1 */
	struct stat source_status;	/* at the open */
	off_t source_read;	/* bytes read from it so far */
	int sparse;		/* the source has holes, so the copy keeps them */
	int temporary;		/* descriptor, or -1 */
	char temporary_name[NAME_LIMIT];	/* "" for an unnamed file */
	off_t end;		/* how far the copy reaches, holes included */
	off_t stored_end;	/* how far data was really written */
	off_t written_back;	/* where writeback was last started */
	int mode_set;		/* the file was made with its mode already */
	destination_seen seen;	/* what stood at the destination */
};

extern copy_in_progress copy;

/* The mode bits of a copy: the source's, as narrowed by umask and the old copy. */
mode_t copy_mode(const struct stat *source, const destination_seen *seen);

/* Opens a source by its name, if it is an ordinary one; its fstat in `status`. */
int open_source(const char *name, struct stat *status);

/* Whether the file opened is the one the scan saw at that name. */
int is_same_source(const struct stat *opened, const struct stat *seen);

/* The user and umask of the run, learnt at start-up before any thread. */
extern uid_t run_user;
extern mode_t run_umask;

/* Starts following a new temporary copy ("" for the name of an unnamed one). */
void begin_copy(int temporary, const char *temporary_name, int mode_set);

/* temporary.cpp */

/*
 * A hidden name for a copy about to take the place of an older one.  The
 * name carries both files' inode numbers, so that a later run can tell
 * keepwork's own leftovers from a file of the user's that looks alike.
 */
void hidden_name_for(char *name, size_t size, ino_t copy, ino_t previous);

/* An unnamed file in the destination with this mode, or -1 (errno set). */
int create_unnamed(mode_t mode);

/* Removes the hidden leftovers of earlier runs from the destination. */
void reclaim_leftovers(void);

/* Gives an unnamed copy this name in the destination; never replaces. */
int link_unnamed(int fd, const char *name);

/* process.cpp */

/* Learns the user, the umask and standard output, before any thread starts. */
void prepare_process(void);

/* placement.cpp */

/* Finishes every pending copy: flush, put in place, report. */
void commit_pending(void);

/* Whether anything was put on the hard disk that the final flush must cover. */
extern int wrote_to_target;

#endif
