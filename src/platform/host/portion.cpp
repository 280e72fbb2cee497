/*
 * The names of a directory too large to list whole, a portion at a time.
 *
 * Where memory does not hold a slot for every name of the directory, it
 * is read once for each portion: a pass keeps the smallest names above
 * the last portion's, as many as there is room for.  The portions follow
 * one another in byte order, so the scan's order, and what it prints,
 * are those of a whole listing.  The names of a portion are a heap with
 * the greatest on top, which a smaller name replaces; their room is given
 * back once they are listed, for the copies of the scan.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "platform/host/host.h"

static char (*names)[NAME_LIMIT];	/* the portion's names, in no order */
static uint32_t *heap;			/* indexes of names; the greatest first */
static size_t room, count;
static int left_out;			/* a name above the floor did not fit */
static int more;			/* the last portion ended had one */
static char floor_name[NAME_LIMIT];	/* the greatest name listed so far */
static int has_floor;

static int
above(size_t a, size_t b)
{
	return strcmp(names[heap[a]], names[heap[b]]) > 0;
}

static void
swap_places(size_t a, size_t b)
{
	uint32_t kept = heap[a];

	heap[a] = heap[b];
	heap[b] = kept;
}

static void
sift_up(size_t at)
{
	while (at > 0 && above(at, (at - 1) / 2)) {
		swap_places(at, (at - 1) / 2);
		at = (at - 1) / 2;
	}
}

static void
sift_down(size_t at)
{
	size_t child;

	while ((child = 2 * at + 1) < count) {
		if (child + 1 < count && above(child + 1, child))
			child++;
		if (!above(child, at))
			return;
		swap_places(at, child);
		at = child;
	}
}

static void
free_room(void)
{
	free(names);
	free(heap);
	names = NULL;
	heap = NULL;
	room = 0;
	count = 0;
}

int
begin_portion(size_t names_wanted)
{
	free_room();
	if (names_wanted == 0 || names_wanted > UINT32_MAX)
		return -1;
	names = (char (*)[NAME_LIMIT])malloc(names_wanted * sizeof *names);
	heap = (uint32_t *)malloc(names_wanted * sizeof *heap);
	if (names == NULL || heap == NULL) {
		free_room();
		return -1;
	}
	room = names_wanted;
	left_out = 0;
	return 0;
}

void
offer_name(const char *name)
{
	size_t length = strlen(name);

	if (room == 0)
		return;		/* no portion was begun */
	if (length >= (size_t)NAME_LIMIT
	    || (has_floor && strcmp(name, floor_name) <= 0))
		return;
	if (count < room) {
		memcpy(names[count], name, length + 1);
		heap[count] = (uint32_t)count;
		count++;
		sift_up(count - 1);
		return;
	}
	left_out = 1;
	if (strcmp(name, names[heap[0]]) >= 0)
		return;
	memcpy(names[heap[0]], name, length + 1);
	sift_down(0);
}

size_t
portion_length(void)
{
	return count;
}

const char *
portion_name(size_t index)
{
	return names[index];
}

void
end_portion(void)
{
	if (count > 0) {
		memcpy(floor_name, names[heap[0]], sizeof floor_name);
		has_floor = 1;
	}
	more = left_out;
	free_room();
}

int
more_portions(void)
{
	return more;
}

void
forget_portions(void)
{
	free_room();
	has_floor = 0;
	more = 0;
	left_out = 0;
}
