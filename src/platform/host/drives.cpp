/*
 * The drive table, and the two directories of the run.
 *
 * KEEPWORK_DRIVE_<letter> names a drive's root; unset, the source drive
 * (D:) is the RAM disk /dev/shm and the destination drive (C:) is the
 * user's home directory.  The current directory
 * lies on the drive whose root is the longest prefix of its real path; the
 * destination is the same path below C:'s root.  Both directories are
 * opened once, here, and kept for the run.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "backup/messages.h"
#include "platform/host/host.h"

enum {
	DRIVE_COUNT = 26,
	DEEPEST_DIRECTORY = PATH_MAX / 2	/* "a/" per level at the least */
};

struct drive_root {
	int mapped;		/* the drive has a root */
	int resolved;		/* path is the real path, comparable to getcwd() */
	char path[PATH_MAX];	/* no trailing '/', except for "/" itself */
};

run_directories directories = {-1, 0, -1, 0, {}};

static drive_root drive_roots[DRIVE_COUNT];
static int drive_table_loaded;
static int current_drive_index = -1;
static char current_rest[PATH_MAX];	/* the current directory below its root */

/*
 * A relative root would be taken from wherever keepwork happens to run,
 * the RAM disk itself most likely, so it is ignored, as if it were not
 * set, and said so: the user meant to name a place.
 */
static const char *
absolute_setting(const char *variable)
{
	const char *value = getenv(variable);

	if (value == NULL || value[0] == '\0')
		return NULL;
	if (value[0] != '/') {
		print_formatted("keepwork: %s%s", variable,
		    message_texts[MESSAGE_RELATIVE_ROOT]);
		run_failed = 1;	/* the drive is not where the user meant */
		return NULL;
	}
	return value;
}

static const char *
configured_root(int drive)
{
	char variable[] = "KEEPWORK_DRIVE_?";
	const char *value;

	variable[sizeof variable - 2] = (char)('A' + drive);
	value = absolute_setting(variable);
	if (value != NULL)
		return value;
	if (drive == SOURCE_DRIVE - 'A')
		return "/dev/shm";
	if (drive == TARGET_DRIVE - 'A')
		return absolute_setting("HOME");
	return NULL;
}

/*
 * A root that does not exist (yet) is kept as given: the current directory
 * can never lie on it.
 */
static void
load_drive_table(void)
{
	const char *root;
	drive_root *d;
	size_t length;
	int drive;

	drive_table_loaded = 1;
	for (drive = 0; drive < DRIVE_COUNT; drive++) {
		d = &drive_roots[drive];
		root = configured_root(drive);
		if (root == NULL || strlen(root) >= sizeof d->path)
			continue;
		d->mapped = 1;
		d->resolved = realpath(root, d->path) != NULL;
		if (!d->resolved)
			strcpy(d->path, root);
		length = strlen(d->path);
		while (length > 1 && d->path[length - 1] == '/')
			d->path[--length] = '\0';
	}
}

static const drive_root *
root_of(int drive)
{
	if (!drive_table_loaded)
		load_drive_table();
	if (drive < 0 || drive >= DRIVE_COUNT || !drive_roots[drive].mapped)
		return NULL;
	return &drive_roots[drive];
}

/* The part of `path` below `root`, or NULL when it is not below it. */
static const char *
rest_below(const char *root, const char *path)
{
	size_t length = strlen(root);

	if (strcmp(root, "/") == 0)
		return path + 1;
	if (strncmp(root, path, length) != 0)
		return NULL;
	if (path[length] == '\0')
		return path + length;
	if (path[length] == '/')
		return path + length + 1;
	return NULL;
}

/*
 * The drive whose root is the longest prefix of the current directory; of
 * two drives with the same root, the first letter.
 */
static int
drive_of(const char *cwd, const char **rest)
{
	int drive, best = -1;
	size_t best_length = 0;
	const drive_root *d;
	const char *below;

	for (drive = 0; drive < DRIVE_COUNT; drive++) {
		d = root_of(drive);
		if (d == NULL || !d->resolved)
			continue;
		below = rest_below(d->path, cwd);
		if (below != NULL && (best < 0 || strlen(d->path) > best_length)) {
			best = drive;
			best_length = strlen(d->path);
			*rest = below;
		}
	}
	return best;
}

