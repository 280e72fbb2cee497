/*
 * The register record around the glove box, and the current directory.
 */
#include "platform/dos/dos.h"

/* Our one segment: DS as the start-up code left it. */
static uint16_t
our_segment(void)
{
	uint16_t segment;

	asm("movw %%ds, %0" : "=r"(segment));
	return segment;
}

/*
 * Carry starts set, so that a service that never clears it (an unknown
 * function on an old DOS) reads as a failure.
 */
void
dos_registers_for(dos_registers *regs, uint8_t function)
{
	regs->ax = (uint16_t)(function << 8);
	regs->bx = 0;
	regs->cx = 0;
	regs->dx = 0;
	regs->si = 0;
	regs->di = 0;
	regs->ds = our_segment();
	regs->es = regs->ds;
	regs->flags = DOS_CARRY;
}

int
dos_call(dos_registers *regs)
{
	dos_interrupt(regs);
	if (regs->flags & DOS_CARRY)
		return regs->ax != 0 ? regs->ax : -1;
	return 0;
}

/*
 * 19h gives the default drive (0 for A:), 47h its current directory without
 * drive or leading backslash.  DOS keeps at most 63 characters there, but
 * an emulator may let CD go further and 47h then writes all of it, so it
 * writes into the idle transfer buffer, and only what fits is copied.  A
 * directory longer than DOS allows is never written to (place.cpp); one
 * too long for `path` is cut visibly, with "..." as its last characters,
 * and leaves no room for a name, so that each file is reported as not
 * created rather than saved elsewhere.
 */
int
current_directory_path(char *path)
{
	dos_registers regs;
	const char *directory = (const char *)transfer_space;
	int length;

	dos_registers_for(&regs, 0x19);
	dos_interrupt(&regs);
	path[0] = (char)('A' + (uint8_t)regs.ax);
	path[1] = ':';
	path[2] = '\\';
	dos_registers_for(&regs, 0x47);
	regs.dx = 0;			/* the default drive */
	regs.si = dos_offset(directory);
	if (dos_call(&regs) != 0) {
		path[0] = '\0';
		return -1;
	}
	for (length = DIRECTORY_PREFIX; *directory != '\0' && length < PATH_LIMIT - 1;
	    length++)
		path[length] = *directory++;
	if (*directory != '\0')
		path[length - 3] = path[length - 2] = path[length - 1] = '.';
	path[length] = '\0';
	return 0;
}
