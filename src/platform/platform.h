/*
 * The operations of the operating system that keepwork's logic calls.
 *
 * Every target (host/ for Linux, dos/ for MS-DOS) implements all of this
 * header and nothing more.  The logic includes only this header, so it
 * must stay free of anything that needs a C library: the DOS build compiles
 * it freestanding.
 *
 * The operations keep the meaning of the MS-DOS services they are named
 * after: handles are >= 1 on success and -1 on failure, searches return 0
 * or a nonzero DOS error code, and stamps are DOS date and time words.
 */
#ifndef KEEPWORK_PLATFORM_H
#define KEEPWORK_PLATFORM_H

#include <stdint.h>

#if defined(KEEPWORK_TARGET_DOS)

/*
 * MS-DOS: 8.3 names, 67-byte paths (drive, colon, backslash and the 63
 * characters that DOS returns for a directory), 32-bit sizes and totals,
 * a 16-bit file count.  The disk transfer area of a search is 48 bytes.
 */
enum {
	NAME_LIMIT = 13,
	PATH_LIMIT = 67,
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

/* Results of replace_file. */
enum {
	REPLACE_DONE = 0,
	REPLACE_REFUSED = 1,	/* the destination is read-only or not an ordinary file */
	REPLACE_FAILED = 2	/* anything else; both files stay as they were */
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
 * Creates a new, empty ordinary file in the directory of `target_path`,
 * under a name that no file being saved can have and that no existing file
 * has, and writes its path into `temporary_path` (PATH_LIMIT bytes).
 * Returns a handle open for writing, or -1.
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
 * Puts the file `new_path` in the place of `old_path`, in the same
 * directory.  `old_path` may be missing; when it exists and is read-only or
 * not an ordinary file it is left as it is and REPLACE_REFUSED returned.
 */
int replace_file(const char *new_path, const char *old_path);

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
