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

/* How a reading of the names ended. */
enum listed {
	LISTED,
	NO_ROOM,		/* memory ran out for them */
	UNREADABLE		/* the directory could not be read; noted */
};

/* The enumeration in progress, if any: its slots are in listing.cpp. */
static int listing_ready;		/* all names read and ordered */
static uint64_t listing_serial;		/* counts listings made */
static listing_slot *current_slot;	/* the one handed out last */
static int in_portions;			/* its names are listed a portion at a time */
static size_t portion_room;		/* names in a portion, at most */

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
 * whose type the directory gives is passed over here, and counted where
 * `counted`, the others once their stat is made.
 */
static int
may_be_ordinary(const struct dirent *d, int counted)
{
	int kind;

	if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0)
		return 0;
	if (d->d_name[0] == '.')
		kind = ENTRY_HIDDEN;
	else if (d->d_type == DT_DIR)
		kind = ENTRY_DIRECTORY;
	else if (d->d_type == DT_LNK)
		kind = ENTRY_LINK;
	else if (d->d_type != DT_REG && d->d_type != DT_UNKNOWN)
		kind = ENTRY_SPECIAL;
	else
		return 1;
	if (counted)
		pass_over(kind, d->d_name);
	return 0;
}

/* The source directory's names from the first, through a descriptor of its own. */
static DIR *
open_names(void)
{
	DIR *directory;
	int fd, error;

	fd = openat(directories.source, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0) {
		note_error(errno);
		return NULL;
	}
	directory = fdopendir(fd);
	if (directory == NULL) {
		error = errno;
		note_error(error);
		(void)close(fd);
		errno = error;	/* for the caller, which tells memory from the rest */
	}
	return directory;
}

/* The `count`th name into the listing, and to the workers every PUBLISH_STEP. */
static int
list_name(const char *name, size_t count)
{
	if (count >= (size_t)1 << PLACE_INDEX_BITS || add_to_listing(name) == NULL)
		return NO_ROOM;
	if (count % PUBLISH_STEP == 0)
		publish_names(count, 0);
	return LISTED;
}

/*
 * One pass over the source directory: each name that may be an ordinary
 * file goes to `take`, until it refuses one (NO_ROOM); the entries passed
 * over by their type are counted where `counted`.  A directory that cannot
 * be opened for want of memory is no room as well: a smaller portion gives
 * back what its buffer needs.
 */
static int
pass_over_names(int counted, int (*take)(const char *name))
{
	DIR *directory = open_names();
	struct dirent *d;
	int listed = LISTED;

	if (directory == NULL)
		return errno == ENOMEM ? NO_ROOM : UNREADABLE;
	errno = 0;
	while (listed == LISTED && (d = readdir(directory)) != NULL) {
		if (may_be_ordinary(d, counted))
			listed = take(d->d_name);
		errno = 0;
	}
	if (listed == LISTED && errno != 0) {
		note_error(errno);
		listed = UNREADABLE;
	}
	(void)closedir(directory);
	return listed;
}

static size_t names_read;	/* by read_names, so far */

static int
list_next_name(const char *name)
{
	return list_name(name, ++names_read);
}

/* Every name of the source directory, to the workers as they are read. */
static int
read_names(void)
{
	int listed;

	names_read = 0;
	start_prefetch();
	listed = pass_over_names(1, list_next_name);
	if (listed == LISTED)
		publish_names(names_read, 1);
	return listed;
}

static int
keep_in_portion(const char *name)
{
	offer_name(name);
	return LISTED;
}

/*
 * One pass over the source directory picks the names of the next portion,
 * which then go to the workers; the first pass counts what it passes over.
 */
static int
read_portion(int first)
{
	size_t i, count;
	int listed;

	if (first)
		memset(&not_saved, 0, sizeof not_saved);
	if (begin_portion(portion_room) != 0)
		return NO_ROOM;
	listed = pass_over_names(first, keep_in_portion);
	if (listed != LISTED)
		return listed;
	start_prefetch();
	count = portion_length();
	for (i = 0; i < count; i++)
		if (list_name(portion_name(i), i + 1) != LISTED)
			return NO_ROOM;
	publish_names(count, 1);
	return LISTED;
}

/* The names read are ordered, and their slots handed out by this enumeration. */
static int
order_names(int listed)
{
	if (listed != LISTED)
		return listed;
	if (order_listing() != 0)
		return NO_ROOM;
	listing_serial++;
	listing_ready = 1;
	start_preparing();
	return LISTED;
}

/*
 * The next portion of a directory listed in portions, each as large as
 * memory allows, down to a single name.  Only a portion listed moves the
 * portions on: one that did not fit is picked again, smaller.
 */
static int
list_portion(int first)
{
	int listed;

	for (;;) {
		listed = order_names(read_portion(first));
		if (listed == LISTED)
			end_portion();
		if (listed != NO_ROOM)
			return listed;
		free_listing();
		if (portion_room == 1) {
			note_error(ENOMEM);
			return NO_ROOM;
		}
		portion_room /= 2;
	}
}

/*
 * Reads the names of the source directory, whole where memory holds a
 * slot for each; else in portions, from as many names as fitted.
 */
static int
read_listing(void)
{
	int listed;

	free_listing();
	forget_portions();
	in_portions = 0;
	memset(&not_saved, 0, sizeof not_saved);
	listed = order_names(read_names());
	if (listed == NO_ROOM) {
		portion_room = listing_length() / 2 + 1;
		free_listing();
		in_portions = 1;
		listed = list_portion(1);
	}
	if (listed != LISTED) {
		free_listing();
		forget_portions();
		return -1;
	}
	return 0;
}

/*
 * Once the scan is past every name of a portion, the next is listed and
 * the cursor put at its first; a portion whose names have all gone since
 * is passed.  Where one cannot be listed, the rest of the directory is
 * not saved, and the user is told.
 */
static int
next_portion(search_state *state)
{
	while (in_portions && more_portions()) {
		free_listing();
		if (list_portion(0) != LISTED) {
			free_listing();
			forget_portions();
			in_portions = 0;
			report_failure(MESSAGE_REST_UNREADABLE, NULL);
			return 0;
		}
		state->listing_serial = listing_serial;
		state->next_index = 0;
		if (listing_length() > 0)
			return 1;
	}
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
	while (state->next_index < listing_length() || next_portion(state)) {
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
