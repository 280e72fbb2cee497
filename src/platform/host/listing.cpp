/*
 * The names of the enumeration in progress and a slot for each, kept in
 * memory that never moves, so that workers make the stats of the first
 * names while the rest are still being read.  Slots are numbered in the
 * order the directory gives the names; once every name is read, the order
 * of the scan (byte order of the names) is an array of slots.
 *
 * Slots come in blocks that double in size, the first of FIRST_BLOCK
 * slots: a slot's number finds its block by its highest bit, without a
 * table that would have to grow under the workers.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "platform/host/host.h"

enum {
	FIRST_BLOCK_BITS = 10,
	FIRST_BLOCK = 1 << FIRST_BLOCK_BITS,
	SLOT_BLOCKS = 40 - FIRST_BLOCK_BITS,	/* enough for 2^40 slots */
	NAME_BLOCK = 64 << 10,	/* bytes of names, any name fits */
	FORESEEN = 16,		/* positions of the scan that are fetched ahead */
	SORT_PARTS = 4,		/* sorted at once, at most */
	FEW_TO_SORT = 2048	/* names sorted whole, by the scan's thread alone */
};

/* Names go one after the other into blocks, each starting with a link to the one before. */
struct name_block {
	name_block *previous;
	size_t used;
	char names[NAME_BLOCK];
};

static name_block *names;		/* the block being filled */
static void *slot_memory[SLOT_BLOCKS];	/* as allocated, for free */
static listing_slot *slot_blocks[SLOT_BLOCKS];	/* aligned to the slots' lines */
static size_t slot_count;
static listing_slot **scan_order;

void
clear_listing(void)
{
	name_block *block;
	int i;

	while ((block = names) != NULL) {
		names = block->previous;
		free(block);
	}
	for (i = 0; i < SLOT_BLOCKS; i++) {
		free(slot_memory[i]);
		slot_memory[i] = NULL;
		slot_blocks[i] = NULL;
	}
	free(scan_order);
	scan_order = NULL;
	slot_count = 0;
}

static int
block_of(size_t index, size_t *offset)
{
	unsigned long long shifted = (index >> FIRST_BLOCK_BITS) + 1;
	int block = 63 - __builtin_clzll(shifted);

	*offset = index - (((size_t)FIRST_BLOCK << block) - FIRST_BLOCK);
	return block;
}

listing_slot *
listing_slot_at(size_t index)
{
	size_t offset;
	int block = block_of(index, &offset);

	return &slot_blocks[block][offset];
}

static const char *
keep_name(const char *name)
{
	size_t length = strlen(name) + 1;
	name_block *block;
	char *kept;

	if (names == NULL || names->used + length > sizeof names->names) {
		block = (name_block *)malloc(sizeof *block);
		if (block == NULL)
			return NULL;
		block->previous = names;
		block->used = 0;
		names = block;
	}
	kept = names->names + names->used;
	memcpy(kept, name, length);
	names->used += length;
	return kept;
}

/* The slots of a new block are zero: no stat made, no preparation. */
static int
make_room(size_t index)
{
	size_t offset, count, bytes;
	int block = block_of(index, &offset);

	if (block >= SLOT_BLOCKS)
		return -1;
	if (slot_blocks[block] != NULL)
		return 0;
	count = (size_t)FIRST_BLOCK << block;
	bytes = count * sizeof(listing_slot) + alignof(listing_slot);
	slot_memory[block] = calloc(bytes, 1);
	if (slot_memory[block] == NULL)
		return -1;
	slot_blocks[block] = (listing_slot *)(((uintptr_t)slot_memory[block]
	    + alignof(listing_slot) - 1) & ~(uintptr_t)(alignof(listing_slot) - 1));
	return 0;
}

listing_slot *
add_to_listing(const char *name)
{
	listing_slot *slot;
	const char *kept;

	if (make_room(slot_count) != 0 || (kept = keep_name(name)) == NULL)
		return NULL;
	slot = listing_slot_at(slot_count++);
	slot->name = kept;
	return slot;
}

size_t
listing_length(void)
{
	return slot_count;
}

static int
compare_slots(const void *a, const void *b)
{
	return strcmp((*(listing_slot *const *)a)->name,
	    (*(listing_slot *const *)b)->name);
}

/*
 * Many names are sorted in parts at once, one on each of a few threads,
 * and the parts merged: the scan starts when this ends.
 */
static thread_team sorters;
static size_t part_start[SORT_PARTS + 1];

static void
sort_part(int part)
{
	qsort(scan_order + part_start[part], part_start[part + 1] - part_start[part],
	    sizeof *scan_order, compare_slots);
}

static void
sort_other_part(int number)
{
	sort_part(number + 1);
}

/* The least of the parts' first slots not yet taken, from part `*taken`. */
static listing_slot *
least_head(size_t *heads, int parts, int *taken)
{
	listing_slot *least = NULL;
	int part;

	for (part = 0; part < parts; part++)
		if (heads[part] < part_start[part + 1] && (least == NULL
		    || strcmp(scan_order[heads[part]]->name, least->name) < 0)) {
			least = scan_order[heads[part]];
			*taken = part;
		}
	return least;
}

static int
merge_parts(int parts)
{
	listing_slot **merged;
	size_t heads[SORT_PARTS], i;
	int part, taken = 0;

	merged = (listing_slot **)malloc(slot_count * sizeof *merged);
	if (merged == NULL)
		return -1;
	for (part = 0; part < parts; part++)
		heads[part] = part_start[part];
	for (i = 0; i < slot_count; i++) {
		merged[i] = least_head(heads, parts, &taken);
		heads[taken]++;
	}
	free(scan_order);
	scan_order = merged;
	return 0;
}

static int
sort_in_parts(void)
{
	int parts = processor_count(), part, started;

	if (parts > SORT_PARTS)
		parts = SORT_PARTS;
	if (slot_count < FEW_TO_SORT || parts < 2) {
		qsort(scan_order, slot_count, sizeof *scan_order, compare_slots);
		return 0;
	}
	for (part = 0; part <= parts; part++)
		part_start[part] = slot_count * (size_t)part / (size_t)parts;
	started = start_team(&sorters, sort_other_part, parts - 1);
	sort_part(0);
	for (part = started + 1; part < parts; part++)
		sort_part(part);	/* no thread for it */
	join_team(&sorters);
	if (merge_parts(parts) == 0)
		return 0;
	/* No memory for the merge: sorted whole where they stand. */
	qsort(scan_order, slot_count, sizeof *scan_order, compare_slots);
	return 0;
}

int
order_listing(void)
{
	size_t i;

	if (slot_count == 0)
		return 0;
	scan_order = (listing_slot **)malloc(slot_count * sizeof *scan_order);
	if (scan_order == NULL)
		return -1;
	for (i = 0; i < slot_count; i++)
		scan_order[i] = listing_slot_at(i);
	return sort_in_parts();
}

listing_slot *
listing_in_order(size_t position)
{
	return scan_order[position];
}

/*
 * The scan visits the slots in the names' order, not in the order they lie
 * in memory: each slot and its name is fetched into the cache a few
 * positions ahead, the name once its slot is likely there.
 */
void
foresee_in_order(size_t position)
{
	const listing_slot *slot;

	if (position + FORESEEN < slot_count) {
		slot = scan_order[position + FORESEEN];
		__builtin_prefetch(slot);
		__builtin_prefetch((const char *)slot + 64);
	}
	if (position + FORESEEN / 2 < slot_count)
		__builtin_prefetch(scan_order[position + FORESEEN / 2]->name);
}
