/*
 * What the Linux files of the platform share, grouped by the file that
 * defines them, lowest first: a file calls only those above it, so no two
 * call each other.
 *
 * On Linux keepwork works on descriptors, not paths: the current directory
 * (the source) and the destination directory are each opened once, at the
 * start of the run, and every file is reached by its own name relative to
 * one of them.  The logic's entries carry where the enumeration keeps what
 * it knows of each file; the DOS paths that the logic builds are for its
 * listing and are never read here.
 */
#ifndef KEEPWORK_HOST_H
#define KEEPWORK_HOST_H

#include <pthread.h>
#include <sched.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>

#include "platform/platform.h"

/* threads.cpp */

enum {
	TEAM_LIMIT = 12,	/* threads of one team, at most */
	/*
	 * The workers make stats and copy through buffers of the heap; a
	 * small stack leaves the address space to a run under ulimit -v.
	 */
	THREAD_STACK = 512 * 1024,
	STACKS_SHARE = 4	/* of the address space left under a limit, the most new stacks take */
};

/*
 * A few threads that run the same work, each with its number.  A team may
 * start with fewer threads than asked for, or none, where the process may
 * not have more (ulimit -u, or -v for their stacks): its user then does
 * the work itself.
 */
struct thread_team;
struct team_member {
	thread_team *team;
	int number;
	int moves_back;		/* started elsewhere: see threads.cpp */
};
struct thread_team {
	void (*work)(int number);
	int running;
	int left_to_start;	/* by the first member, before its work: see threads.cpp */
	int through_first;	/* the first member started, and starts the others */
	int elsewhere;		/* members start on `away_from`, then move back to `allowed` */
	cpu_set_t away_from;	/* the processors but the starter's */
	cpu_set_t allowed;	/* the processors a thread started elsewhere moves back to */
	char *stacks;		/* the stacks of members from `stacks_from` on: see threads.cpp */
	int stacks_from;
	int stacks_mapped;
	pthread_t threads[TEAM_LIMIT];
	team_member members[TEAM_LIMIT];
};

/* Starts up to `wanted` threads (at most TEAM_LIMIT); how many started. */
int start_team(thread_team *team, void (*work)(int number), int wanted);

/*
 * Starts the first of up to `wanted` threads, which starts the others
 * before its own work; whether it started.  Until join_team(), the
 * starter must not look at the team.
 */
int start_team_through_first(thread_team *team, void (*work)(int number), int wanted);

/* Waits for every thread of the team to end its work. */
void join_team(thread_team *team);

/* The processors this process may run on, at least 1. */
int processor_count(void);

/* Runs `job` once on a thread beside the scan (or at once, if none can start). */
void run_beside(void (*job)(void));

/* Waits until the job given to run_beside has ended. */
void wait_beside(void);

/* budget.cpp */

/*
 * The open-file budget.  Besides a few descriptors of its own (standard
 * input and output, the two directories, the copy in progress, a probe),
 * the run holds at once:
 *   - the copies that wait for their group's flush: GROUPS groups of
 *     group_files copies, one descriptor each (placement.cpp);
 *   - the copies made ready ahead of the scan: prepared_ahead of them, each
 *     a source and an unnamed file (prefetch.cpp);
 *   - the old copies and given-up files waiting for a closer thread:
 *     close_queue of them (closer.cpp).
 * set_budget() shares out what RLIMIT_NOFILE allows (raising the soft limit
 * towards the hard one) among the three, once, before any thread starts;
 * where little is allowed, groups of one copy, nothing made ready and
 * every close made at once leave the straight pass of the logic.
 */
enum {
	/*
	 * Groups in flight: two for each of filling, flushing, naming and
	 * releasing, so that a flush that is slow for once does not leave
	 * the namer waiting; with one each, a save of 1,000,000 new files
	 * took more than a third longer.
	 */
	GROUPS = 8,
	MOST_GROUP_FILES = 1024,	/* copies of one group, at most */
	GROUP_BYTES = 32 << 20,		/* and the bytes they hold */
	MOST_PREPARED_AHEAD = 64,
	MOST_CLOSE_QUEUE = 1024,
	SPARE_DESCRIPTORS = 32		/* the run's own, and what the C library opens */
};

