/*
 * Directory searches.  DOS keeps a search's progress in the disk transfer
 * area, so each search makes its own block the DTA right before the call;
 * search_block is that block for the logic's searches.  Nothing else of
 * the program uses the DTA, and the one that EXEC set, in our PSP, is no
 * more the parent's than ours is once the program has ended, so the DTA
 * is not put back.
 */
#include "platform/dos/dos.h"

unsigned char search_block[SEARCH_BLOCK_SIZE];

/*
 * The attribute of the last find_first.  DOS keeps it in search_block too,
 * but in bytes whose layout differs between versions; every search of the
 * logic asks for the same one.
 */
static int search_attribute;

/* Where the DTA's fields of the found entry lie. */
enum {
	DTA_ATTRIBUTE = 21,
	DTA_TIME = 22,
	DTA_DATE = 24,
	DTA_SIZE = 26,
	DTA_NAME = 30
};

static uint16_t
word_at(const unsigned char *at)
{
	return (uint16_t)(at[0] | at[1] << 8);
}

/* 1Ah: `dta` becomes the disk transfer area for the next search service. */
static void
use_dta(unsigned char *dta)
{
	(void)dos_service_dx(0x1A00, dos_offset(dta));	/* never fails */
}

int
dos_find_first(unsigned char *dta, const char *pattern, int attribute)
{
	use_dta(dta);
	return dos_status(dos_service(0x4E00, 0, (uint16_t)attribute,
	    dos_offset(pattern)));
}

int
dos_find_next(unsigned char *dta)
{
	use_dta(dta);
	return dos_status(dos_service_dx(0x4F00, 0));
}

void
dos_found_entry(const unsigned char *dta, file_entry *entry)
{
	int i;

	entry->attribute = dta[DTA_ATTRIBUTE];
	entry->time = word_at(dta + DTA_TIME);
	entry->date = word_at(dta + DTA_DATE);
	entry->stamp = (file_stamp)entry->date << 16 | entry->time;
	entry->size = (file_size)((uint32_t)word_at(dta + DTA_SIZE)
	    | (uint32_t)word_at(dta + DTA_SIZE + 2) << 16);
	for (i = 0; i < NAME_LIMIT - 1 && dta[DTA_NAME + i] != 0; i++)
		entry->name[i] = (char)dta[DTA_NAME + i];
	entry->name[i] = '\0';
}

/*
 * With attribute 0 DOS itself leaves out hidden and system files,
 * directories and the volume label; an entry that shows one of those bits
 * all the same, unasked, is passed over, so that the logic never copies or compares
 * against anything but an ordinary file.
 */
static int
skip_unasked(int result, int attribute)
{
	while (result == 0 && (dos_found_attribute(search_block)
	    & ATTRIBUTE_NOT_ORDINARY & ~attribute) != 0)
		result = dos_find_next(search_block);
	return result;
}

int
find_first(const char *pattern, int attribute, file_entry *entry)
{
	int result;

	search_attribute = attribute;
	result = skip_unasked(dos_find_first(search_block, pattern, attribute),
	    search_attribute);
	if (result == 0)
		dos_found_entry(search_block, entry);
	return result;
}

int
find_next(file_entry *entry)
{
	int result;

	result = skip_unasked(dos_find_next(search_block), search_attribute);
	if (result == 0)
		dos_found_entry(search_block, entry);
	return result;
}

/* DOS finds the destination by its path, as any other file. */
int
find_target(const file_entry *source, const char *target_path, file_entry *found)
{
	(void)source;
	return find_first(target_path, 0, found);
}
