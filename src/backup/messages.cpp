/*
 * The fixed texts that keepwork prints when something fails.  Each failure
 * of a file ends with a newline and one space, so that the listing line of
 * that file, which always follows, reads as the message's continuation.
 */
#include "backup/backup.h"

static const char *const message_texts[] = {
	" hard disk create error for file :\n ",		/* MESSAGE_CREATE_ERROR */
	" hard disk open error for file :\n ",			/* MESSAGE_OPEN_ERROR */
	" ram disk open error for file :\n ",			/* MESSAGE_RAM_OPEN_ERROR */
	" hard disk write error, aborting copy of :\n ",	/* MESSAGE_WRITE_ERROR */
	" ram disk read error, aborting copy of :\n ",		/* MESSAGE_READ_ERROR */
	"keepwork: not enough memory for the transfer buffer, nothing was saved\n",
	"keepwork: the current directory could not be read, nothing was saved\n",
	"keepwork: the directory on C: leads back to the RAM disk, nothing was saved\n",
};

void
print_message(enum message which)
{
	print_formatted("%s", message_texts[which]);
}
