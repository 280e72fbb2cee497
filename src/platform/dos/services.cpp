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
 * drive or leading backslash, at most 63 characters and a zero: with the
 * three characters in front, 67 of the PATH_LIMIT bytes.
 */
int
current_directory_path(char *path)
{
	dos_registers regs;
	uint8_t drive;

	dos_registers_for(&regs, 0x19);
	dos_interrupt(&regs);
	drive = (uint8_t)regs.ax;

	path[0] = (char)('A' + drive);
	path[1] = ':';
	path[2] = '\\';
	dos_registers_for(&regs, 0x47);
	regs.dx = 0;			/* the default drive */
	regs.si = dos_offset(path + 3);
	if (dos_call(&regs) != 0) {
		path[0] = '\0';
		return -1;
	}
	return 0;
}
