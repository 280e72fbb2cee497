/*
 * Directory searches on Linux.  An enumeration ("*.*") reads the names of
 * the source directory once, through its descriptor, and hands them out in
 * byte order, so that every run lists the same files in the same order;
 * the stats behind each name are made ahead by worker threads.
 * search_block holds the cursor, not the names: a lookup overwrites it,
 * and only putting the saved block back lets find_next resume, as on DOS.
 * A lookup is of a name in the destination directory, through its
 * descriptor.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <stdint.h>
#include <unistd.h>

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
	uint64_t next_index;		/* in listing_slots */
};

static_assert(sizeof(search_state) <= SEARCH_BLOCK_SIZE,
    "the search state must fit the search block");

/* The names of the enumeration in progress, if any. */
static char *listing_names;		/* each zero-terminated, one after the other */
static const char **listing_order;	/* the names, sorted */
static listing_slot *listing_slots;	/* in that order, each on its own lines */
static void *slots_allocated;		/* what holds them */
static size_t listing_count;
static uint64_t listing_serial;		/* counts enumerations started */

/*
 * The entry the enumeration handed out last, with what stood at its name
 * in the destination, so that the logic's lookup of it costs nothing; and
 * what the logic's last lookup saw, for the copy that may follow it.
 */
static listing_slot *current_slot;
static char last_lookup_name[NAME_LIMIT];
static const destination_seen *last_lookup;	/* the current slot's, or looked */
static destination_seen looked;

static void
free_listing(void)
{
	stop_workers();
	current_slot = NULL;
	last_lookup = NULL;	/* it may have been a slot's */
	free(listing_names);
	free(listing_order);
	free(slots_allocated);
	listing_names = NULL;
	listing_order = NULL;
	listing_slots = NULL;
	slots_allocated = NULL;
	listing_count = 0;
}

void
look_at_destination(int directory, const char *name, destination_seen *seen)
{
	struct stat *s = &seen->status;

	if (directory < 0) {
		seen->kind = SEEN_UNKNOWN;
		return;
	}
	if (fstatat(directory, name, s, AT_SYMLINK_NOFOLLOW) != 0)
		seen->kind = errno == ENOENT ? SEEN_NOTHING : SEEN_UNKNOWN;
	else if (!S_ISREG(s->st_mode) || !(s->st_mode & S_IWUSR))
		seen->kind = SEEN_PROTECTED;
	else
		seen->kind = SEEN_ORDINARY;
}

void
destination_as_seen(const char *name, destination_seen *seen)
{
	if (last_lookup != NULL && strcmp(name, last_lookup_name) == 0)
		*seen = *last_lookup;
	else
		look_at_destination(directories.target, name, seen);
}

/* Modification and change times too: a file rewritten in place is another. */
int
is_same_file(const struct stat *now, const struct stat *seen)
{
	return now->st_dev == seen->st_dev && now->st_ino == seen->st_ino
	    && now->st_size == seen->st_size
	    && now->st_mtim.tv_sec == seen->st_mtim.tv_sec
	    && now->st_mtim.tv_nsec == seen->st_mtim.tv_nsec
	    && now->st_ctim.tv_sec == seen->st_ctim.tv_sec
	    && now->st_ctim.tv_nsec == seen->st_ctim.tv_nsec;
}

/*
 * The user's own work only: on a RAM disk that other users can write to,
 * a file of theirs is no work of this user's, and copying it would let
 * them write into this user's home.
 */
int
is_ordinary_source(const struct stat *status)
{
	return S_ISREG(status->st_mode) && status->st_uid == run_user;
}

listing_slot *
current_slot_for(const char *name)
{
	if (current_slot == NULL || strcmp(current_slot->name, name) != 0)
		return NULL;
	return current_slot;
}

void
fields_of_status(const struct stat *status, file_entry_fields *fields)
{
	fields->attribute = (status->st_mode & S_IWUSR) ? 0 : ATTRIBUTE_READ_ONLY;
	(void)dos_stamp_of(status->st_mtime, &fields->date, &fields->time);
	fields->size = (file_size)status->st_size;
}

static int
fill_entry(file_entry *entry, const char *name, const file_entry_fields *fields)
{
	size_t length = strlen(name);

	if (length >= (size_t)NAME_LIMIT)
		return -1;
	entry->attribute = fields->attribute;
	entry->time = fields->time;
	entry->date = fields->date;
	entry->size = fields->size;
	memcpy(entry->name, name, length + 1);
	return 0;
}

static int
compare_names(const void *a, const void *b)
{
	return strcmp(*(const char *const *)a, *(const char *const *)b);
}