struct descriptor_budget {
	int group_files;	/* copies of one group, at least 1 */
	int prepared_ahead;	/* copies made ready ahead of the scan */
	int close_queue;	/* descriptors waiting for a closer */
};

extern descriptor_budget budget;

void set_budget(void);

/* stamps.cpp */

/* The DOS stamp of a time; 1 when the time lay outside DOS's and was clamped. */
int dos_stamp_of(time_t when, uint16_t *date, uint16_t *time);
time_t time_of_dos_stamp(uint16_t date, uint16_t time);

/* causes.cpp */

/* Why a step failed: the system's errno, or else a reason of keepwork's. */
struct failure_cause {
	int error;		/* an errno value, or 0 */
	int reason;		/* an enum message (MESSAGE_CAUSE_...), or MESSAGE_NONE */
};

/* Room for a cause line: a destination path, a name and a reason. */
enum {
	CAUSE_LINE_LIMIT = PATH_LIMIT + NAME_LIMIT + 256
};

/* Whether any failure was reported: KEEPWORK_STRICT=1 makes it the exit status. */
extern int run_failed;

void note_error(int error);
void note_reason(int reason);
failure_cause take_cause(void);

/* The destination as the logic names it, for the paths of the cause lines. */
void set_display_directory(const char *target_dir);

/* The line that says why `name` (NULL: the run) failed. */
void compose_cause_line(char *line, size_t size, const char *name, failure_cause cause);

/* output.cpp */

/* Learns once whether standard output is a terminal, and guards it. */
void prepare_output(void);

/*
 * Marks the place in the output where the message of a copy whose
 * placement is pending belongs.  Output from here on is held until
 * release_output() is given the results of the first marks, in order.
 */
void mark_pending_placement(void);

/* Room for that many marks, made once before the first; 0, or -1 (never for GROUPS or fewer). */
int reserve_marks(int count);

/* What became of a copy whose placement was pending. */
struct placement_result {
	int placed;		/* PLACE_DONE, PLACE_FAILED, ... */
	failure_cause cause;	/* why, if it failed */
	const char *name;	/* its name in the destination */
};

void release_output(const placement_result *results, int count);

/*
 * How held output that cannot grow for want of memory is released: the
 * placement puts every pending copy in place.
 */
void release_held_output_with(void (*place_all_pending)(void));

/*
 * A line for standard error, written when standard output has been
 * written up to where it stands now, so that the two read in order on one
 * terminal or in one journal.
 */
void put_side_line(char *line);	/* shown with its controls as '?' */

/* The side lines still waiting for the end of a line go where output ends now. */
void settle_side_lines(void);

/* Bytes for standard output, held or buffered. */
void put_bytes(const char *from, size_t length);

/* Whether standard output is a terminal, on which names are shown safely. */
int output_is_terminal(void);

/* Writes out what is not held. */
void flush_output(void);

/* display.cpp */

/* Learns once whether the locale's characters are UTF-8. */
void learn_locale(void);

/*
 * One byte of a name for a terminal, shown safely: what to put out for it
 * goes to `shown` (SHOWN_BYTES at most), and its length is returned;
 * end_shown_name() after the last.
 */
enum {
	SHOWN_BYTES = 8		/* a held character's '?'s, then a whole character */
};
size_t show_name_byte(unsigned char c, char *shown);
size_t end_shown_name(char *shown);

/*
 * A whole text, in place, with its controls shown as a name's are on a
 * terminal (it never grows); a newline that ends it is kept.
 */
void show_text_in_place(char *text);

/* status.cpp: what a stat of a file shows, to keepwork */

/* The user and umask of the run, learnt at start-up before any thread. */
extern uid_t run_user;
extern mode_t run_umask;

