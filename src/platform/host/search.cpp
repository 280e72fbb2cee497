/*
 * Directory searches on Linux.  An enumeration ("*.*") reads the names of
 * the source directory once, through its descriptor, and hands them out in
 * byte order, so that every run lists the same files in the same order;
 * the stats behind each name are made ahead by worker threads, which start
 * on the first names while the others are read.
 * search_block holds the cursor, not the names: a lookup overwrites it,
 * and only putting the saved block back lets find_next resume, as on DOS.
 * Each entry handed out carries its slot's number and the enumeration's,
 * so that the lookup of its destination and its copy find what the
 * workers learnt of it without a search.
 */
#include <dirent.h>
#include <stdio.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <stdint.h>
#include <unistd.h>

#include "backup/messages.h"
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
	uint64_t next_index;		/* in the scan's order */
};

static_assert(sizeof(search_state) <= SEARCH_BLOCK_SIZE,
    "the search state must fit the search block");

/*
 * An entry's place: the enumeration's serial number in the high bits and
 * the slot's index in the low ones, so that an entry of an earlier
 * enumeration is never taken for one of this.
 */
enum {
	PLACE_INDEX_BITS = 40
};

enum {
	PUBLISH_STEP = 256	/* names read between two publications to the workers */
};

/* The enumeration in progress, if any: its slots are in listing.cpp. */
static int listing_ready;		/* all names read and ordered */
static uint64_t listing_serial;		/* counts enumerations started */
static listing_slot *current_slot;	/* the one handed out last */

/*
 * What the enumeration passed over, kind by kind, with the first few
 * names of each, for the line that says what was not saved.
 */
enum {
	NAMES_TOLD = 3
};

struct passed_over {
	long count[ENTRY_KINDS];
	char names[ENTRY_KINDS][NAMES_TOLD][NAME_LIMIT];
};

static passed_over not_saved;

static const int kind_texts[ENTRY_KINDS] = {
	MESSAGE_NONE, MESSAGE_NONE, MESSAGE_NOT_SAVED_DIRECTORIES,
	MESSAGE_NOT_SAVED_LINKS, MESSAGE_NOT_SAVED_SPECIAL,
	MESSAGE_NOT_SAVED_OTHERS, MESSAGE_NOT_SAVED_HIDDEN
};

static void
free_listing(void)
{
	stop_workers();
	current_slot = NULL;
	clear_listing();
	listing_ready = 0;
}

listing_slot *
slot_of(const file_entry *entry)
{
	uint64_t index = entry->place & (((uint64_t)1 << PLACE_INDEX_BITS) - 1);

	if (!listing_ready || entry->place >> PLACE_INDEX_BITS != listing_serial
	    || index >= listing_length())
		return NULL;
	return listing_in_order(index);
}

static int
fill_entry(file_entry *entry, const char *name, const entry_facts *facts,
    file_place place)
{
	size_t length = strlen(name);

	if (length >= (size_t)NAME_LIMIT)
		return -1;
	entry->attribute = facts->attribute;
	entry->time = facts->time;
	entry->date = facts->date;
	entry->size = facts->size;
	entry->stamp = facts->stamp;
	entry->place = place;
	memcpy(entry->name, name, length + 1);
	return 0;
}

/* Counted, and kept if it is among the first NAMES_TOLD names in byte order. */
static void
pass_over(int kind, const char *name)
{
	char (*names)[NAME_LIMIT] = not_saved.names[kind];
	long kept = not_saved.count[kind]++;
	int at;

	if (kept > NAMES_TOLD)
		kept = NAMES_TOLD;
	for (at = (int)kept; at > 0 && strcmp(names[at - 1], name) > 0; at--)
		if (at < NAMES_TOLD)
			memcpy(names[at], names[at - 1], NAME_LIMIT);
	if (at < NAMES_TOLD)
		(void)snprintf(names[at], NAME_LIMIT, "%s", name);
}

/*
 * Names starting with '.' are hidden files, never ordinary ones; an entry
 * whose type the directory gives is passed over here, the others once
 * their stat is made.
 */
