/*
 * The process on Linux: the one allocation, output and exit.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "platform/host/host.h"

unsigned char *
obtain_memory(int size)
{
	return (unsigned char *)malloc((size_t)size);
}

void
print_formatted(const char *format, ...)
{
	va_list arguments;

	va_start(arguments, format);
	(void)vprintf(format, arguments);	/* a lost line cannot be reported */
	va_end(arguments);
}

/*
 * The copies listed must be on the disk, not only in the page cache, when
 * keepwork ends; if the flush fails the user has to know.
 */
void
terminate(int status)
{
	if (flush_written_directory() != 0)
		(void)printf("keepwork: the hard disk could not be flushed;"
		    " the files listed may not be saved\n");
	(void)fflush(stdout);
	exit(status);
}
