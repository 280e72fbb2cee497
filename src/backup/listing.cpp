/*
 * The listing line of a chosen file: destination path, size, date, time.
 *
 *   C:\WORK\REPORT.TXT               12345  86-07-15  13:45:30
 *
 * The size field starts at column 30 unless the path is longer.
 */
#include "backup/backup.h"

/*
 * Prints a string character by character; returns the columns it takes,
 * which on a platform of wide characters are fewer than its bytes.
 */
static int
print_counted(const char *text)
{
	int i;

	for (i = 0; text[i] != '\0'; i++)
		print_formatted("%c", text[i]);
	return text_width(text);
}

/*
 * Whether a directory path is more than a root such as "C:\\": a file's
 * path has a backslash between the two then, whether it is built or printed.
 */
int
is_below_root(const char *directory)
{
	int i;

	for (i = 0; i <= 3; i++)
		if (directory[i] == '\0')
			return 0;
	return 1;
}

/*
 * The path is built as build_target_path builds it, but printed rather than
 * stored, so that a path too long for the buffer is still named in full.
 */
void
print_entry_line(const file_entry *entry)
{
	int column;
	uint16_t date = entry->date;
	uint16_t time = entry->time;

	column = print_counted(target_dir);
	if (is_below_root(target_dir))
		column += print_counted("\\");
	column += print_counted(entry->name);
	for (; column < LISTING_COLUMN; column++)
		print_formatted(" ");

	print_formatted("%8ld  ", (long)entry->size);
	/*
	 * Two digits of the year, so that files from 2000 on keep the
	 * columns of the line: 1999 prints as 99 and 2026 as 26.
	 */
	print_formatted("%02u-", (extract_bits(date, 15, 7) + 80) % 100);
	print_formatted("%02u-", extract_bits(date, 8, 4));
	print_formatted("%02u  ", extract_bits(date, 4, 5));
	print_formatted("%02u:", extract_bits(time, 15, 5));
	print_formatted("%02u:", extract_bits(time, 10, 6));
	print_formatted("%02u", extract_bits(time, 4, 5) * 2);
	print_formatted("\n");
}

/*
 * The field of `width` bits of `value` whose most significant bit is
 * `high_bit`.
 */
unsigned
extract_bits(uint16_t value, int high_bit, int width)
{
	unsigned shift = high_bit + 1 - width;
	unsigned field = value;

	if (width == 0)
		return 0;
	if (shift != 0)
		field >>= shift;
	return field & ~(~0u << width);
}
