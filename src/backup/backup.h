/*
 * keepwork's logic: the run driver, the directory scan, the file copy and
 * the listing.  The records and globals they share are declared here,
 * grouped by the file that defines them.
 */
#ifndef KEEPWORK_BACKUP_H
#define KEEPWORK_BACKUP_H

#include "backup/decisions.h"
#include "backup/messages.h"
#include "platform/platform.h"

enum {
	CHUNK_SIZE = PLATFORM_CHUNK_SIZE,	/* bytes moved per read and write */
	LISTING_COLUMN = 30	/* where the size field of a listing line starts */
};

/* run.cpp */
extern file_counter file_count;		/* files listed so far */
extern file_size byte_total;		/* sum of their sizes as the search reported them */
extern char target_dir[PATH_LIMIT];	/* the destination directory, "C:\..." */
extern unsigned char *transfer_buffer;	/* CHUNK_SIZE bytes, for every copy */

/* scan.cpp */
extern file_entry source_entry;		/* the file being handled */
extern file_entry target_entry;		/* what the destination lookup found */
extern char target_path[PATH_LIMIT];	/* the destination of the file being handled */

int scan_directory(void);
void handle_entry(const file_entry *entry);
int build_target_path(const file_entry *entry);
void copy_and_report(const file_entry *entry, const char *path);

/* copy.cpp */
extern int source_handle;		/* the open source of the copy in progress */
extern int target_handle;		/* the open temporary file it is written to */
extern char temporary_path[PATH_LIMIT];	/* what removes that file, or "" */

void copy_file(const file_entry *entry, const char *path);

/* listing.cpp */
void print_entry_line(const file_entry *entry);
unsigned extract_bits(uint16_t value, int high_bit, int width);
int is_below_root(const char *directory);

#endif
