/*
 * Directory searches.  DOS keeps a search's progress in the disk transfer
 * area, so each search makes a block of ours the DTA for the one call and
 * then gives the caller's DTA back; search_block is that block for the
 * logic's searches.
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

/*
 * Runs one search service with `dta` as the DTA.  The previous DTA (2Fh)
 * may lie in another segment, so both halves are kept for 1Ah.
 */
static int
search_with_dta(unsigned char *dta, dos_registers *search)
{
	dos_registers regs;
	uint16_t old_segment, old_offset;
	int result;

	dos_registers_for(&regs, 0x2F);
	dos_interrupt(&regs);
	old_segment = regs.es;
	old_offset = regs.bx;

	dos_registers_for(&regs, 0x1A);
	regs.dx = dos_offset(dta);
	dos_interrupt(&regs);

	result = dos_call(search);

	dos_registers_for(&regs, 0x1A);
	regs.ds = old_segment;
	regs.dx = old_offset;
	dos_interrupt(&regs);
	return result;
}

int
dos_find_first(unsigned char *dta, const char *pattern, int attribute)
{
	dos_registers regs;

	dos_registers_for(&regs, 0x4E);
	regs.cx = (uint16_t)attribute;
	regs.dx = dos_offset(pattern);
	return search_with_dta(dta, &regs);
}

int
dos_find_next(unsigned char *dta)
{
	dos_registers regs;

	dos_registers_for(&regs, 0x4F);
	return search_with_dta(dta, &regs);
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