void learn_user(void);

/* What a lookup found at a name of the destination directory. */
enum seen_kind {
	SEEN_NOTHING,		/* no entry of that name */
	SEEN_ORDINARY,		/* a regular file the owner may write */
	SEEN_PROTECTED,		/* read-only, or no regular file: never replaced */
	SEEN_UNKNOWN		/* the lookup itself failed */
};

/*
 * What keepwork keeps of a stat: enough to know a file again, changed or
 * not, and its mode.  A slot of every name keeps two, so they are small.
 */
struct file_status {
	dev_t device;
	ino_t inode;
	off_t size;
	int64_t modified;	/* nanoseconds since 1970 */
	int64_t changed;	/* likewise, of the inode */
	mode_t mode;
};

void keep_status(const struct stat *from, file_status *to);

/* A time of a file in nanoseconds since 1970, as keep_status() keeps it. */
int64_t nanoseconds_of(const struct timespec *when);

struct destination_seen {
	enum seen_kind kind;
	int error;		/* for SEEN_UNKNOWN: why the lookup failed */
	file_status status;	/* for SEEN_ORDINARY and SEEN_PROTECTED */
};

/* What a stat of `name` in `directory` shows, as a destination. */
void look_at_destination(int directory, const char *name, destination_seen *seen);

/* What a search for a destination that shows this finds: 0, or a DOS error. */
int search_answer(const destination_seen *seen);

/* The reason that a protected destination is refused. */
int refusal_reason(const destination_seen *seen);

/* Whether a file is still exactly the one a lookup saw. */
int is_same_file(const file_status *now, const file_status *seen);

/* A regular file of the user running keepwork. */
int is_ordinary_source(const struct stat *status);

/* What an entry of the source directory is to keepwork, which saves only one kind. */
enum entry_kind {
	ENTRY_GONE,		/* no longer there */
	ENTRY_ORDINARY,		/* a regular file of the user's: saved */
	ENTRY_DIRECTORY,
	ENTRY_LINK,
	ENTRY_SPECIAL,		/* a FIFO, a socket, a device */
	ENTRY_OTHERS,		/* a regular file of another user */
	ENTRY_HIDDEN,		/* a name starting with '.' */
	ENTRY_KINDS
};

int kind_of_status(const struct stat *status);

/* A file entry without its name and place, as a slot keeps it. */
struct entry_facts {
	uint16_t attribute;
	uint16_t time;
	uint16_t date;
	file_size size;
	file_stamp stamp;
};

/*
 * The finest difference of modification times that the destination keeps,
 * in nanoseconds (1 on most Linux file systems, 2 s on FAT): learnt once a
 * run, before any stamp is compared.
 */
extern int64_t stamp_grain;

/* A modification time in nanoseconds as a stamp, down to stamp_grain. */
file_stamp stamp_of(int64_t modified);

/* The facts of a directory entry for a file of this status. */
void facts_of_status(const file_status *status, entry_facts *facts);

/* drives.cpp */

struct run_directories {
	int source;		/* the current directory, open for reading, or -1 */
	int source_errno;	/* why it could not be opened */
	int target;		/* the destination directory, or -1 when missing */
	int target_errno;	/* why it could not be opened */
	struct stat source_status;	/* of the current directory */
};

extern run_directories directories;

/* closer.cpp */

/*
 * Closes `fd` on another thread, soon; finish_closing() waits for all.
 * Between hold_closer_wakes() and wake_closers(), the descriptors queue
 * without waking a closer for each.
 */
void close_later(int fd);
void hold_closer_wakes(void);
void wake_closers(void);
void finish_closing(void);

/* sources.cpp */

/*
 * Opens a source by its name with these flags (O_RDONLY, say), if it is
 * an ordinary one; its fstat in `status`.
 */
int open_source(const char *name, int flags, struct stat *status);

/* Whether the file opened is the one the scan saw at that name. */
int is_same_source(const struct stat *opened, dev_t device, ino_t inode);

