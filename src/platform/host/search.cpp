/*
 * Directory searches on Linux.  An enumeration ("*.*") reads the names of
 * the current directory once and hands them out in byte order, so that
 * every run lists the same files in the same order.  search_block holds
 * the cursor, not the names: a lookup overwrites it, and only putting the
 * saved block back lets find_next resume, as on DOS.
 */
#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "platform/host/host.h"

unsigned char search_block[SEARCH_BLOCK_SIZE];

enum search_kind {
	SEARCH_NONE,
	SEARCH_ENUMERATION,
	SEARCH_LOOKUP
};

/* What search_block holds. */
struct search_state {
	uint32_t kind;
	uint32_t unused;
	uint64_t listing_serial;	/* the enumeration this cursor belongs to */
	uint64_t next_index;		/* in listing_order */
};

static_assert(sizeof(search_state) <= SEARCH_BLOCK_SIZE,
    "the search state must fit the search block");

enum {
	DOS_FILE_NOT_FOUND = 2,
	DOS_PATH_NOT_FOUND = 3,
	DOS_NO_MORE_FILES = 18
};

/* The names of the enumeration in progress, if any. */
static char *listing_names;		/* each zero-terminated, one after the other */
static char **listing_order;		/* into listing_names, sorted */
static size_t listing_count;
static uint64_t listing_serial;		/* counts enumerations started */

static void
free_listing(void)
{
	free(listing_names);
	free(listing_order);
	listing_names = NULL;
	listing_order = NULL;
	listing_count = 0;
}

static int
compare_names(const void *a, const void *b)
{
	return strcmp(*(char *const *)a, *(char *const *)b);
}

/* Names that can never be ordinary are dropped before any lstat(). */
static int
may_be_ordinary(const struct dirent *d)
{
	if (d->d_name[0] == '.' || strchr(d->d_name, '\\') != NULL)
		return 0;
	return d->d_type == DT_REG || d->d_type == DT_UNKNOWN;
}

static int
add_name(size_t *used, size_t *capacity, const char *name)
{
	size_t length = strlen(name) + 1;
	char *grown;

	if (*used + length > *capacity) {
		*capacity = (*capacity + length) * 2;
		grown = (char *)realloc(listing_names, *capacity);
		if (grown == NULL)
			return -1;
		listing_names = grown;
	}
	memcpy(listing_names + *used, name, length);
	*used += length;
	listing_count++;
	return 0;
}

static int
sort_listing(void)
{
	size_t i, at = 0;

	listing_order = (char **)malloc((listing_count + 1) * sizeof *listing_order);
	if (listing_order == NULL)
		return -1;
	for (i = 0; i < listing_count; i++) {
		listing_order[i] = listing_names + at;
		at += strlen(listing_names + at) + 1;
	}
	qsort(listing_order, listing_count, sizeof *listing_order, compare_names);
	return 0;
}

/* Reads the names of the current directory; the descriptor is closed at once. */
static int
read_listing(void)
{
	DIR *directory;
	struct dirent *d;
	size_t used = 0, capacity = 0;
	int failed = 0;

	free_listing();
	directory = opendir(".");
	if (directory == NULL)
		return -1;
	while (!failed && (d = readdir(directory)) != NULL)
		if (may_be_ordinary(d))
			failed = add_name(&used, &capacity, d->d_name);
	(void)closedir(directory);
	if (failed || sort_listing() != 0) {
		free_listing();
		return -1;
	}
	return 0;
}

/*
 * The next ordinary file from the cursor on.  A name that is gone or has
 * become something else since it was read is passed over.  At the end the
 * listing is freed, so a finished enumeration holds nothing.
 */
static int
advance(search_state *state, file_entry *entry)
{
	struct stat status;
	const char *name;

	while (state->next_index < listing_count) {
		name = listing_order[state->next_index++];
		if (lstat(name, &status) == 0 && is_ordinary(name, &status)
		    && fill_entry(entry, name, &status) == 0)
			return 0;
	}
	free_listing();
	state->kind = SEARCH_NONE;
	return DOS_NO_MORE_FILES;
}

static int
find_all(file_entry *entry)
{
	search_state state;
	file_entry found;
	int status;

	memset(&state, 0, sizeof state);
	if (read_listing() != 0) {
		memcpy(search_block, &state, sizeof state);
		return DOS_PATH_NOT_FOUND;
	}
	state.kind = SEARCH_ENUMERATION;
	state.listing_serial = ++listing_serial;
	status = advance(&state, &found);
	memcpy(search_block, &state, sizeof state);
	if (status == 0)
		*entry = found;
	return status;
}

static int
find_exact(const char *dos_path, file_entry *entry)
{
	search_state state;
	char host_path[PATH_MAX];
	struct stat status;
	const char *name;

	memset(&state, 0, sizeof state);
	state.kind = SEARCH_LOOKUP;
	memcpy(search_block, &state, sizeof state);
	if (host_path_of(dos_path, host_path, sizeof host_path) != 0)
		return DOS_PATH_NOT_FOUND;
	if (lstat(host_path, &status) != 0)
		return errno == ENOENT ? DOS_FILE_NOT_FOUND : DOS_PATH_NOT_FOUND;
	name = strrchr(host_path, '/');
	name = name == NULL ? host_path : name + 1;
	if (!is_ordinary(name, &status) || fill_entry(entry, name, &status) != 0)
		return DOS_FILE_NOT_FOUND;
	return 0;
}

/* Only attribute 0, ordinary files, is asked for by keepwork. */
int
find_first(const char *pattern, int attribute, file_entry *entry)
{
	(void)attribute;
	if (strcmp(pattern, "*.*") == 0)
		return find_all(entry);
	return find_exact(pattern, entry);
}

/*
 * A block that was overwritten by a lookup and not put back has lost its
 * place: the enumeration is over, as it would be on DOS.
 */
int
find_next(file_entry *entry)
{
	search_state state;
	file_entry found;
	int status;

	memcpy(&state, search_block, sizeof state);
	if (state.kind != SEARCH_ENUMERATION || state.listing_serial != listing_serial
	    || listing_order == NULL) {
		free_listing();
		return DOS_NO_MORE_FILES;
	}
	status = advance(&state, &found);
	memcpy(search_block, &state, sizeof state);
	if (status == 0)
		*entry = found;
	return status;
}
