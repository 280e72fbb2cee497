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

/*
 * The drives of a run: the RAM disk that is saved, and the hard disk it is
 * saved to.  The logic derives the destination from them, and a platform
 * that maps drives to places of its own (Linux) takes the destination's
 * letter from the directory the logic names, never from a letter of its
 * own.  KEEPWORK_TARGET_LETTER (a bare letter) moves the destination for
 * a test build; the letter and the text that messages name it by both
 * come from it.
 */
#ifndef KEEPWORK_TARGET_LETTER
#define KEEPWORK_TARGET_LETTER C
#endif
#define KEEPWORK_QUOTED(x) #x
#define KEEPWORK_TEXT_OF(x) KEEPWORK_QUOTED(x)
#define TARGET_DRIVE_TEXT KEEPWORK_TEXT_OF(KEEPWORK_TARGET_LETTER)
enum {
	SOURCE_DRIVE = 'D',
	TARGET_DRIVE = TARGET_DRIVE_TEXT[0]
};

#if defined(KEEPWORK_TARGET_DOS)

/*
 * MS-DOS: 8.3 names, 32-bit sizes and totals, a 16-bit file count.  A
 * directory is at most 63 characters after "C:\", so a file in it is at
 * most 3 + 63 + 1 + 12 = 79 characters: every path buffer holds that and
 * its terminator, so that a temporary name fits wherever its target does.
 * The disk transfer area of a search is 48 bytes.  A stamp is the date
 * word above the time word, all that a FAT entry holds; a file is found
 * again by its name, so its place is nothing.
 */
enum {
	NAME_LIMIT = 13,
	PATH_LIMIT = 80,
	SEARCH_BLOCK_SIZE = 48
};
typedef long file_size;		/* 32 bits under -m16 */
typedef int16_t file_counter;
typedef uint32_t file_stamp;
typedef uint8_t file_place;
#define PLATFORM_DEFERS_PLACEMENT 0
/* The transfer buffer, and so each read and write: half the segment's room. */
#define PLATFORM_CHUNK_SIZE 32768

#else

/*
 * Linux: names and paths as long as the host allows and sizes and counts
 * of 64 bits, so that nothing a Linux user has is cut, wrapped or
 * overflowed.  The search block holds the enumeration cursor.  A stamp is
 * the modification instant as the platform compares it; a file's place is
 * where the enumeration keeps what it knows of that file.
 */
enum {
	NAME_LIMIT = 256,
	PATH_LIMIT = 4096,
	SEARCH_BLOCK_SIZE = 48
};
typedef long file_size;		/* 64 bits on LP64 */
typedef long file_counter;
typedef int64_t file_stamp;
typedef uint64_t file_place;
#define PLATFORM_DEFERS_PLACEMENT 1
/*
 * The chunk is the platform's to choose, by measurement: copying 4 files
 * of 256 MiB from tmpfs to ext4 here (15 cores, medians of 5) took
 * 0.337 s with 32 KiB, 0.279 s with 64 KiB, 0.266 s with 128 KiB,
 * 0.256 s with 256 KiB and 0.238 s with 1 MiB; on 2 cores 0.332 s with
 * 32 KiB, 0.268 s with 128 KiB, 0.253 s with 256 KiB, but 0.74 s with
 * 1 MiB.  One of 4 GiB: 2.0 s with 32 KiB, 1.7 s with 256 KiB.  Files of
 * 4 KiB are copied as fast with either.
 * -DPLATFORM_CHUNK_SIZE=n builds another, to measure again.
 */
#ifndef PLATFORM_CHUNK_SIZE
#define PLATFORM_CHUNK_SIZE 262144
#endif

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
	PLACE_PENDING = 4	/* finished later: see deferred placement below */
};

/*
 * What a directory search returns for one file.  The stamp and the place
 * are the platform's: the logic only compares stamps (a later one is
 * greater) and hands the entry back, so that the platform finds the file
 * again by what it knows rather than by parsing a path.
 */
struct file_entry {
	uint16_t attribute;	/* attribute bits of the directory entry */
	uint16_t time;		/* DOS time word */
	uint16_t date;		/* DOS date word */
	file_size size;		/* bytes */
	file_stamp stamp;	/* when it was last modified, comparable */
	file_place place;	/* where the platform keeps the rest */
	char name[NAME_LIMIT];	/* zero-terminated */
};