/* The mode bits of a copy: the source's, as narrowed by umask and the old copy. */
mode_t copy_mode(mode_t source, const destination_seen *seen);

/* temporary.cpp */

/*
 * A hidden name for a copy about to take the place of an older one.  The
 * name carries both files' inode numbers, so that a later run can tell
 * keepwork's own leftovers from a file of the user's that looks alike.
 */
void hidden_name_for(char *name, size_t size, ino_t copy, ino_t previous);

/* An unnamed file in the destination with this mode, or -1 (errno set). */
int create_unnamed(mode_t mode);

/* A hidden file of a random name in the destination, or -1. */
int create_named(char *name);

/*
 * A new file of mode 0600 in the destination: unnamed where the file
 * system has unnamed files (name ""), else hidden under a random `name`
 * (NAME_LIMIT bytes).  -1 with errno set.
 */
int create_temporary(char *name);

/* Once a run, as the scan starts: the leftovers of earlier runs go, beside it. */
void start_reclaiming(void);

/*
 * Returns once that sweep has ended (at once if none was started); any
 * thread may wait.
 */
void wait_for_reclaiming(void);

/* Once a run, before the first stamp is worked out: sets stamp_grain. */
void learn_stamp_grain(void);

/* Gives an unnamed copy this name in the destination; never replaces. */
int link_unnamed(int fd, const char *name);

/* listing.cpp */

enum {
	SLOT_WAITING,
	SLOT_CLAIMED,
	SLOT_DONE,
	SLOT_AWAITED		/* claimed, and another thread sleeps until it is done */
};

/*
 * One name of the enumeration, with what a stat of it in the source and
 * in the destination directory showed.  The stats are made ahead of the
 * scan by worker threads, or by the scan itself when it gets there first;
 * each worker takes a run of names, so that two seldom write one cache
 * line.  A slot is kept for every name, so it holds no more than this.
 */
struct listing_slot {
	/* First what the scan reads of every file. */
	std::atomic<int> state;	/* of the stats: SLOT_WAITING, SLOT_CLAIMED, SLOT_DONE */
	int16_t kind;		/* an entry_kind: ENTRY_ORDINARY ones the scan hands out */
	int16_t prepared_at;	/* where the fstat of its prepared source is kept */
	const char *name;
	entry_facts source_facts;	/* of the source, if ordinary */
	int target_search;	/* what a lookup of the name in the destination answers */
	std::atomic<int> preparation;	/* of the copy made ready: the same states */
	int prepared_source;	/* the source open for reading, or -1 */
	int prepared_temporary;	/* an unnamed file for its copy, or -1 */
	/* Then what a copy needs: which file the source was, and the destination. */
	dev_t source_device;
	ino_t source_inode;
	destination_seen target;
};

/*
 * The names of the enumeration being read, a slot each, numbered as the
 * directory gives them.  A slot never moves until clear_listing().
 */
void clear_listing(void);

/* A new slot, zero but for its name (copied); NULL when memory runs out. */
listing_slot *add_to_listing(const char *name);

/* Slots so far, and slot `index` of them. */
size_t listing_length(void);
listing_slot *listing_slot_at(size_t index);

/*
 * A slot's place in the scan's order, with the first bytes of its name
 * as a number, so that sorting seldom looks at the names themselves.
 */
struct listing_place {
	uint64_t key;
	listing_slot *slot;
};

/*
 * Memory of the slots made present ahead of the reader, on a thread of its
 * own (populate.cpp): a block that the reader fills from `position` on (in
 * bytes, in the order of the slots); how far the reader is; and the end of
 * reading, then of the thread, before any block is unmapped.  The thread
 * keeps at most POPULATED_AHEAD bytes ahead of the reader.
 */
enum {
	POPULATE_STEP = 256 << 10,	/* bytes made present at once (populate.cpp) */
	POPULATED_AHEAD = 4 * POPULATE_STEP
};