/* Names starting with '.' are hidden files, never ordinary ones. */
static int
may_be_ordinary(const struct dirent *d)
{
	return d->d_name[0] != '.'
	    && (d->d_type == DT_REG || d->d_type == DT_UNKNOWN);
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

/*
 * The names are sorted as pointers.  The slots are left untouched here:
 * the workers fill each one in, so that the scan does not first take
 * every page of them.
 */
static int
sort_listing(void)
{
	size_t i, at = 0;

	if (listing_count == 0)
		return 0;
	listing_order = (const char **)malloc(listing_count * sizeof *listing_order);
	slots_allocated = calloc(listing_count * sizeof *listing_slots
	    + alignof(listing_slot), 1);
	if (listing_order == NULL || slots_allocated == NULL)
		return -1;
	listing_slots = (listing_slot *)(((uintptr_t)slots_allocated
	    + alignof(listing_slot) - 1) & ~(uintptr_t)(alignof(listing_slot) - 1));
	for (i = 0; i < listing_count; i++) {
		listing_order[i] = listing_names + at;
		at += strlen(listing_names + at) + 1;
	}
	qsort(listing_order, listing_count, sizeof *listing_order, compare_names);
	return 0;
}

/* Reads the names of the source directory, through a descriptor of its own. */
static int
read_listing(void)
{
	DIR *directory;
	struct dirent *d;
	size_t used = 0, capacity = 0;
	int fd, failed = 0;

	free_listing();
	fd = openat(directories.source, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	directory = fdopendir(fd);
	if (directory == NULL) {
		(void)close(fd);
		return -1;
	}
	errno = 0;
	while (!failed && (d = readdir(directory)) != NULL)
		if (may_be_ordinary(d))
			failed = add_name(&used, &capacity, d->d_name);
	if (errno != 0)
		failed = 1;
	(void)closedir(directory);
	if (failed || sort_listing() != 0) {
		free_listing();
		return -1;
	}
	start_prefetch(listing_slots, listing_order, listing_count);
	return 0;
}

/*
 * The next ordinary file from the cursor on.  A name that is gone or has
 * become something else since it was read is passed over.  At the end no
 * worker runs and no descriptor is held.
 */
static int
advance(search_state *state, file_entry *entry)
{
	listing_slot *slot;

	if (current_slot != NULL)
		release_preparation(current_slot);	/* the scan is past it */
	current_slot = NULL;
	while (state->next_index < listing_count) {
		slot = slot_ready(listing_slots, state->next_index++);
		if (!slot->ordinary
		    || fill_entry(entry, slot->name, &slot->source_fields) != 0)
			continue;
		current_slot = slot;
		return 0;
	}
	/*
	 * The workers end with the enumeration; its memory stays until the
	 * next one, since the run most likely ends now, and giving back
	 * megabytes of slots would only delay that.
	 */
	last_lookup = NULL;	/* it may have been a slot's */
	stop_workers();
	current_slot = NULL;
	state->kind = SEARCH_NONE;
	return SEARCH_NO_MORE_FILES;
}

static int
find_all(file_entry *entry)
{
	search_state state;
	file_entry found;
	int status;

	memset(&state, 0, sizeof state);
	if (directories.source < 0 || read_listing() != 0) {
		memcpy(search_block, &state, sizeof state);
		return directories.source_errno == ENOENT
		    ? SEARCH_PATH_NOT_FOUND : SEARCH_ACCESS_DENIED;
	}
	state.kind = SEARCH_ENUMERATION;
	state.listing_serial = ++listing_serial;
	status = advance(&state, &found);
	memcpy(search_block, &state, sizeof state);
	if (status == 0)
		*entry = found;
	return status;
}

/*
 * What DOS's search with attribute 0 finds: a regular file, read-only or
 * not; a directory, a symlink or a FIFO of that name is no file to it.
 */
int
search_answer(const destination_seen *seen)
{
	if (seen->kind == SEEN_NOTHING)
		return SEARCH_FILE_NOT_FOUND;
	if (seen->kind == SEEN_UNKNOWN)
		return SEARCH_PATH_NOT_FOUND;
	return S_ISREG(seen->status.st_mode) ? 0 : SEARCH_FILE_NOT_FOUND;
}

static int
find_in_target(const char *dos_path, file_entry *entry)
{
	search_state state;
	const char *name = target_name_of(dos_path);
	listing_slot *slot;
	file_entry_fields fields;
	int answer;

	memset(&state, 0, sizeof state);
	state.kind = SEARCH_LOOKUP;
	memcpy(search_block, &state, sizeof state);
	last_lookup = NULL;
	if (name == NULL || strlen(name) >= (size_t)NAME_LIMIT)
		return SEARCH_PATH_NOT_FOUND;
	slot = current_slot_for(name);
	if (slot != NULL) {
		last_lookup = &slot->target;
		answer = slot->target_search;
		fields = slot->target_fields;
	} else {
		look_at_destination(directories.target, name, &looked);
		last_lookup = &looked;
		answer = search_answer(&looked);
		if (answer == 0)
			fields_of_status(&looked.status, &fields);
	}
	memcpy(last_lookup_name, name, strlen(name) + 1);
	if (answer != 0)
		return answer;
	return fill_entry(entry, name, &fields) == 0 ? 0 : SEARCH_FILE_NOT_FOUND;
}

/* Only attribute 0, ordinary files, is asked for by keepwork. */
int
find_first(const char *pattern, int attribute, file_entry *entry)
{
	(void)attribute;
	if (strcmp(pattern, "*.*") == 0)
		return find_all(entry);
	return find_in_target(pattern, entry);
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
	    || listing_slots == NULL) {
		free_listing();
		return SEARCH_NO_MORE_FILES;
	}
	status = advance(&state, &found);
	memcpy(search_block, &state, sizeof state);
	if (status == 0)
		*entry = found;
	return status;
}
