/*
 * What the Linux files of the platform share: the drive table, the
 * translation of DOS paths to host paths, and the conversion of
 * modification times to DOS stamps.
 */
#ifndef KEEPWORK_HOST_H
#define KEEPWORK_HOST_H

#include <stddef.h>
#include <sys/stat.h>
#include <time.h>

#include "platform/platform.h"

/* drives.cpp */

/*
 * The host path of a DOS path: "X:\A\B" below drive X's root, or a bare
 * name in the current directory.  Fails (-1) for an unmapped drive, a path
 * relative to a drive, an empty component, "." or "..", or a component that
 * holds '/', so that no path can reach above its drive's root.
 */
int host_path_of(const char *dos_path, char *host_path, size_t size);

/* The directory of a host path (PATH_MAX bytes): "." for a bare name. */
void directory_of(const char *host_path, char *directory);

/* Remembers that the file system of this host directory needs a flush. */
void note_written_directory(const char *host_path);

/* Flushes the file system noted above, if any; 0 or -1. */
int flush_written_directory(void);

/* stamps.cpp */
void dos_stamp_of(time_t when, uint16_t *date, uint16_t *time);
time_t time_of_dos_stamp(uint16_t date, uint16_t time);

/* temporary.cpp */

/* Whether close_file must leave this handle open: an unnamed copy. */
int holds_unnamed_copy(int handle);

/* files.cpp */

/* A regular file that is no symlink, named without a leading '.' or any '\'. */
int is_ordinary(const char *name, const struct stat *status);

/* Fills an entry from a name and its lstat; -1 when the name is too long. */
int fill_entry(file_entry *entry, const char *name, const struct stat *status);

#endif