static int
may_be_ordinary(const struct dirent *d)
{
	if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0)
		return 0;
	if (d->d_name[0] == '.')
		pass_over(ENTRY_HIDDEN, d->d_name);
	else if (d->d_type == DT_DIR)
		pass_over(ENTRY_DIRECTORY, d->d_name);
	else if (d->d_type == DT_LNK)
		pass_over(ENTRY_LINK, d->d_name);
	else if (d->d_type != DT_REG && d->d_type != DT_UNKNOWN)
		pass_over(ENTRY_SPECIAL, d->d_name);
	else
		return 1;
	return 0;
}

/* The names of the source directory go to the workers as they are read. */
static int
read_names(DIR *directory)
{
	struct dirent *d;
	size_t count = 0;

	errno = 0;
	while ((d = readdir(directory)) != NULL) {
		if (!may_be_ordinary(d))
			continue;
		if (count + 1 >= (size_t)1 << PLACE_INDEX_BITS
		    || add_to_listing(d->d_name) == NULL) {
			note_error(ENOMEM);
			return -1;
		}
		if (++count % PUBLISH_STEP == 0)
			publish_names(count, 0);
		errno = 0;
	}
	if (errno != 0) {
		note_error(errno);
		return -1;
	}
	publish_names(count, 1);
	return 0;
}

/* Reads the names of the source directory, through a descriptor of its own. */
static int
read_listing(void)
{
	DIR *directory;
	int fd, failed;

	free_listing();
	memset(&not_saved, 0, sizeof not_saved);
	fd = openat(directories.source, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0) {
		note_error(errno);
		return -1;
	}
	directory = fdopendir(fd);
	if (directory == NULL) {
		note_error(errno);
		(void)close(fd);
		return -1;
	}
	start_prefetch();
	failed = read_names(directory);
	(void)closedir(directory);
	if (!failed && order_listing() != 0) {
		note_error(ENOMEM);
		failed = 1;
	}
	if (failed) {
		free_listing();
		return -1;
	}
	listing_serial++;
	listing_ready = 1;
	start_preparing();
	return 0;
}

/*
 * The next ordinary file from the cursor on, into `entry`, which is left
 * as it was when there is none.  A name that is gone or has become
 * something else since it was read is passed over.  At the end no worker
 * runs and no descriptor is held.
 */
static int
advance(search_state *state, file_entry *entry)
{
	listing_slot *slot;
	size_t index;

	if (current_slot != NULL)
		release_preparation(current_slot);	/* the scan is past it */
	current_slot = NULL;
	while (state->next_index < listing_length()) {
		index = state->next_index++;
		slot = slot_ready(index);
		if (slot->kind != ENTRY_ORDINARY) {
			if (slot->kind != ENTRY_GONE)
				pass_over(slot->kind, slot->name);
			continue;
		}
		if (fill_entry(entry, slot->name, &slot->source_facts,
		    listing_serial << PLACE_INDEX_BITS | index) != 0)
			continue;
		current_slot = slot;
		return 0;
	}
	/*
	 * The workers end with the enumeration; its memory stays until the
	 * next one, since the run most likely ends now, and giving back
	 * megabytes of slots would only delay that.
	 */
	stop_workers();
	end_populating();
	state->kind = SEARCH_NONE;
	return SEARCH_NO_MORE_FILES;
}

static int
find_all(file_entry *entry)
{
	search_state state;
	int status;

	memset(&state, 0, sizeof state);
	learn_stamp_grain();
	start_reclaiming();
	if (directories.source < 0)
		note_error(directories.source_errno);
	if (directories.source < 0 || read_listing() != 0) {
		memcpy(search_block, &state, sizeof state);
		return directories.source_errno == ENOENT
		    ? SEARCH_PATH_NOT_FOUND : SEARCH_ACCESS_DENIED;
	}
	state.kind = SEARCH_ENUMERATION;
	state.listing_serial = listing_serial;
	status = advance(&state, entry);
	memcpy(search_block, &state, sizeof state);
	return status;
}

