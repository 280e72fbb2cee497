/*
 * Putting finished copies in place, in groups.
 *
 * A copy must be on the disk before it has a name: a power cut between
 * the two would otherwise leave the name on an empty or zero-filled file
 * that carries its source's stamp, taken for a good copy by every later
 * run.  Flushing each copy by itself would cost a commit of the file
 * system's journal per file, so finished copies wait, unnamed and open,
 * until a group of them is complete; one flush of the file system then
 * puts all their data on the disk, and only after it do they get their
 * names.  Threads of their own do that, one flushing and one naming, while
 * the scan fills the next group.  The messages and listing lines of a
 * group are held back until it is done, so the output is still that of
 * one straight pass; where memory runs short for them, every copy waiting
 * is put in place at once.
 *
 * A FUSE file system's driver is seldom asked to flush by a flush of the
 * file system, but always by one of a file or a directory (fsync): there
 * each copy is flushed by itself before it is named, and the directory
 * once its names are made.
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "backup/messages.h"
#include "platform/host/host.h"

struct pending_copy {
	int fd;
	char name[NAME_LIMIT];		/* its name in the destination */
	char temporary_name[NAME_LIMIT];	/* "" for an unnamed copy */
	struct timespec stamp;		/* the modification time it was given */
	destination_seen seen;		/* what its lookup saw there */
};

enum group_state {
	GROUP_FREE,
	GROUP_FILLING,		/* the scan adds to it */
	GROUP_QUEUED,		/* complete; waits for the flusher */
	GROUP_FLUSHED,		/* its data is on the disk, or failed to be */
	GROUP_DONE		/* in place; its output waits to be released */
};

struct copy_group {
	enum group_state state;
	pending_copy *copies;
	placement_result *results;
	int count;
	off_t bytes;
	int flush_error;	/* why the flush of its data failed, or 0 */
};

/* The two stages a complete group goes through, each on a thread of its own. */
struct stage {
	enum group_state takes;		/* the state of the groups it works on */
	enum group_state gives;		/* and the state it leaves them in */
	unsigned next;			/* the sequence number of its next group */
};

enum {
	FLUSHER,
	NAMER,
	STAGES
};

enum {
	FIRST_GROUP_FILES = 64,
	GROWING_GROUPS = 16	/* groups that double; a shift stays in range */
};

int wrote_to_target;
static int flushes_by_file;		/* the destination is flushed a file at a time */

static copy_group groups[GROUPS];
static int group_limit;			/* copies in one group: budget.group_files, or fewer */
static int prepared;			/* 1 once the groups exist */
/* Groups of one copy need no memory of their own: no file fails for want of it. */
static pending_copy lone_copies[GROUPS];
static placement_result lone_results[GROUPS];
static unsigned filling, releasing;	/* sequence numbers of groups */
static pthread_mutex_t group_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t group_changed = PTHREAD_COND_INITIALIZER;
static stage stages[STAGES] = {
	{GROUP_QUEUED, GROUP_FLUSHED, 0},	/* FLUSHER */
	{GROUP_FLUSHED, GROUP_DONE, 0}		/* NAMER */
};
static thread_team stage_team;
static int stages_tried;
static int stages_end;

static void place_all_pending(void);

#ifndef FUSE_SUPER_MAGIC
#define FUSE_SUPER_MAGIC 0x65735546
#endif

/* Whether a flush of the destination's file system surely reaches its driver. */
static int
syncfs_reaches_driver(void)
{
	struct statfs volume;

	return fstatfs(directories.target, &volume) != 0
	    || volume.f_type != FUSE_SUPER_MAGIC;
}

static copy_group *
group_of(unsigned sequence)
{
	return &groups[sequence % GROUPS];
}

static void
free_groups(void)
{
	int i;

	for (i = 0; i < GROUPS; i++) {
		if (groups[i].copies != &lone_copies[i]) {
			free(groups[i].copies);
			free(groups[i].results);
		}
		groups[i].copies = NULL;
		groups[i].results = NULL;
	}
}

/* The memory of the groups, for `limit` copies each; -1 when it cannot be had. */
static int
allocate_groups(int limit)
{
	int i;

	free_groups();
	for (i = 0; i < GROUPS; i++) {
		if (limit == 1) {
			groups[i].copies = &lone_copies[i];
			groups[i].results = &lone_results[i];
			continue;
		}
		groups[i].copies = (pending_copy *)calloc((size_t)limit,
		    sizeof *groups[i].copies);
		groups[i].results = (placement_result *)calloc((size_t)limit,
		    sizeof *groups[i].results);
		if (groups[i].copies == NULL || groups[i].results == NULL)
			return -1;
	}
	return reserve_marks(GROUPS * limit);
}

