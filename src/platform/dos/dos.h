/*
 * What the MS-DOS files of the platform share: the one way into INT 21h,
 * and the search helpers that both the logic's searches and the safe
 * copy's checks go through.
 */
#ifndef KEEPWORK_DOS_H
#define KEEPWORK_DOS_H

#include "platform/platform.h"

enum {
	DOS_FILE_NOT_FOUND = 2,
	DOS_ACCESS_DENIED = 5,
	DOS_NO_MORE_FILES = 18
};

/*
 * What INT 21h answers: the registers that services give their results
 * in, and whether carry was set, when AX holds DOS's error code.
 */
struct dos_answer {
	uint16_t ax, bx, cx, dx;
	bool failed;
};

/*
 * The glove box: one INT 21h with AX, BX, CX and DX.  A .COM has one
 * segment for code, data and stack, so DS and ES already point at every
 * buffer.  Carry is set first, so that a service that an old DOS does not
 * know, and that leaves carry alone, reads as a failure.  DOS answers in
 * the four registers and keeps the others.
 */
static inline dos_answer
dos_service(uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx)
{
	bool failed;

	asm volatile("stc\n\tint $0x21"
	    : "=@ccc"(failed), "+a"(ax), "+b"(bx), "+c"(cx), "+d"(dx)
	    : : "memory");
	return dos_answer{ax, bx, cx, dx, failed};
}

/*
 * The same for a service that reads AX and DX alone: BX and CX go in as
 * they are, which saves loading them.
 */
static inline dos_answer
dos_service_dx(uint16_t ax, uint16_t dx)
{
	uint16_t bx, cx;
	bool failed;

	asm volatile("stc\n\tint $0x21"
	    : "=@ccc"(failed), "+a"(ax), "=b"(bx), "=c"(cx), "+d"(dx)
	    : : "memory");
	return dos_answer{ax, bx, cx, dx, failed};
}

/* The same with SI and DI too, which 47h and 56h take buffers in. */
static inline dos_answer
dos_service_indexed(uint16_t ax, uint16_t dx, const void *si, const void *di)
{
	uint16_t bx = 0, cx = 0;
	bool failed;

	asm volatile("stc\n\tint $0x21"
	    : "=@ccc"(failed), "+a"(ax), "+b"(bx), "+c"(cx), "+d"(dx)
	    : "S"((uint16_t)(uintptr_t)si), "D"((uint16_t)(uintptr_t)di) : "memory");
	return dos_answer{ax, bx, cx, dx, failed};
}

/* The offset of a pointer into our one segment. */
static inline uint16_t
dos_offset(const void *pointer)
{
	return (uint16_t)(uintptr_t)pointer;
}

/* 0, or DOS's error code (-1 if it gave none) when carry was set. */
static inline int
dos_status(dos_answer answer)
{
	if (!answer.failed)
		return 0;
	return answer.ax != 0 ? answer.ax : -1;
}

/* For a service that answers with a handle in AX: the handle, or -1. */
static inline int
dos_handle(dos_answer answer)
{
	return answer.failed ? -1 : answer.ax;
}

/*
 * A path on DOS: the drive, colon and backslash, then a directory of at
 * most 63 characters, the most that DOS itself keeps as a current
 * directory (though an emulator may let CD go further).
 */
enum {
	DIRECTORY_PREFIX = 3,
	DIRECTORY_LIMIT = 63
};

/* Directory entry attribute bits beyond read-only. */
enum {
	ATTRIBUTE_HIDDEN = 0x02,
	ATTRIBUTE_SYSTEM = 0x04,
	ATTRIBUTE_VOLUME = 0x08,
	ATTRIBUTE_DIRECTORY = 0x10,
	ATTRIBUTE_ARCHIVE = 0x20,	/* what DOS gives a newly written file */
	/* what a search must be asked for to see every entry of a name */
	ATTRIBUTE_ANY = ATTRIBUTE_HIDDEN | ATTRIBUTE_SYSTEM | ATTRIBUTE_DIRECTORY,
	/* what makes an entry no ordinary file */
	ATTRIBUTE_NOT_ORDINARY = ATTRIBUTE_HIDDEN | ATTRIBUTE_SYSTEM
	    | ATTRIBUTE_VOLUME | ATTRIBUTE_DIRECTORY
};

/* search.cpp */

/*
 * One find first (4Eh) with `dta` (SEARCH_BLOCK_SIZE bytes) as the disk
 * transfer area.  0 or a DOS error.
 */
int dos_find_first(unsigned char *dta, const char *pattern, int attribute);

/* The next entry of the search that `dta` holds.  0 or a DOS error. */
int dos_find_next(unsigned char *dta);

/* The attribute byte of the entry that the last search into `dta` found. */
static inline uint8_t
dos_found_attribute(const unsigned char *dta)
{
	return dta[21];
}

/* The attribute, stamp, size and name of the entry found into `dta`. */
void dos_found_entry(const unsigned char *dta, file_entry *entry);

/* place.cpp */

/* Once at the end of a run that changed the hard disk: DOS writes its buffers. */
void flush_disk_buffers(void);

/* process.cpp */

enum { TRANSFER_BUFFER_SIZE = 32768 };

/*
 * The copies' transfer buffer, idle until the first copy: the place for a
 * service's answer whose length DOS does not bound.
 */
extern unsigned char transfer_space[TRANSFER_BUFFER_SIZE];

/* Sends what print_formatted has buffered to standard output. */
void flush_output(void);

#endif
