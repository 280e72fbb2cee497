/*
 * The drive table: which host directory stands for which drive letter.
 * KEEPWORK_DRIVE_<letter> names a drive's root; unset, D: is the RAM disk
 * /dev/shm and C: is the user's home directory.
 */
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/host/host.h"

enum { DRIVE_COUNT = 26 };

struct drive_root {
	int mapped;		/* the drive has a root */
	int resolved;		/* path is the real path, comparable to getcwd() */
	char path[PATH_MAX];	/* no trailing '/', except for "/" itself */
};

static drive_root drive_roots[DRIVE_COUNT];
static int drive_table_loaded;
static char written_directory[PATH_MAX];	/* empty until a file is replaced */

static const char *
configured_root(int drive)
{
	char variable[] = "KEEPWORK_DRIVE_?";
	const char *value;

	variable[sizeof variable - 2] = (char)('A' + drive);
	value = getenv(variable);
	if (value != NULL && value[0] != '\0')
		return value;
	if (drive == 'D' - 'A')
		return "/dev/shm";
	if (drive == 'C' - 'A') {
		value = getenv("HOME");
		if (value != NULL && value[0] != '\0')
			return value;
	}
	return NULL;
}

/*
 * Roots are compared with the current directory after resolving symlinks,
 * since getcwd() gives the real path.  A root that does not exist (yet) is
 * kept as given: files can be looked up under it, and fail, but the current
 * directory can never lie on it.
 */
static void
load_drive_table(void)
{
	int drive;
	const char *root;
	drive_root *d;
	size_t length;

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
current_drive(const char *cwd, const char **rest)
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
 * A directory name holding '\' cannot be written as a DOS path that leads
 * back to it, so such a current directory counts as lying on no drive.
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
	drive = current_drive(cwd, &rest);
	if (drive < 0 || strchr(rest, '\\') != NULL
	    || 3 + strlen(rest) >= (size_t)PATH_LIMIT)
		return -1;
	path[0] = (char)('A' + drive);
	path[1] = ':';
	path[2] = '\\';
	for (i = 0; rest[i] != '\0'; i++)
		path[3 + i] = rest[i] == '/' ? '\\' : rest[i];
	path[3 + i] = '\0';
	return 0;
}

/* Appends `length` bytes of `part`; -1 when they would not fit. */
static int
append(char *to, size_t size, size_t *used, const char *part, size_t length)
{
	if (*used + length >= size)
		return -1;
	memcpy(to + *used, part, length);
	*used += length;
	to[*used] = '\0';
	return 0;
}

static int
is_safe_component(const char *part, size_t length)
{
	if (length == 0 || memchr(part, '/', length) != NULL)
		return 0;
	if (length == 1 && part[0] == '.')
		return 0;
	return !(length == 2 && part[0] == '.' && part[1] == '.');
}

/* Appends each '\'-separated component of `rest` as a host component. */
static int
append_components(char *to, size_t size, size_t *used, const char *rest)
{
	const char *end;
	int at_root = *used == 1 && to[0] == '/';

	while (*rest != '\0') {
		end = strchr(rest, '\\');
		if (end == NULL)
			end = rest + strlen(rest);
		if (!is_safe_component(rest, end - rest))
			return -1;
		if (!at_root && append(to, size, used, "/", 1) != 0)
			return -1;
		if (append(to, size, used, rest, end - rest) != 0)
			return -1;
		at_root = 0;
		rest = *end == '\\' ? end + 1 : end;
		if (*end == '\\' && *rest == '\0')
			return -1;	/* a trailing backslash names no file */
	}
	return 0;
}

int
host_path_of(const char *dos_path, char *host_path, size_t size)
{
	const drive_root *d;
	size_t used = 0;
	int letter = dos_path[0];

	if (size == 0)
		return -1;
	host_path[0] = '\0';
	if (letter == '\0' || dos_path[1] != ':') {
		if (strchr(dos_path, '\\') != NULL
		    || !is_safe_component(dos_path, strlen(dos_path)))
			return -1;
		return append(host_path, size, &used, dos_path, strlen(dos_path));
	}
	if (letter >= 'a' && letter <= 'z')
		letter -= 'a' - 'A';
	d = root_of(letter - 'A');
	if (d == NULL || dos_path[2] != '\\')
		return -1;
	if (append(host_path, size, &used, d->path, strlen(d->path)) != 0)
		return -1;
	return append_components(host_path, size, &used, dos_path + 3);
}

void
directory_of(const char *host_path, char *directory)
{
	const char *slash = strrchr(host_path, '/');
	size_t length = slash == NULL ? 0 : (size_t)(slash - host_path);

	if (length == 0) {
		strcpy(directory, slash == NULL ? "." : "/");
		return;
	}
	memcpy(directory, host_path, length);
	directory[length] = '\0';
}

void
note_written_directory(const char *host_path)
{
	directory_of(host_path, written_directory);
}

/*
 * One syncfs() at the end of the run puts every copy on the disk; a sync
 * per file would make many small files slow.
 */
int
flush_written_directory(void)
{
	int fd, status;

	if (written_directory[0] == '\0')
		return 0;
	fd = open(written_directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	status = syncfs(fd);
	(void)close(fd);
	return status == 0 ? 0 : -1;
}