/*
 * Where memory is short the groups are smaller, down to one copy each,
 * which always can be had: no file fails for their sake.
 */
static void
prepare_groups(void)
{
	int limit;

	if (prepared)
		return;
	flushes_by_file = !syncfs_reaches_driver();
	for (limit = budget.group_files; limit > 1; limit /= 2)
		if (allocate_groups(limit) == 0)
			break;
	if (limit <= 1) {
		limit = 1;
		(void)allocate_groups(1);	/* takes no memory: cannot fail */
	}
	group_limit = limit;
	groups[0].state = GROUP_FILLING;
	prepared = 1;
	release_held_output_with(place_all_pending);
	free_descriptors_with(place_all_pending);
}

static void
drop_temporary(const pending_copy *p)
{
	if (p->temporary_name[0] != '\0')
		(void)unlinkat(directories.target, p->temporary_name, 0);
}

/*
 * linkat() fails rather than replace anything that took the name since
 * the lookup; a hidden copy is renamed only where the name is still free.
 */
static int
place_new(const pending_copy *p, failure_cause *cause)
{
	struct stat status;

	if (p->temporary_name[0] == '\0') {
		if (link_unnamed(p->fd, p->name) == 0)
			return PLACE_DONE;
		cause->error = errno;
		return PLACE_FAILED;
	}
	if (renameat2(directories.target, p->temporary_name, directories.target,
	    p->name, RENAME_NOREPLACE) == 0)
		return PLACE_DONE;
	cause->error = errno;
	if (errno == EINVAL
	    && fstatat(directories.target, p->name, &status, AT_SYMLINK_NOFOLLOW) != 0
	    && errno == ENOENT
	    && renameat(directories.target, p->temporary_name, directories.target,
	    p->name) == 0)
		return PLACE_DONE;
	if (errno != ENOENT)
		cause->error = errno;
	drop_temporary(p);
	return PLACE_FAILED;
}

static int
is_still_seen(const char *name, const destination_seen *seen)
{
	struct stat now;
	file_status kept;

	if (fstatat(directories.target, name, &now, AT_SYMLINK_NOFOLLOW) != 0)
		return 0;
	keep_status(&now, &kept);
	return is_same_file(&kept, &seen->status);
}

/* After the exchange: the rename itself has changed the old file's ctime. */
static int
was_seen(const char *name, const destination_seen *seen)
{
	struct stat now;
	file_status kept;

	if (fstatat(directories.target, name, &now, AT_SYMLINK_NOFOLLOW) != 0)
		return 0;
	keep_status(&now, &kept);
	kept.changed = seen->status.changed;
	return is_same_file(&kept, &seen->status);
}

/*
 * The old copy, opened and locked before the exchange, while it still has
 * its own name.  The exchange gives it a hidden name that carries its
 * inode number; a run beside this one, sweeping for leftovers, removes
 * only unlocked ones, and the number cannot pass to another file while it
 * is open.  -1 where it cannot be held (no permission to read it, a lease,
 * a lock of its user's, NFS, whose exclusive locks want a file open for
 * writing): that replacement goes on unguarded, as it always could.
 */
