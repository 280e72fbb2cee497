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
 * names.  Their messages and listing lines are held back meanwhile, so the
 * output is still that of one straight pass.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/host/host.h"

enum {
	GROUP_FILES = 1024,		/* copies that wait for one flush, at most */
	GROUP_BYTES = 64 << 20,		/* and the bytes they hold */
	SPARE_DESCRIPTORS = 64		/* kept free for everything else */
};

struct pending_copy {
	int fd;
	char name[NAME_LIMIT];		/* its name in the destination */
	char temporary_name[NAME_LIMIT];	/* "" for an unnamed copy */
	destination_seen seen;		/* what its lookup saw there */
};

int wrote_to_target;

static pending_copy *pending;
static int *pending_results;
static int pending_count;
static int group_limit;
static off_t pending_bytes;

/* As many as the descriptors allow, raising the soft limit to the hard one. */
static int
group_size(void)
{
	struct rlimit limit;
	rlim_t wanted = GROUP_FILES + SPARE_DESCRIPTORS;

	if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
		return 1;
	if (limit.rlim_cur < wanted && limit.rlim_cur < limit.rlim_max) {
		limit.rlim_cur = limit.rlim_max < wanted ? limit.rlim_max : wanted;
		(void)setrlimit(RLIMIT_NOFILE, &limit);	/* else the smaller group */
		(void)getrlimit(RLIMIT_NOFILE, &limit);
	}
	if (limit.rlim_cur >= wanted)
		return GROUP_FILES;
	if (limit.rlim_cur <= 2 * SPARE_DESCRIPTORS)
		return 1;
	return (int)(limit.rlim_cur - SPARE_DESCRIPTORS);
}

static int
prepare_group(void)
{
	if (pending != NULL)
		return 0;
	group_limit = group_size();
	pending = (pending_copy *)calloc((size_t)group_limit, sizeof *pending);
	pending_results = (int *)calloc((size_t)group_limit, sizeof *pending_results);
	if (pending == NULL || pending_results == NULL
	    || reserve_marks(group_limit) != 0) {
		free(pending);
		free(pending_results);
		pending = NULL;
		pending_results = NULL;
		return -1;
	}
	return 0;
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
place_new(const pending_copy *p)
{
	struct stat status;

	if (p->temporary_name[0] == '\0')
		return link_unnamed(p->fd, p->name) == 0 ? PLACE_DONE : PLACE_FAILED;
	if (renameat2(directories.target, p->temporary_name, directories.target,
	    p->name, RENAME_NOREPLACE) == 0)
		return PLACE_DONE;
	if (errno == EINVAL
	    && fstatat(directories.target, p->name, &status, AT_SYMLINK_NOFOLLOW) != 0
	    && errno == ENOENT
	    && renameat(directories.target, p->temporary_name, directories.target,
	    p->name) == 0)
		return PLACE_DONE;
	drop_temporary(p);
	return PLACE_FAILED;
}

static int
is_still_seen(const char *name, const destination_seen *seen)
{
	struct stat now;

	return fstatat(directories.target, name, &now, AT_SYMLINK_NOFOLLOW) == 0
	    && is_same_file(&now, &seen->status);
}

/* After the exchange: the rename itself has changed the old file's ctime. */
static int
was_seen(const char *name, const destination_seen *seen)
{
	struct stat now;

	if (fstatat(directories.target, name, &now, AT_SYMLINK_NOFOLLOW) != 0)
		return 0;
	now.st_ctim = seen->status.st_ctim;
	return is_same_file(&now, &seen->status);
}

/* The old copy's blocks are freed by the close of its last reference. */
static void
drop_old_copy(const char *hidden)
{
	int held;

	held = openat(directories.target, hidden, O_PATH | O_NOFOLLOW | O_CLOEXEC);
	(void)unlinkat(directories.target, hidden, 0);
	if (held >= 0)
		close_later(held);
}

/*
 * The copy and the old file change names in one step, and the old file
 * is then checked: if it is not exactly the file the lookup saw (the user
 * put another there meanwhile), the two are changed back and the user's
 * file stays.  Where the file system cannot exchange, the check is made
 * just before an ordinary rename.
 */
static int
exchange_with_seen(const char *hidden, const pending_copy *p)
{
	int target = directories.target;

	if (renameat2(target, hidden, target, p->name, RENAME_EXCHANGE) == 0) {
		if (was_seen(hidden, &p->seen)) {
			drop_old_copy(hidden);
			return PLACE_DONE;
		}
		(void)renameat2(target, hidden, target, p->name, RENAME_EXCHANGE);
	} else if (errno == EINVAL && is_still_seen(p->name, &p->seen)
	    && renameat(target, hidden, target, p->name) == 0) {
		return PLACE_DONE;
	}
	(void)unlinkat(target, hidden, 0);	/* the new copy, given up */
	return PLACE_FAILED;
}

/*
 * An unnamed copy is locked before it gets its hidden name, so that a run
 * beside this one never takes it for a leftover.
 */
static int
place_over(const pending_copy *p)
{
	char hidden[NAME_LIMIT];
	struct stat status;

	if (!is_still_seen(p->name, &p->seen)) {
		drop_temporary(p);
		return PLACE_FAILED;
	}
	if (p->temporary_name[0] != '\0')
		return exchange_with_seen(p->temporary_name, p);
	if (flock(p->fd, LOCK_EX) != 0 || fstat(p->fd, &status) != 0)
		return PLACE_FAILED;
	hidden_name_for(hidden, sizeof hidden, status.st_ino, p->seen.status.st_ino);
	if (link_unnamed(p->fd, hidden) != 0)
		return PLACE_FAILED;
	return exchange_with_seen(hidden, p);
}

static int
put_in_place(const pending_copy *p)
{
	int placed;

	if (p->seen.kind == SEEN_NOTHING)
		placed = place_new(p);
	else if (p->seen.kind == SEEN_ORDINARY)
		placed = place_over(p);
	else
		placed = PLACE_REFUSED;
	if (placed == PLACE_DONE)
		wrote_to_target = 1;
	return placed;
}

void
commit_pending(void)
{
	int flushed, i;

	if (pending_count == 0)
		return;
	flushed = syncfs(directories.target) == 0;
	for (i = 0; i < pending_count; i++) {
		if (flushed) {
			pending_results[i] = put_in_place(&pending[i]);
		} else {
			drop_temporary(&pending[i]);
			pending_results[i] = PLACE_UNWRITTEN;
		}
		close_later(pending[i].fd);	/* flushed, or given up */
	}
	release_output(pending_results, pending_count);
	pending_count = 0;
	pending_bytes = 0;
}

int
place_copy(int handle, const char *temporary_path, const char *target_path)
{
	const char *name = target_name_of(target_path);
	pending_copy *p;

	(void)temporary_path;	/* the copy is known by its handle */
	if (name == NULL || handle != copy.temporary || prepare_group() != 0) {
		(void)close_file(handle);
		return PLACE_FAILED;
	}
	p = &pending[pending_count++];
	p->fd = handle;
	memcpy(p->name, name, strlen(name) + 1);
	memcpy(p->temporary_name, copy.temporary_name,
	    strlen(copy.temporary_name) + 1);
	p->seen = copy.seen;
	pending_bytes += copy.end;
	copy.temporary = -1;	/* it is the group's now */
	mark_pending_placement();
	if (pending_count >= group_limit || pending_bytes >= GROUP_BYTES)
		commit_pending();
	return PLACE_PENDING;
}
