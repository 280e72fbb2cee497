/*
 * Files by handle.  DOS numbers handles from 0 and keeps 0 to 4 for the
 * standard devices; -1 stands for failure.
 */
#include "platform/dos/dos.h"

/*
 * A source is opened by its bare name, in the current directory of D:.
 * DOS itself refuses to open a read-only file for writing.
 */
int
open_file(const file_entry *entry, int access_mode)
{
	return dos_handle(dos_service_dx((uint16_t)(0x3D00 | (uint8_t)access_mode),
	    dos_offset(entry->name)));
}

/* DOS writes the size and the stamp to the directory entry at the close. */
int
close_file(int handle)
{
	return dos_service(0x3E00, (uint16_t)handle, 0, 0).failed ? -1 : 0;
}

int
read_file(int handle, void *buffer, int count)
{
	return dos_handle(dos_service(0x3F00, (uint16_t)handle, (uint16_t)count,
	    dos_offset(buffer)));
}

/*
 * A full disk is no error to DOS: it writes what fits and says how much.
 * A count of 0 would cut the file at the file pointer, so it writes nothing.
 */
int
write_file(int handle, const void *buffer, int count)
{
	if (count == 0)
		return 0;
	return dos_handle(dos_service(0x4000, (uint16_t)handle, (uint16_t)count,
	    dos_offset(buffer)));
}

/* 57h/01 on the open handle: a later write would overwrite the stamp. */
int
set_file_stamp(int handle, const file_entry *source)
{
	return dos_service(0x5701, (uint16_t)handle, source->time,
	    source->date).failed ? -1 : 0;
}

int
remove_file(const char *path)
{
	return dos_service_dx(0x4100, dos_offset(path)).failed ? -1 : 0;
}
