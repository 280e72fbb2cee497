/*
 * What the MS-DOS files of the platform share: the one way into INT 21h,
 * and the search helpers that both the logic's searches and the safe
 * copy's checks go through.
 */
#ifndef KEEPWORK_DOS_H
#define KEEPWORK_DOS_H

#include "platform/platform.h"

/*
 * The registers that INT 21h reads and writes.  A .COM program has one
 * segment for code, data and stack, so a pointer's offset is all a service
 * needs; ds and es are here for the few results that name another segment
 * (the DTA that was current before ours).
 */
struct dos_registers {
	uint16_t ax, bx, cx, dx, si, di, ds, es;
	uint16_t flags;		/* after the call */
};

enum {
	DOS_CARRY = 0x0001,

	DOS_FILE_NOT_FOUND = 2,
	DOS_ACCESS_DENIED = 5,
	DOS_NO_MORE_FILES = 18
};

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

/* interrupt.S: fires INT 21h with `regs` and stores what it returns there. */
extern "C" __attribute__((regparm(1))) void dos_interrupt(dos_registers *regs);

/* services.cpp */

/* Registers for service `function` (AH), pointing ds and es at our segment. */
void dos_registers_for(dos_registers *regs, uint8_t function);

/* Fires the service; 0, or the DOS error code in AX when carry is set. */
int dos_call(dos_registers *regs);

/* The offset of a pointer into our one segment. */
static inline uint16_t
dos_offset(const void *pointer)
{
	return (uint16_t)(uintptr_t)pointer;
}

/* files.cpp */

/* Fires a service that answers with a handle in AX: the handle, or -1. */
int dos_handle(dos_registers *regs);

/* search.cpp */

/*
 * One find first (4Eh) with `dta` (SEARCH_BLOCK_SIZE bytes) as the disk
 * transfer area, the caller's DTA put back afterwards.  0 or a DOS error.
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