/*
 * The state of the search in progress, one for all searches.  find_next
 * resumes from what this block holds, and every search overwrites it, so
 * a caller that nests a lookup inside an enumeration saves the block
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
 * Called once, before the scan, with the destination directory as the
 * logic names it (its drive letter first).  Nonzero when that directory
 * is the source directory itself or lies on the source drive: keepwork
 * only reads there, so nothing may be saved.
 */
int target_leads_back(const char *target_dir);

/*
 * With "*.*" and attribute 0, the first ordinary file of the current
 * directory, read-only ones included: 0 and `entry` filled, or a DOS error
 * code and `entry` unchanged.  No other pattern is asked for.
 */
int find_first(const char *pattern, int attribute, file_entry *entry);

/* The next file of the enumeration that search_block holds; nonzero at the end. */
int find_next(file_entry *entry);

/*
 * The ordinary file at the destination of `source`, an entry of the
 * enumeration, which the logic names `target_path`; a search like
 * find_first's, which overwrites search_block.  0 and `found` filled, or a
 * DOS error code when there is no ordinary file there.
 */
int find_target(const file_entry *source, const char *target_path, file_entry *found);

/*
 * Creates a new, empty ordinary file beside the destination of `source`
 * (named `target_path`), under a name that no file being saved can have
 * and that no existing file has.  Returns a handle open for writing, or
 * -1.  Into `temporary_path` (PATH_LIMIT bytes) goes the path that
 * remove_file must be given if the copy is given up after its handle is
 * closed, or an empty string where closing the handle is enough.
 */
int create_temporary_file(const file_entry *source, const char *target_path,
    char *temporary_path);

/* Opens the source file of `entry`; a read-only one only for reading. */
int open_file(const file_entry *entry, int access_mode);

/* 0, or -1 when the system reports a failure (a late write error, say). */
int close_file(int handle);

/* Bytes read, 0 at the end of the file, -1 on failure. */
int read_file(int handle, void *buffer, int count);

/* Bytes written, fewer than `count` when the disk is full; -1 on failure. */
int write_file(int handle, const void *buffer, int count);

/* Gives the open copy the stamp of `source`, kept when it is closed; 0 or -1. */
int set_file_stamp(int handle, const file_entry *source);

/* Removes a temporary file that create_temporary_file named; 0 or -1. */
int remove_file(const char *path);

/*
 * Closes the finished, stamped temporary copy `handle` (made by
 * create_temporary_file as `temporary_path`) and puts it in the place of
 * the destination of `source`, named `target_path`.  The destination may
 * be missing; a read-only one, or one that is no ordinary file, is left as
 * it is (PLACE_REFUSED).  On every result but PLACE_DONE and PLACE_PENDING
 * the destination stays as it was and nothing of the temporary copy is
 * left.
 */
int place_copy(int handle, const file_entry *source, const char *temporary_path,
    const char *target_path);

/*
 * Deferred placement, a capability of a platform where
 * PLATFORM_DEFERS_PLACEMENT is 1 (Linux, which names copies only once a
 * flush has put a whole group of them on the disk).  Its place_copy may
 * answer PLACE_PENDING, and the logic then prints nothing for the copy.
 * The platform owes it the rest:
 *   - the message that the copy's final result stands for
 *     (placement_message() of backup/decisions.h) appears in the output
 *     exactly where place_copy was called: after all that was printed
 *     before the call and before all that is printed after it, so the
 *     output is byte for byte that of a platform that placed at once;
 *   - pending copies are finished in the order they were handed over;
 *   - terminate() finishes every pending copy before it flushes the output.
 * A platform without the capability never answers PLACE_PENDING.
 */

/*
 * Called by the logic right after each failure message it prints, with
 * the entry of the file (NULL for a failure of the whole run): a platform
 * that knows the system's reason says so where the listing does not go
 * (Linux: one line on standard error), and notes that the run failed.
 */
void explain_failure(const file_entry *entry);

/* The one block of memory the run needs, or 0 when there is not enough. */
unsigned char *obtain_memory(int size);

/*
 * printf-style output on standard output.  The logic uses only %c, %s,
 * %4ld, %8ld, %ld and %02u; long arguments are file_size or file_counter
 * values.
 */
void print_formatted(const char *format, ...) __attribute__((format(printf, 1, 2)));

/*
 * The columns that `text` takes when printed: its bytes on DOS; on Linux,
 * in a UTF-8 locale, the widths of its characters.
 */
int text_width(const char *text);

/* Flushes standard output (and, on Linux, the hard disk) and exits. */
[[noreturn]] void terminate(int status);

#endif
