/*
 * The current directory.
 */
#include "platform/dos/dos.h"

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
	const char *directory = (const char *)transfer_space;
	int length;

	path[0] = (char)('A' + (uint8_t)dos_service_dx(0x1900, 0).ax);
	path[1] = ':';
	path[2] = '\\';
	/* DL 0: the default drive */
	if (dos_service_indexed(0x4700, 0, directory, 0).failed) {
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
