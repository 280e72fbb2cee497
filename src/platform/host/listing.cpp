/*
 * The names of the enumeration in progress and a slot for each, kept in
 * memory that never moves, so that workers make the stats of the first
 * names while the rest are still being read.  Slots are numbered in the
 * order the directory gives the names; once every name is read, the order
 * of the scan (byte order of the names) is an array of slots.
 *
 * Slots come in blocks that double in size, the first of FIRST_BLOCK
 * slots: a slot's number finds its block by its highest bit, without a
 * table that would have to grow under the workers.  The first blocks of
 * slots and of names are small, so that a directory listed a few names at
 * a time where memory is short needs little more than those names.
 */
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>

#include "platform/host/host.h"

enum {
	FIRST_BLOCK_BITS = 6,
	FIRST_BLOCK = 1 << FIRST_BLOCK_BITS,
	SLOT_BLOCKS = 40 - FIRST_BLOCK_BITS,	/* enough for 2^40 slots */
	FIRST_NAME_BLOCK = 64 << 10,	/* bytes of names, any name fits */
	READ_BEFORE_POPULATING = 1024,	/* slots read before a populator could start */
	LAST_NAME_BLOCK = 1 << 20,	/* the largest, where the doubling stops */
	FORESEEN = 16,		/* positions of the scan that are fetched ahead */
	SORT_PARTS = 8,		/* sorted at once, at most: so measured */
	FEW_TO_SORT = 16384,	/* fewer are sorted whole by the scan's thread: threads cost more */
	KEY_BYTES = 8,		/* of a name, in its place in the order */
	HUGE_PAGE = 2 << 20	/* bytes, of a large page (x86-64, most arm64 kernels) */
};

/*
 * Names go one after the other into blocks, each starting with a link to
 * the one before.  Each block is twice the one before, up to the last
 * size: every new block is a change to the address space, which waits
 * for the faults and the populating of the slots in progress, and at
 * 1,000,000 names blocks of a fixed 64 KiB made the reader wait there 50
 * times, 140 ms in all, where the memory had gone back to a virtual
 * machine's host.  The doubling stops at a size the slots pass soon: a
 * block larger would fail where memory is short and its half would not.
 * Where even a block of this size cannot be had, a smaller one is taken.
 */
struct name_block {
	name_block *previous;
	size_t used, size;	/* of the bytes of names that follow this header */
};

static name_block *names;		/* the block being filled */
static void *slot_memory[SLOT_BLOCKS];	/* as allocated, for free */
static size_t slot_mapped[SLOT_BLOCKS];	/* bytes, of a block mapped on its own */
static listing_slot *slot_blocks[SLOT_BLOCKS];	/* aligned to the slots' lines */
static size_t slot_count;
static listing_place *scan_order;

