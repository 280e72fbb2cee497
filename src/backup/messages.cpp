/*
 * The fixed texts that keepwork prints.  Each failure of a file ends with
 * a newline and one space, so that the listing line of that file, which
 * always follows, reads as the message's continuation.
 */
#include "backup/backup.h"

const char *const message_texts[] = {
	" hard disk create error for file :\n ",		/* MESSAGE_CREATE_ERROR */
	" hard disk open error for file :\n ",			/* MESSAGE_OPEN_ERROR */
	" ram disk open error for file :\n ",			/* MESSAGE_RAM_OPEN_ERROR */
	" hard disk write error, aborting copy of :\n ",	/* MESSAGE_WRITE_ERROR */
	" ram disk read error, aborting copy of :\n ",		/* MESSAGE_READ_ERROR */
	"keepwork: not enough memory for the transfer buffer, nothing was saved\n",
	"keepwork: the current directory could not be read, nothing was saved\n",
	"keepwork: the directory on " TARGET_DRIVE_TEXT ": leads back to the RAM disk,"
	    " nothing was saved\n",
#if !defined(KEEPWORK_TARGET_DOS)
	" is not an absolute path and is ignored\n",
	"keepwork: the hard disk could not be flushed; the files listed may not be saved\n",
	"keepwork: the rest of the current directory could not be read and was not saved\n",
	"keepwork: the listing could not be written, the save goes on",
	"the path is too long",
	"the copy there is read-only",
	"what is there is not an ordinary file",
	"the file is no longer an ordinary file of yours",
	"the file changed while it was copied",
	"the copy there changed after it was looked at",
	"keepwork: not saved:",
	"subdirectories",
	"symbolic links",
	"special files",
	"files of other users",
	"hidden files",
#endif
};

/* A text left out, or one too many, would print the wrong one. */
static_assert(sizeof message_texts / sizeof message_texts[0] == MESSAGE_COUNT,
    "one text for each message");

void
print_message(enum message which)
{
	if (which != MESSAGE_NONE)
		print_formatted("%s", message_texts[which]);
}

/* The message, and then whatever the platform can say of its cause. */
void
report_failure(enum message which, const file_entry *entry)
{
	if (which == MESSAGE_NONE)
		return;
	print_message(which);
	explain_failure(entry);
}