/*
 * The DOS path is for the listing and for the logic's own paths; the host
 * path below the root is kept beside it, so that the destination is found
 * from the host's own names and never from the DOS path.
 */
int
current_directory_path(char *path)
{
	char cwd[PATH_MAX];
	const char *rest = NULL;
	int drive;
	size_t i;

	path[0] = '\0';
	if (getcwd(cwd, sizeof cwd) == NULL)
		return -1;
	drive = drive_of(cwd, &rest);
	if (drive < 0 || 3 + strlen(rest) >= (size_t)PATH_LIMIT)
		return -1;
	current_drive_index = drive;
	strcpy(current_rest, rest);
	path[0] = (char)('A' + drive);
	path[1] = ':';
	path[2] = '\\';
	for (i = 0; rest[i] != '\0'; i++)
		path[3 + i] = rest[i] == '/' ? '\\' : rest[i];
	path[3 + i] = '\0';
	return 0;
}

static int
same_directory(const struct stat *a, const struct stat *b)
{
	return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

/*
 * Whether `directory`, or a directory above it, is `wanted`.  Walks up by
 * "..", so that it holds however the directory was reached.
 */
static int
lies_within(int directory, const struct stat *wanted)
{
	struct stat here, above;
	int fd, parent, depth, found = 0;

	fd = dup(directory);
	if (fd < 0 || fstat(fd, &here) != 0) {
		if (fd >= 0)
			(void)close(fd);
		return 1;	/* unknown is not safe to write into */
	}
	for (depth = 0; depth < DEEPEST_DIRECTORY; depth++) {
		if (same_directory(&here, wanted)) {
			found = 1;
			break;
		}
		parent = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (parent < 0 || fstat(parent, &above) != 0
		    || same_directory(&above, &here)) {
			if (parent >= 0)
				(void)close(parent);
			break;
		}
		(void)close(fd);
		fd = parent;
		here = above;
	}
	(void)close(fd);
	return found;
}

/*
 * The destination directory below the root of `drive`, following the
 * user's symlinks.
 */
static int
open_target(int drive)
{
	const drive_root *d = root_of(drive);
	int root, target, error;

	if (d == NULL) {
		errno = ENOENT;		/* a drive with no root has no directories */
		return -1;
	}
	root = open(d->path, O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (root < 0)
		return -1;
	target = openat(root, current_rest[0] == '\0' ? "." : current_rest,
	    O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	error = errno;
	(void)close(root);
	errno = error;
	return target;
}

/*
 * A destination reached through symlinks may be the source itself, or
 * anywhere on the RAM disk: a save there saves nothing, and a copy over
 * the source would destroy it.
 */
static int
target_is_on_source_drive(void)
{
	const drive_root *d = root_of(current_drive_index);
	struct stat target, root;

	if (fstat(directories.target, &target) != 0)
		return 1;
	if (same_directory(&target, &directories.source_status))
		return 1;
	if (d == NULL || stat(d->path, &root) != 0)
		return 0;
	return lies_within(directories.target, &root);
}

/* The letter of the destination is the one the logic gave it. */
int
target_leads_back(const char *target_dir)
{
	set_display_directory(target_dir);
	if (directories.source >= 0)
		(void)close(directories.source);	/* a second run in one process */
	if (directories.target >= 0)
		(void)close(directories.target);
	directories.source = -1;
	directories.target = -1;
	directories.source_errno = 0;
	if (stat(".", &directories.source_status) != 0) {
		directories.source_errno = errno;
		return 0;	/* the scan will report the directory gone */
	}
	directories.source = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (directories.source < 0)
		directories.source_errno = errno;
	directories.target = open_target(target_dir[0] - 'A');
	directories.target_errno = directories.target < 0 ? errno : 0;
	if (directories.target < 0)
		return 0;	/* missing: every file is reported, none saved */
	if (target_is_on_source_drive()) {
		(void)close(directories.target);
		directories.target = -1;
		return 1;
	}
	return 0;
}