static int
hold_old_copy(const char *name)
{
	int held;

	held = openat(directories.target, name,
	    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (held >= 0 && flock(held, LOCK_EX | LOCK_NB) != 0) {
		(void)close(held);
		held = -1;
	}
	return held;
}

/* The old copy's blocks are freed by the close of its last reference. */
static void
drop_old_copy(const char *hidden, int held)
{
	if (held < 0)
		held = openat(directories.target, hidden, O_PATH | O_NOFOLLOW | O_CLOEXEC);
	(void)unlinkat(directories.target, hidden, 0);
	if (held >= 0)
		close_later(held);
}

static void
let_go(int held)
{
	if (held >= 0)
		(void)close(held);
}

/* Whether the destination's `name` is the copy open as `fd`. */
static int
names_copy(const char *name, int fd)
{
	struct stat named, opened;

	return fstatat(directories.target, name, &named, AT_SYMLINK_NOFOLLOW) == 0
	    && fstat(fd, &opened) == 0
	    && named.st_ino == opened.st_ino && named.st_dev == opened.st_dev;
}

/*
 * The copy and the old file change names in one step, and the old file
 * is then checked: if it is not exactly the file the lookup saw (the user
 * put another there meanwhile), the two are changed back and the user's
 * file stays.  Where the file system cannot exchange, the check is made
 * just before an ordinary rename.
 */
static int
exchange_with_seen(const char *hidden, const pending_copy *p, int held,
    failure_cause *cause)
{
	int target = directories.target;

	cause->reason = MESSAGE_CAUSE_TARGET_CHANGED;
	if (renameat2(target, hidden, target, p->name, RENAME_EXCHANGE) == 0) {
		if (was_seen(hidden, &p->seen)) {
			drop_old_copy(hidden, held);
			return PLACE_DONE;
		}
		/*
		 * Should the way back fail, the user's file stays under the
		 * hidden name, whose numbers are not its own: it is never
		 * taken for a leftover, and never removed.
		 */
		if (renameat2(target, hidden, target, p->name, RENAME_EXCHANGE) != 0) {
			let_go(held);
			return PLACE_FAILED;
		}
		/*
		 * Where the user saved over the copy since the exchange, the
		 * way back gave the hidden name that file, not the copy: it is
		 * the user's as well, and stays.
		 */
		if (!names_copy(hidden, p->fd)) {
			let_go(held);
			return PLACE_FAILED;
		}
	} else if (errno != EINVAL) {
		cause->error = errno;
	} else if (is_still_seen(p->name, &p->seen)) {
		if (renameat(target, hidden, target, p->name) == 0) {
			if (held >= 0)
				close_later(held);	/* the old copy's last reference */
			return PLACE_DONE;
		}
		cause->error = errno;
	}
	let_go(held);
	(void)unlinkat(target, hidden, 0);	/* the new copy, given up */
	return PLACE_FAILED;
}

/*
 * An unnamed copy is locked before it gets its hidden name, and the old
 * copy before the exchange gives it one, so that a run beside this one
 * never takes either for a leftover.
 */
static int
place_over(const pending_copy *p, failure_cause *cause)
{
	char hidden[NAME_LIMIT];
	struct stat status;
	int held;

	held = hold_old_copy(p->name);
	if (!is_still_seen(p->name, &p->seen)) {
		cause->reason = MESSAGE_CAUSE_TARGET_CHANGED;
		let_go(held);
		drop_temporary(p);
		return PLACE_FAILED;
	}
	if (p->temporary_name[0] != '\0')
		return exchange_with_seen(p->temporary_name, p, held, cause);
	if (flock(p->fd, LOCK_EX) != 0 || fstat(p->fd, &status) != 0) {
		cause->error = errno;
		let_go(held);
		return PLACE_FAILED;
	}
	hidden_name_for(hidden, sizeof hidden, status.st_ino, p->seen.status.inode);
	wait_for_reclaiming();	/* it would take the old copy for a leftover */
	if (link_unnamed(p->fd, hidden) != 0) {
		cause->error = errno;
		let_go(held);
		return PLACE_FAILED;
	}
	return exchange_with_seen(hidden, p, held, cause);
}

/*
 * FAT through FUSE gives a file the time of its rename: a copy renamed
 * from the hidden name it was written under is stamped again where its
 * time is no longer the one it was given, as far as the destination keeps
 * times.  The copy is in place either way, so a stamp that cannot be
 * given again fails nothing: the copy then has the time of the save, as
 * such a file system gave it.
 */
static void
keep_stamp_through_rename(const pending_copy *p)
{
	struct timespec times[2] = {{0, UTIME_NOW}, p->stamp};
	struct stat now;

	if (fstat(p->fd, &now) != 0
	    || stamp_of(nanoseconds_of(&now.st_mtim)) == stamp_of(nanoseconds_of(&p->stamp)))
		return;
	(void)futimens(p->fd, times);
}

/* What became of the copy, and why, in `result`. */
static void
put_in_place(const pending_copy *p, placement_result *result)
{
	result->cause.error = 0;
	result->cause.reason = MESSAGE_NONE;
	result->name = p->name;
	if (p->seen.kind == SEEN_NOTHING) {
		result->placed = place_new(p, &result->cause);
	} else if (p->seen.kind == SEEN_ORDINARY) {
		result->placed = place_over(p, &result->cause);
	} else {
		result->cause.reason = refusal_reason(&p->seen);
		result->placed = PLACE_REFUSED;
	}
	if (result->placed == PLACE_DONE && p->temporary_name[0] != '\0')
		keep_stamp_through_rename(p);
}

/*
 * A FUSE driver writes its files through a device or a file of its own,
 * whose failure to write reaches only the first flush after it: copies
 * flushed later would pass, their data lost with the rest (exfat-fuse
 * does so).  So once the flush of one copy failed, every later one fails.
 */
static int
flushed_by_itself(int fd)
{
	static int failed;	/* why the first flush of a copy failed */

	if (failed == 0 && fdatasync(fd) != 0)
		failed = errno;
	return failed;
}

/*
 * 0 when the copy's own data is on the disk, else why not.  A flush of
 * the file system reports a write error only once, to whichever flush
 * comes first, which may be another group's; each file keeps its errors
 * too, and waiting on its writeback (done already) reports any since it
 * was opened.  Where the group's flush failed, the copy is flushed by
 * itself: an error of another file must not fail it, nor a flush that
 * failed pass it.  Where the file system is flushed a file at a time,
 * each is flushed here, by itself.
 */
static int
copy_on_disk(int fd, int flush_error)
{
	int done;

	if (flushes_by_file)
		return flushed_by_itself(fd);
	if (flush_error != 0)
		done = fdatasync(fd);
	else
		done = sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE
		    | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
	return done == 0 ? 0 : errno;
}

/* Every copy of a group whose data is on the disk gets its name; no other does. */
static void
place_group(copy_group *group, int flush_error)
{
	placement_result *result;
	pending_copy *p;
	int i, error;

	hold_closer_wakes();
	for (i = 0; i < group->count; i++) {
		p = &group->copies[i];
		result = &group->results[i];
		error = copy_on_disk(p->fd, flush_error);
		if (error == 0) {
			put_in_place(p, result);
		} else {
			drop_temporary(p);
			result->placed = PLACE_UNWRITTEN;
			result->cause.error = error;
			result->cause.reason = MESSAGE_NONE;
			result->name = p->name;
		}
		/* A copy given up is freed by its close; one in place is not. */
		if (result->placed == PLACE_DONE)
			(void)close(p->fd);
		else
			close_later(p->fd);
	}
	wake_closers();
}

/*
 * 0 once the data of the destination's file system is on the disk, else
 * why not; where it is flushed a file at a time, each copy is flushed
 * before its naming.
 */
static int
flush_target(void)
{
	if (flushes_by_file)
		return 0;
	return syncfs(directories.target) == 0 ? 0 : errno;
}

int
flush_names(void)
{
	if (flushes_by_file)
		return fsync(directories.target) == 0 ? 0 : errno;
	return flush_target();
}

/*
 * The groups, from the stage's next on, that are ready for it; a stage that
 * has fallen behind takes them all at once (one flush serves them all).
 */
static unsigned
ready_groups(const stage *st)
{
	unsigned count = 0;

	while (count < GROUPS && st->next + count != filling
	    && group_of(st->next + count)->state == st->takes)
		count++;
	return count;
}

/*
 * The flusher puts the data of complete groups on the disk; the namer then
 * gives their copies their names, while the flusher goes on with the next
 * groups.  A group is named only once its own flush is over.
 */
static void
run_stage(const stage *st, unsigned first, unsigned count)
{
	unsigned i;
	int flushed;

	if (st == &stages[FLUSHER]) {
		flushed = flush_target();
		for (i = 0; i < count; i++)
			group_of(first + i)->flush_error = flushed;
	} else {
		wait_for_stats_ahead();	/* names wait for the lookups ahead */
		for (i = 0; i < count; i++)
			place_group(group_of(first + i), group_of(first + i)->flush_error);
	}
}

static void
stage_thread(int number)
{
	stage *st = &stages[number];
	unsigned count, first, i;

	(void)pthread_mutex_lock(&group_lock);
	for (;;) {
		while ((count = ready_groups(st)) == 0 && !stages_end)
			(void)pthread_cond_wait(&group_changed, &group_lock);
		if (count == 0)
			break;
		first = st->next;
		(void)pthread_mutex_unlock(&group_lock);
		run_stage(st, first, count);
		(void)pthread_mutex_lock(&group_lock);
		for (i = 0; i < count; i++)
			group_of(first + i)->state = st->gives;
		st->next += count;
		(void)pthread_cond_broadcast(&group_changed);
	}
	(void)pthread_mutex_unlock(&group_lock);
}

/*
 * Both stages run, or the groups are flushed and named by the scan; a
 * stage that did start alone is never given a group, and ends with the
 * run.  Tried once a run.
 */
static int
start_stages(void)
{
	if (!stages_tried) {
		stages_tried = 1;
		(void)start_team(&stage_team, stage_thread, STAGES);
	}
	return stage_team.running == STAGES;
}

static void
end_stages(void)
{
	(void)pthread_mutex_lock(&group_lock);
	stages_end = 1;
	(void)pthread_cond_broadcast(&group_changed);
	(void)pthread_mutex_unlock(&group_lock);
	join_team(&stage_team);
	stages_tried = 0;
	stages_end = 0;
}

/* The output of every group that is done, oldest first; under group_lock. */
static void
release_done_groups(void)
{
	copy_group *group;
	int i;

	while (releasing != filling && group_of(releasing)->state == GROUP_DONE) {
		group = group_of(releasing);
		for (i = 0; i < group->count; i++)
			if (group->results[i].placed == PLACE_DONE)
				wrote_to_target = 1;
		release_output(group->results, group->count);
		group->state = GROUP_FREE;
		group->count = 0;
		group->bytes = 0;
		releasing++;
	}
}

/*
 * Hands the filled group to the stages, or, where their threads cannot
 * start, flushes and names it here; then waits until the next group is
 * free to fill.
 */
static void
hand_over(void)
{
	copy_group *group = group_of(filling);

	(void)pthread_mutex_lock(&group_lock);
	if (start_stages()) {
		group->state = GROUP_QUEUED;
		(void)pthread_cond_broadcast(&group_changed);
	} else {
		/* nothing is in flight: a stage that did start has had no group */
		place_group(group, flush_target());
		group->state = GROUP_DONE;
		stages[FLUSHER].next++;
		stages[NAMER].next++;
	}
	filling++;
	for (;;) {
		release_done_groups();
		if (group_of(filling)->state == GROUP_FREE)
			break;
		(void)pthread_cond_wait(&group_changed, &group_lock);
	}
	group_of(filling)->state = GROUP_FILLING;
	(void)pthread_mutex_unlock(&group_lock);
}

/* Every copy waiting is put in place, and all output released. */
static void
place_all_pending(void)
{
	if (group_of(filling)->count > 0)
		hand_over();
	(void)pthread_mutex_lock(&group_lock);
	while (releasing != filling) {
		release_done_groups();
		if (releasing != filling)
			(void)pthread_cond_wait(&group_changed, &group_lock);
	}
	(void)pthread_mutex_unlock(&group_lock);
}

void
commit_pending(void)
{
	if (!prepared)
		return;
	place_all_pending();
	end_stages();
}

/*
 * The first group is small, so that its flush and its names overlap the
 * copies of the next even in a small save, and each after it twice as
 * large, up to what the budget allows: what is left to flush and name
 * once the last copy is made is about half the save, at one flush for
 * every doubling.
 */
static int
filled_at(unsigned sequence)
{
	if (sequence < GROWING_GROUPS
	    && (FIRST_GROUP_FILES << sequence) < group_limit)
		return FIRST_GROUP_FILES << sequence;
	return group_limit;
}

int
place_copy(int handle, const file_entry *source, const char *temporary_path,
    const char *target_path)
{
	copy_group *group;
	pending_copy *p;

	(void)source;		/* the copy in progress is its copy */
	(void)temporary_path;	/* the copy is known by its handle */
	(void)target_path;	/* for the listing; the name is the source's */
	if (handle != copy.temporary) {
		note_error(EBADF);	/* not a copy made by create_temporary_file */
		(void)close_file(handle);
		return PLACE_FAILED;
	}
	prepare_groups();
	group = group_of(filling);
	p = &group->copies[group->count++];
	p->fd = handle;
	memcpy(p->name, copy.name, strlen(copy.name) + 1);
	memcpy(p->temporary_name, copy.temporary_name,
	    strlen(copy.temporary_name) + 1);
	p->stamp = copy.stamp;
	p->seen = copy.seen;
	group->bytes += copy.end;
	copy.temporary = -1;	/* it is the group's now */
	mark_pending_placement();
	if (group->count >= filled_at(filling) || group->bytes >= GROUP_BYTES)
		hand_over();
	return PLACE_PENDING;
}
