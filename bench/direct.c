/*
 * The limit of a save of big new files: the disk's own write rate.  For
 * every ordinary file of SRC it writes as many bytes into DEST under the
 * same name, then flushes DEST's file system, as fast as the disk takes
 * them.
 *
 *   direct [-b] SRC DEST
 *
 * The files are cut into pieces of PIECE bytes, and WRITERS threads write
 * the pieces at once, with O_DIRECT, so that the data go from one buffer
 * in memory straight to the disk, past the page cache, with several
 * requests before the disk at any time.  Each file is given its whole
 * size first (fallocate), since ext4 lets direct writes run side by side
 * only where they fill blocks the file already has.  The sources' data
 * are not read and no stamps are set; nothing is printed.
 *
 * With -b the pieces go through the page cache instead, and the writeback
 * of each is started as soon as it is written (sync_file_range): on a
 * virtio disk that was measured to be faster than direct writes, which
 * wait for the disk one request per thread.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum {
	PIECE = 16 << 20,		/* bytes per write */
	WRITERS = 8,			/* writes before the disk at once */
	ALIGN = 4096,			/* what O_DIRECT wants of a write */
	MOST_FILES = 1024
};

struct file {
	int fd;
	off_t size;
	size_t first_piece;		/* its first piece in the count of all */
};

static struct file files[MOST_FILES];
static size_t file_count;
static size_t piece_count;		/* of all files */
static atomic_size_t next_piece;
static char *buffer;
static int target_dir = -1;
static int buffered;			/* -b: through the page cache */

static void
die(const char *what, const char *name)
{
	fprintf(stderr, "direct: can't %s %s: %s\n", what, name, strerror(errno));
	exit(1);
}

static off_t
rounded(off_t size)
{
	return (size + ALIGN - 1) / ALIGN * ALIGN;
}

/* Creates the copy of one source file, at its whole size. */
static void
add_file(int source_dir, const char *name)
{
	struct stat s;
	struct file *f;

	if (fstatat(source_dir, name, &s, AT_SYMLINK_NOFOLLOW) != 0)
		die("look up", name);
	if (!S_ISREG(s.st_mode))
		return;
	if (file_count == MOST_FILES)
		die("keep track of", name);
	f = &files[file_count++];
	f->size = s.st_size;
	f->first_piece = piece_count;
	piece_count += (size_t)((s.st_size + PIECE - 1) / PIECE);
	f->fd = openat(target_dir, name,
	    O_WRONLY | O_CREAT | O_TRUNC | (buffered ? 0 : O_DIRECT), 0644);
	if (f->fd < 0)
		die("create", name);
	if (s.st_size > 0 && fallocate(f->fd, 0, 0, rounded(s.st_size)) != 0)
		die("make room for", name);
}

static void
open_files(const char *path)
{
	DIR *dir;
	struct dirent *entry;

	if ((dir = opendir(path)) == NULL)
		die("read", path);
	errno = 0;
	while ((entry = readdir(dir)) != NULL)
		if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
			add_file(dirfd(dir), entry->d_name);
	if (errno != 0)
		die("read", path);
	(void)closedir(dir);	/* only read: nothing to lose */
}

/* Writes piece i of all; the last of a file is padded to ALIGN. */
static void
write_piece(size_t i)
{
	size_t f = 0;
	off_t at, length;

	while (f + 1 < file_count && files[f + 1].first_piece <= i)
		f++;
	at = (off_t)(i - files[f].first_piece) * PIECE;
	length = files[f].size - at < PIECE ? rounded(files[f].size - at) : PIECE;
	if (pwrite(files[f].fd, buffer, (size_t)length, at) != length)
		die("write", "a piece of a copy");
	if (buffered && sync_file_range(files[f].fd, at, length,
	    SYNC_FILE_RANGE_WRITE) != 0)
		die("start writing out", "a piece of a copy");
}

static void *
writer(void *unused)
{
	size_t i;

	(void)unused;
	while ((i = atomic_fetch_add(&next_piece, 1)) < piece_count)
		write_piece(i);
	return NULL;
}

/* Cuts the padding off, and closes. */
static void
close_files(void)
{
	size_t f;

	for (f = 0; f < file_count; f++) {
		if (files[f].size != rounded(files[f].size)
		    && ftruncate(files[f].fd, files[f].size) != 0)
			die("cut", "a copy to its size");
		if (close(files[f].fd) != 0)
			die("close", "a copy");
	}
}

int
main(int argc, char **argv)
{
	pthread_t threads[WRITERS];
	int i;

	buffered = argc == 4 && strcmp(argv[1], "-b") == 0;
	argv += buffered;
	argc -= buffered;
	if (argc != 3) {
		fprintf(stderr, "usage: direct [-b] SRC DEST\n");
		return 2;
	}
	if ((target_dir = open(argv[2], O_RDONLY | O_DIRECTORY)) < 0)
		die("open", argv[2]);
	if ((errno = posix_memalign((void **)&buffer, ALIGN, PIECE)) != 0)
		die("make a buffer for", "the writes");
	/* Not zeros, in case the disk below the file system skips them. */
	memset(buffer, 0x5a, PIECE);
	open_files(argv[1]);
	for (i = 1; i < WRITERS; i++)
		if ((errno = pthread_create(&threads[i], NULL, writer, NULL)) != 0)
			die("start a thread for", "the writes");
	(void)writer(NULL);
	for (i = 1; i < WRITERS; i++)
		(void)pthread_join(threads[i], NULL);	/* nothing returned */
	close_files();
	if (file_count > 0 && syncfs(target_dir) != 0)
		die("flush", argv[2]);
	return 0;
}
