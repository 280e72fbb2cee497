/*
 * The operations of the operating system that keepwork's logic calls.
 *
 * Every target (host/ for Linux, dos/ for MS-DOS) implements all of this
 * header and nothing more.  The logic includes only this header, so it
 * must stay free of anything that needs a C library: the DOS build compiles
 * it freestanding.
 *
 * The operations keep the meaning of the MS-DOS services they are named
 * after: handles are >= 0 on success and -1 on failure, searches return 0
 * or a nonzero DOS error code, and stamps are DOS date and time words.
 */
#ifndef KEEPWORK_PLATFORM_H
#define KEEPWORK_PLATFORM_H

#include <stdint.h>

#if defined(KEEPWORK_TARGET_DOS)

/*
 * MS-DOS: 8.3 names, 32-bit sizes and totals, a 16-bit file count.  A
 * directory is at most 63 characters after "C:\", so a file in it is at
 * most 3 + 63 + 1 + 12 = 79 characters: every path buffer holds that and
 * its terminator, so that a temporary name fits wherever its target does.
 * The disk transfer area of a search is 48 bytes.
 */
enum {
	NAME_LIMIT = 13,
	PATH_LIMIT = 80,
	SEARCH_BLOCK_SIZE = 48
};
typedef long file_size;		/* 32 bits under -m16 */
typedef int16_t file_counter;

#else

/*
 * Linux: names and paths as long as the host allows and sizes and counts
 * of 64 bits, so that nothing a Linux user has is cut, wrapped or
 * overflowed.  The search block holds the enumeration cursor.
 */
enum {
	NAME_LIMIT = 256,
	PATH_LIMIT = 4096,
	SEARCH_BLOCK_SIZE = 48
};
typedef long file_size;		/* 64 bits on LP64 */
typedef long file_counter;

#endif

/* Attribute bits of a file entry, as in a DOS directory entry. */
enum {
	ATTRIBUTE_READ_ONLY = 0x01
};

/* Access modes of open_file, as DOS function 3Dh numbers them. */
enum {
	ACCESS_READ = 0,
	ACCESS_WRITE = 1,
	ACCESS_READ_WRITE = 2
};

/* Results of a search that found nothing, as DOS numbers them. */
enum {
	SEARCH_FILE_NOT_FOUND = 2,
	SEARCH_PATH_NOT_FOUND = 3,
	SEARCH_ACCESS_DENIED = 5,
	SEARCH_NO_MORE_FILES = 18
};

/* Results of place_copy. */
enum {
	PLACE_DONE = 0,
	PLACE_REFUSED = 1,	/* the destination is read-only or not an ordinary file */
	PLACE_FAILED = 2,	/* not put in place; the destination stays as it was */
	PLACE_UNWRITTEN = 3,	/* closing or flushing the copy failed; likewise */
	PLACE_PENDING = 4	/* finished later, and reported through report_placement */
};

/* What a directory search returns for one file. */
struct file_entry {
	uint16_t attribute;	/* attribute bits of the directory entry */
	uint16_t time;		/* DOS time word */
	uint16_t date;		/* DOS date word */
	file_size size;		/* bytes */
	char name[NAME_LIMIT];	/* zero-terminated */
};

/*
 * The state of the search in progress, one for all searches.  find_next
 * resumes from what this block holds, and every find_first overwrites it,
 * so a caller that nests a lookup inside an enumeration saves the block
 * before and restores it after.
 */
extern unsigned char search_block[SEARCH_BLOCK_SIZE];

/* Defined by the logic; the platform's start-up code calls it. */
void run_backup(void);

/*
 * Defined by the logic: prints the message, if any, that a result of
 * place_copy stands for.  A platform that answered PLACE_PENDING calls it
 * once the copy is finished, at the place in the output where that file's
 * message belongs: right before its listing line.
 */
void report_placement(int placed);

/*
 * Defined by the logic: whether the copy on the hard disk, as `target`,
 * is older than `source`, so that the scan copies it.  A platform that
 * prepares copies ahead of the scan asks it which ones.
 */
int target_is_older(const file_entry *source, const file_entry *target);

/*
 * The current directory of the default drive as a full path into `path`
 * (PATH_LIMIT bytes): drive letter, colon, backslash, the directory path
 * without a leading backslash.  0 on success; otherwise `path` is empty.
 */
int current_directory_path(char *path);

/*
 * With "*.*", the first ordinary file of the current directory; with any
 * other pattern, the ordinary file of that exact path.  Attribute 0 asks for
 * ordinary files only, read-only ones included.  0 and `entry` filled, or a
 * DOS error code and `entry` unchanged.
 */
int find_first(const char *pattern, int attribute, file_entry *entry);

/* The next file of the enumeration that search_block holds; nonzero at the end. */
int find_next(file_entry *entry);

/*
 * Called once, before the scan, with the destination directory.  Nonzero
 * when that directory is the source directory itself or lies on the source
 * drive: keepwork only reads there, so nothing may be saved.
 */
int target_leads_back(const char *target_dir);

/*
 * Creates a new, empty ordinary file in the directory of `target_path`,
 * under a name that no file being saved can have and that no existing file
 * has.  Returns a handle open for writing, or -1.  Into `temporary_path`
 * (PATH_LIMIT bytes) goes the path that remove_file must be given if the
 * copy is given up after its handle is closed, or an empty string where
 * closing the handle is enough.
 */
int create_temporary_file(const char *target_path, char *temporary_path);

/* Opens an existing ordinary file; a read-only one only for reading. */
int open_file(const char *path, int access_mode);

/* 0, or -1 when the system reports a failure (a late write error, say). */
int close_file(int handle);

/* Bytes read, 0 at the end of the file, -1 on failure. */
int read_file(int handle, void *buffer, int count);

/* Bytes written, fewer than `count` when the disk is full; -1 on failure. */
int write_file(int handle, const void *buffer, int count);

/* Gives the open file this date and time, kept when it is closed; 0 or -1. */
int set_file_stamp(int handle, uint16_t date, uint16_t time);

/* Removes an ordinary file; 0 or -1. */
int remove_file(const char *path);

/*
 * Closes the finished, stamped temporary copy `handle` (made by
 * create_temporary_file as `temporary_path`) and puts it in the place of
 * `target_path`.  The destination may be missing; a read-only one, or one
 * that is no ordinary file, is left as it is (PLACE_REFUSED).  On every
 * result but PLACE_DONE and PLACE_PENDING the destination stays as it was
 * and nothing of the temporary copy is left.
 */
int place_copy(int handle, const char *temporary_path, const char *target_path);

/* The one block of memory the run needs, or 0 when there is not enough. */
unsigned char *obtain_memory(int size);

/*
 * printf-style output on standard output.  The logic uses only %c, %4ld,
 * %8ld, %ld and %02u; long arguments are file_size or file_counter values.
 */
void print_formatted(const char *format, ...);

/* Flushes standard output (and, on Linux, the hard disk) and exits. */
[[noreturn]] void terminate(int status);

#endif