void
clear_listing(void)
{
	name_block *block;
	int i;

	end_populating();
	while ((block = names) != NULL) {
		names = block->previous;
		free(block);
	}
	for (i = 0; i < SLOT_BLOCKS; i++) {
		if (slot_mapped[i] > 0)
			(void)munmap(slot_blocks[i], slot_mapped[i]);
		free(slot_memory[i]);
		slot_memory[i] = NULL;
		slot_mapped[i] = 0;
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

/*
 * A block of `size` bytes, or where memory is short for it, of a half as
 * often as the half still holds the `needed` bytes of the name to keep.
 */
static name_block *
new_name_block(size_t size, size_t needed)
{
	name_block *block;

	if (size > LAST_NAME_BLOCK)
		size = LAST_NAME_BLOCK;
	while ((block = (name_block *)malloc(sizeof *block + size)) == NULL) {
		if (size / 2 < needed)
			return NULL;
		size /= 2;
	}
	block->used = 0;
	block->size = size;
	return block;
}

static const char *
keep_name(const char *name)
{
	size_t length = strlen(name) + 1;
	name_block *block;
	char *kept;

	if (names == NULL || names->used + length > names->size) {
		block = new_name_block(names == NULL ? (size_t)FIRST_NAME_BLOCK : names->size * 2,
		    length);
		if (block == NULL)
			return NULL;
		block->previous = names;
		names = block;
	}
	kept = (char *)(names + 1) + names->used;
	memcpy(kept, name, length);
	names->used += length;
	return kept;
}

/*
 * A block of HUGE_PAGE bytes or more is mapped on its own, at a multiple
 * of HUGE_PAGE, so that a system that gives huge pages to any memory can
 * give this block whole ones.  Where it gives them only on request, none
 * is asked for: on a virtual machine, memory free for a second or two goes
 * back to the host in blocks of a huge page, and the next huge page is
 * such a block, which the host must back again, about 4 ms for each while
 * the address space is held (the reader's next block of names waited for
 * it).  Small pages come from what is still backed: 100,000 files up to
 * date after a pause of 2.5 s took 50.8 ms with huge pages and 34.2
 * without (the lookups 32.8).  Where the address space is too short for
 * the alignment, the block is allocated as any other.
 */
static void *
map_block(size_t bytes)
{
	size_t span = bytes + HUGE_PAGE;
	char *mapped, *aligned;

	mapped = (char *)mmap(NULL, span, PROT_READ | PROT_WRITE,
	    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (mapped == MAP_FAILED)
		return NULL;
	aligned = (char *)(((uintptr_t)mapped + HUGE_PAGE - 1) & ~(uintptr_t)(HUGE_PAGE - 1));
	if (aligned > mapped)
		(void)munmap(mapped, (size_t)(aligned - mapped));
	if (mapped + span > aligned + bytes)
		(void)munmap(aligned + bytes, (size_t)(mapped + span - (aligned + bytes)));
	return aligned;
}

/* The slots of a new block are zero: no stat made, no preparation. */
static int
make_room(size_t index)
{
	size_t offset, slots_bytes, bytes;
	int block = block_of(index, &offset);

	if (block >= SLOT_BLOCKS)
		return -1;
	if (slot_blocks[block] != NULL)
		return 0;
	slots_bytes = ((size_t)FIRST_BLOCK << block) * sizeof(listing_slot);
	if (slots_bytes >= HUGE_PAGE) {
		slot_blocks[block] = (listing_slot *)map_block(slots_bytes);
		if (slot_blocks[block] != NULL)
			slot_mapped[block] = slots_bytes;
		/* else the alignment needs HUGE_PAGE more address space: try without */
	}
	if (slot_blocks[block] == NULL) {
		bytes = slots_bytes + alignof(listing_slot);
		slot_memory[block] = calloc(bytes, 1);
		if (slot_memory[block] == NULL)
			return -1;
		slot_blocks[block] = (listing_slot *)(((uintptr_t)slot_memory[block]
		    + alignof(listing_slot) - 1) & ~(uintptr_t)(alignof(listing_slot) - 1));
	}
	if (index - offset + ((size_t)FIRST_BLOCK << block) > READ_BEFORE_POPULATING)
		populate_ahead(slot_blocks[block], slots_bytes,
		    (index - offset) * sizeof(listing_slot));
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
	populate_reached(slot_count * sizeof(listing_slot));
	return slot;
}

size_t
listing_length(void)
{
	return slot_count;
}

/*
 * The first bytes of a name, as a number that orders as the bytes do (a
 * shorter name has zeros where it ended): most names differ within them,
 * so most comparisons look at the order alone and not at the names, which
 * lie all over memory.
 */
static uint64_t
key_of(const char *name)
{
	uint64_t key = 0;
	int i;

	for (i = 0; i < KEY_BYTES && name[i] != '\0'; i++)
		key = key << 8 | (unsigned char)name[i];
	for (; i < KEY_BYTES; i++)
		key <<= 8;
	return key;
}

static listing_place
place_of(listing_slot *slot)
{
	listing_place place = {key_of(slot->name), slot};

	return place;
}

static bool
precedes(const listing_place &a, const listing_place &b)
{
	if (a.key != b.key)
		return a.key < b.key;
	return strcmp(a.slot->name, b.slot->name) < 0;
}

/* Places first to first + count, each slot's in the order they were added. */
static void
sort_places(size_t first, size_t count)
{
	size_t i;

	for (i = first; i < first + count; i++)
		scan_order[i] = place_of(listing_slot_at(i));
	std::sort(scan_order + first, scan_order + first + count, precedes);
}

/*
 * Many names are sorted in parts at once, one on each of a few threads,
 * and the parts merged into the scan's order by the same threads, each
 * merging the names of one stretch of the alphabet: the scan starts when
 * this ends.
 */
static thread_team sorters;
static int sort_parts;
static size_t part_start[SORT_PARTS + 1];
static listing_place *merged;		/* the order being made */
static pthread_mutex_t sort_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t part_sorted = PTHREAD_COND_INITIALIZER;
static int parts_sorted;		/* under sort_lock */

static void
sort_part(int part)
{
	sort_places(part_start[part], part_start[part + 1] - part_start[part]);
	(void)pthread_mutex_lock(&sort_lock);
	if (++parts_sorted == sort_parts)
		(void)pthread_cond_broadcast(&part_sorted);
	(void)pthread_mutex_unlock(&sort_lock);
}

static void
wait_for_sorted_parts(void)
{
	(void)pthread_mutex_lock(&sort_lock);
	while (parts_sorted < sort_parts)
		(void)pthread_cond_wait(&part_sorted, &sort_lock);
	(void)pthread_mutex_unlock(&sort_lock);
}

/* The first position of sorted `part` whose name is not below the bound's. */
static size_t
first_not_below(int part, const listing_place &bound)
{
	size_t low = part_start[part], high = part_start[part + 1], middle;

	while (low < high) {
		middle = low + (high - low) / 2;
		if (precedes(scan_order[middle], bound))
			low = middle + 1;
		else
			high = middle;
	}
	return low;
}

/*
 * The name that stretch `stretch` of the alphabet (1 to sort_parts - 1)
 * begins at: of names taken evenly from every sorted part, and sorted,
 * the one as far along as the stretch, so that the stretches hold about
 * as many names whatever order the directory gave them in.  Every thread
 * works out the same bounds.
 */
static listing_place
stretch_bound(int stretch)
{
	listing_place samples[SORT_PARTS * SORT_PARTS];
	size_t length;
	int part, taken = 0, sample;

	for (part = 0; part < sort_parts; part++) {
		length = part_start[part + 1] - part_start[part];
		for (sample = 1; sample < sort_parts; sample++)
			samples[taken++] = scan_order[part_start[part]
			    + length * (size_t)sample / (size_t)sort_parts];
	}
	std::sort(samples, samples + taken, precedes);
	return samples[taken * stretch / sort_parts];
}

/* Where stretch `stretch` begins in each part, and so in the order. */
static size_t
stretch_start(int stretch, size_t *starts)
{
	listing_place bound = {0, NULL};
	size_t position = 0;
	int part;

	if (stretch > 0 && stretch < sort_parts)
		bound = stretch_bound(stretch);
	for (part = 0; part < sort_parts; part++) {
		if (stretch == 0)
			starts[part] = part_start[part];
		else if (bound.slot == NULL)
			starts[part] = part_start[part + 1];
		else
			starts[part] = first_not_below(part, bound);
		position += starts[part] - part_start[part];
	}
	return position;
}

/* The least of the heads that are not at their ends; -1 when all are. */
static int
least_head(const size_t *heads, const size_t *ends)
{
	int part, least = -1;

	for (part = 0; part < sort_parts; part++)
		if (heads[part] < ends[part] && (least < 0
		    || precedes(scan_order[heads[part]], scan_order[heads[least]])))
			least = part;
	return least;
}

static void
merge_stretch(int stretch)
{
	size_t heads[SORT_PARTS], ends[SORT_PARTS], position;
	int part;

	position = stretch_start(stretch, heads);
	(void)stretch_start(stretch + 1, ends);
	while ((part = least_head(heads, ends)) >= 0)
		merged[position++] = scan_order[heads[part]++];
}

/* Thread `number` of the team sorts part number + 1, then merges its stretch. */
static void
sort_and_merge(int number)
{
	sort_part(number + 1);
	wait_for_sorted_parts();
	merge_stretch(number + 1);
}

static void
sort_in_parts(void)
{
	int parts = processor_count(), part, started;

	if (parts > SORT_PARTS)
		parts = SORT_PARTS;
	if (slot_count >= FEW_TO_SORT && parts >= 2)
		merged = (listing_place *)malloc(slot_count * sizeof *merged);
	if (merged == NULL) {
		/* few names, one processor, or no room for a merge */
		sort_places(0, slot_count);
		return;
	}
	sort_parts = parts;
	parts_sorted = 0;
	for (part = 0; part <= parts; part++)
		part_start[part] = slot_count * (size_t)part / (size_t)parts;
	started = start_team(&sorters, sort_and_merge, parts - 1);
	sort_part(0);
	for (part = started + 1; part < parts; part++)
		sort_part(part);	/* no thread for it */
	wait_for_sorted_parts();
	merge_stretch(0);
	for (part = started + 1; part < parts; part++)
		merge_stretch(part);
	join_team(&sorters);
	free(scan_order);
	scan_order = merged;
	merged = NULL;
}

int
order_listing(void)
{
	stop_populating();	/* every name is read */
	if (slot_count == 0)
		return 0;
	scan_order = (listing_place *)malloc(slot_count * sizeof *scan_order);
	if (scan_order == NULL)
		return -1;
	sort_in_parts();
	return 0;
}

listing_slot *
listing_in_order(size_t position)
{
	return scan_order[position].slot;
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
		slot = scan_order[position + FORESEEN].slot;
		__builtin_prefetch(slot);
		__builtin_prefetch((const char *)slot + 64);
	}
	if (position + FORESEEN / 2 < slot_count)
		__builtin_prefetch(scan_order[position + FORESEEN / 2].slot->name);
}