/* Only "*.*" with attribute 0, ordinary files, is asked for by keepwork. */
int
find_first(const char *pattern, int attribute, file_entry *entry)
{
	search_state state;

	(void)attribute;
	if (strcmp(pattern, "*.*") == 0)
		return find_all(entry);
	memset(&state, 0, sizeof state);
	memcpy(search_block, &state, sizeof state);
	return SEARCH_PATH_NOT_FOUND;
}

/*
 * A block that was overwritten by a lookup and not put back has lost its
 * place: the enumeration is over, as it would be on DOS.
 */
int
find_next(file_entry *entry)
{
	search_state state;
	int status;

	memcpy(&state, search_block, sizeof state);
	if (state.kind != SEARCH_ENUMERATION || state.listing_serial != listing_serial
	    || !listing_ready) {
		free_listing();
		return SEARCH_NO_MORE_FILES;
	}
	status = advance(&state, entry);
	memcpy(search_block, &state, sizeof state);
	return status;
}

/*
 * What the workers saw at the source's name in the destination; an entry
 * that is not of this enumeration is looked up by its name there.
 */
int
find_target(const file_entry *source, const char *target_path, file_entry *found)
{
	search_state state;
	listing_slot *slot = slot_of(source);
	destination_seen seen;
	entry_facts facts;
	int answer;

	(void)target_path;	/* for the listing; the name is the source's */
	memset(&state, 0, sizeof state);
	state.kind = SEARCH_LOOKUP;
	memcpy(search_block, &state, sizeof state);
	if (slot != NULL) {
		answer = slot->target_search;
		if (answer == 0)
			facts_of_status(&slot->target.status, &facts);
	} else {
		if (strchr(source->name, '/') != NULL)
			return SEARCH_PATH_NOT_FOUND;
		look_at_destination(directories.target, source->name, &seen);
		answer = search_answer(&seen);
		if (answer == 0)
			facts_of_status(&seen.status, &facts);
	}
	if (answer != 0)
		return answer;
	return fill_entry(found, source->name, &facts, 0) == 0 ? 0 : SEARCH_FILE_NOT_FOUND;
}

/* Appends to `line`, as far as it holds; returns the new length. */
static size_t
append(char *line, size_t length, size_t size, const char *text)
{
	int added = snprintf(line + length, size - length, "%s", text);

	if (added < 0 || (size_t)added >= size - length)
		return size - 1;
	return length + (size_t)added;
}

/*
 * "keepwork: not saved: subdirectories 2 (figures, data), hidden files 1
 * (.notes)", the names as far as NAMES_TOLD of each kind.
 */
void
say_what_is_not_saved(void)
{
	char line[ENTRY_KINDS * (NAMES_TOLD + 1) * NAME_LIMIT];
	char number[32];
	size_t length = 0;
	int kind, i, any = 0;

	length = append(line, length, sizeof line, message_texts[MESSAGE_NOT_SAVED]);
	for (kind = 0; kind < ENTRY_KINDS; kind++) {
		if (not_saved.count[kind] == 0 || kind_texts[kind] == MESSAGE_NONE)
			continue;
		(void)snprintf(number, sizeof number, " %ld (", not_saved.count[kind]);
		length = append(line, length, sizeof line, any ? ", " : " ");
		length = append(line, length, sizeof line, message_texts[kind_texts[kind]]);
		length = append(line, length, sizeof line, number);
		for (i = 0; i < NAMES_TOLD && i < not_saved.count[kind]; i++) {
			length = append(line, length, sizeof line, i > 0 ? ", " : "");
			length = append(line, length, sizeof line, not_saved.names[kind][i]);
		}
		length = append(line, length, sizeof line,
		    not_saved.count[kind] > NAMES_TOLD ? ", ...)" : ")");
		any = 1;
	}
	if (!any)
		return;
	(void)append(line, length, sizeof line, "\n");
	put_side_line(line);
}
