/*
 * Files by handle.  DOS numbers handles from 0 and keeps 0 to 4 for the
 * standard devices; -1 stands for failure.
 */
#include "platform/dos/dos.h"

int
dos_handle(dos_registers *regs)
{
	return dos_call(regs) == 0 ? regs->ax : -1;
}

/*
 * A source is opened by its bare name, in the current directory of D:.
 * DOS itself refuses to open a read-only file for writing.
 */
int
open_file(const file_entry *entry, int access_mode)
{
	dos_registers regs;

	dos_registers_for(&regs, 0x3D);
	regs.ax |= (uint8_t)access_mode;
	regs.dx = dos_offset(entry->name);
	return dos_handle(&regs);
}

/* DOS writes the size and the stamp to the directory entry at the close. */
int
close_file(int handle)
{
	dos_registers regs;

	dos_registers_for(&regs, 0x3E);
	regs.bx = (uint16_t)handle;
	return dos_call(&regs) == 0 ? 0 : -1;
}

int
read_file(int handle, void *buffer, int count)
{
	dos_registers regs;

	dos_registers_for(&regs, 0x3F);
	regs.bx = (uint16_t)handle;
	regs.cx = (uint16_t)count;
	regs.dx = dos_offset(buffer);
	return dos_call(&regs) == 0 ? (int)regs.ax : -1;
}

/*
 * A full disk is no error to DOS: it writes what fits and says how much.
 * A count of 0 would cut the file at the file pointer, so it writes nothing.
 */
int
write_file(int handle, const void *buffer, int count)
{
	dos_registers regs;

	if (count == 0)
		return 0;
	dos_registers_for(&regs, 0x40);
	regs.bx = (uint16_t)handle;
	regs.cx = (uint16_t)count;
	regs.dx = dos_offset(buffer);
	return dos_call(&regs) == 0 ? (int)regs.ax : -1;
}

/* 57h/01 on the open handle: a later write would overwrite the stamp. */
int
set_file_stamp(int handle, const file_entry *source)
{
	dos_registers regs;

	dos_registers_for(&regs, 0x57);
	regs.ax |= 0x01;
	regs.bx = (uint16_t)handle;
	regs.cx = source->time;
	regs.dx = source->date;
	return dos_call(&regs) == 0 ? 0 : -1;
}

int
remove_file(const char *path)
{
	dos_registers regs;

	dos_registers_for(&regs, 0x41);
	regs.dx = dos_offset(path);
	return dos_call(&regs) == 0 ? 0 : -1;
}