void populate_ahead(void *start, size_t bytes, size_t position);
void populate_reached(size_t position);
void stop_populating(void);
void end_populating(void);

/* Once every name is read: the scan's order, by the names' bytes.  0 or -1. */
int order_listing(void);

/* The slot at `position` of the scan's order. */
listing_slot *listing_in_order(size_t position);

/*
 * A directory whose names do not all fit in memory is listed a portion
 * at a time (portion.cpp).  Each pass over its names starts a portion with
 * room for `names_wanted` of them (0, or -1 when there is no memory for
 * it), offers it every name, and ends it; the portion keeps the smallest
 * names above those of the portions ended before, in no order.  Whether
 * a name above them was left out for want of room says whether another
 * portion follows.
 */
int begin_portion(size_t names_wanted);
void offer_name(const char *name);
size_t portion_length(void);
const char *portion_name(size_t index);
void end_portion(void);
int more_portions(void);
void forget_portions(void);	/* the next portion is the first */

/* The scan is at `position`: the slots it comes to next are fetched ahead. */
void foresee_in_order(size_t position);

/* prefetch.cpp */

/*
 * The workers of a new enumeration, whose names are about to be read;
 * those of an earlier one are joined first.  The stats of each name start
 * as soon as it is published, and the copies are made ready in the scan's
 * order once it is known.
 */
void start_prefetch(void);

/* The first `count` slots of the listing are named; `complete`: all are. */
void publish_names(size_t count, int complete);

/* The listing is in the scan's order: the copies may be made ready. */
void start_preparing(void);

/* The slot at `position` of the scan once its stats are made, making them here if no worker has. */
listing_slot *slot_ready(size_t position);

/* Ends the preparation of a slot's copy, so that the scan may take it. */
void settle_preparation(listing_slot *slot);

/* Closes what was prepared for a slot and not taken. */
void release_preparation(listing_slot *slot);

/* The fstat of a slot's prepared source, made when it was opened. */
const struct stat *prepared_status_of(const listing_slot *slot);

/* Waits until no worker looks up names ahead any more. */
void wait_for_stats_ahead(void);

/* Waits for every worker; after this no thread but the main one runs. */
void stop_workers(void);

/* search.cpp */

/* The slot of an entry of the enumeration in progress, or NULL. */
listing_slot *slot_of(const file_entry *entry);

/* After the total line: one line on standard error of what was not saved, if anything. */
void say_what_is_not_saved(void);

/* files.cpp */

/* The copy in progress: its source and its temporary file. */
struct copy_in_progress {
	int source;		/* descriptor, or -1 */
	struct stat source_status;	/* at the open */
	file_status source_kept;	/* the same, to compare with */
	off_t source_read;	/* bytes read from it so far */
	int sparse;		/* the source has holes, so the copy keeps them */
	int temporary;		/* descriptor, or -1 */
	char temporary_name[NAME_LIMIT];	/* "" for an unnamed file */
	char name[NAME_LIMIT];	/* the destination's name */
	off_t end;		/* how far the copy reaches, holes included */
	off_t stored_end;	/* how far data was really written */
	off_t written_back;	/* where writeback was last started */
	int mode_set;		/* the file was made with its mode already */
	struct timespec stamp;	/* the modification time it was given */
	destination_seen seen;	/* what stood at the destination */
};

extern copy_in_progress copy;

/*
 * How descriptors are freed where the scan has none left for the next
 * copy: the placement puts every copy waiting in its group in place.
 */
void free_descriptors_with(void (*place_all_pending)(void));

/* placement.cpp */

/* Finishes every pending copy: flush, put in place, report. */
void commit_pending(void);

/* Whether anything was put on the hard disk that the final flush must cover. */
extern int wrote_to_target;

/* That flush: 0 once the copies' names are on the disk, else why not. */
int flush_names(void);

/* process.cpp */

/* Learns the user, the umask, the budget and standard output, before any thread starts. */
void prepare_process(void);

#endif
