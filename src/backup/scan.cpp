/*
 * The directory scan: walk the ordinary files of the current directory,
 * choose those whose copy on the hard disk is missing or older, and copy,
 * list and count each one.
 */
#include "backup/backup.h"

file_entry source_entry;
file_entry target_entry;
char target_path[PATH_LIMIT];

/*
 * The length of the directory's part at the start of target_path while a
 * scan runs, or -1: each file's path then only adds its name.
 */
static int directory_part = -1;

static int build_directory_part(void);

static void
copy_search_block(unsigned char *to, const unsigned char *from)
{
	int i;

	for (i = 0; i < SEARCH_BLOCK_SIZE; i++)
		to[i] = from[i];
}

/*
 * The lookup of the destination in handle_entry is a search too, which
 * overwrites search_block; putting the saved block back lets
 * find_next go on with this directory where it stood.  An enumeration that
 * fails for any other reason than finding no file would otherwise look
 * like an empty directory, and the user would think the work was saved.
 */
int
scan_directory(void)
{
	unsigned char saved_block[SEARCH_BLOCK_SIZE];
	int status;

	status = find_first("*.*", 0, &source_entry);
	if (status != 0) {
		if (status != SEARCH_NO_MORE_FILES && status != SEARCH_FILE_NOT_FOUND)
			report_failure(MESSAGE_UNREADABLE_DIRECTORY, 0);
		return 0;
	}
	directory_part = build_directory_part();
	do {
		copy_search_block(saved_block, search_block);
		handle_entry(&source_entry);
		copy_search_block(search_block, saved_block);
	} while (find_next(&source_entry) == 0);
	directory_part = -1;
	return 1;
}

/*
 * A path too long for its buffer is chosen too and fails at creation, so
 * that it is reported rather than silently skipped.
 */
void
handle_entry(const file_entry *entry)
{
	int status = -1;

	if (build_target_path(entry) == 0)
		status = find_target(entry, target_path, &target_entry);
	if (choose_copy(status, entry, &target_entry))
		copy_and_report(entry, target_path);
}

/* Appends one character, or returns -1 when it and the terminator would not fit. */
static int
append_char(int *length, char c)
{
	if (*length >= PATH_LIMIT - 1)
		return -1;
	target_path[(*length)++] = c;
	return 0;
}

/*
 * target_dir and, below a root, a backslash: the part that every path of
 * one scan shares.  Returns its length, or -1 when it would not fit.
 */
static int
build_directory_part(void)
{
	int length = 0;
	int failed = 0;
	int i;

	for (i = 0; target_dir[i] != '\0'; i++)
		failed |= append_char(&length, target_dir[i]);
	if (is_below_root(target_dir))
		failed |= append_char(&length, '\\');
	return failed ? -1 : length;
}

/*
 * target_dir, a backslash unless it is a root, and the whole name.
 * Returns -1 and leaves target_path empty when the path would not fit.
 * During a scan the directory's part is already there, unless a path
 * that did not fit emptied target_path.
 */
int
build_target_path(const file_entry *entry)
{
	int length = directory_part;
	int failed = 0;
	int i;

	if (length < 0 || target_path[0] == '\0')
		length = build_directory_part();
	if (length < 0) {
		target_path[0] = '\0';
		return -1;
	}
	for (i = 0; entry->name[i] != '\0'; i++)
		failed |= append_char(&length, entry->name[i]);
	target_path[failed ? 0 : length] = '\0';
	return failed;
}

/* Every chosen file is listed and counted, whatever became of its copy. */
void
copy_and_report(const file_entry *entry, const char *path)
{
	copy_file(entry, path);
	print_entry_line(entry);
	file_count++;
	byte_total += entry->size;
}
