/*
 * The fixed texts that keepwork prints, in one table.  A platform prints
 * the few run-wide ones that only it can detect from here too, so that
 * every text of the program is found in messages.cpp.
 */
#ifndef KEEPWORK_MESSAGES_H
#define KEEPWORK_MESSAGES_H

enum message {
	MESSAGE_CREATE_ERROR,
	MESSAGE_OPEN_ERROR,
	MESSAGE_RAM_OPEN_ERROR,
	MESSAGE_WRITE_ERROR,
	MESSAGE_READ_ERROR,
	MESSAGE_NO_MEMORY,
	MESSAGE_UNREADABLE_DIRECTORY,
	MESSAGE_TARGET_LEADS_BACK,
#if !defined(KEEPWORK_TARGET_DOS)
	/* Linux only: its drive table, its final flush */
	MESSAGE_RELATIVE_ROOT,	/* follows "keepwork: " and the variable's name */
	MESSAGE_FLUSH_FAILED,
	MESSAGE_REST_UNREADABLE,	/* of a directory read in portions */
	MESSAGE_LISTING_UNWRITTEN,	/* on standard error, with the reason */
	/* why a file failed, where the system gives no reason of its own */
	MESSAGE_CAUSE_PATH_TOO_LONG,
	MESSAGE_CAUSE_READ_ONLY,
	MESSAGE_CAUSE_NOT_A_FILE,
	MESSAGE_CAUSE_NOT_YOURS,
	MESSAGE_CAUSE_SOURCE_CHANGED,
	MESSAGE_CAUSE_TARGET_CHANGED,
	/* what a directory held that is not saved */
	MESSAGE_NOT_SAVED,
	MESSAGE_NOT_SAVED_DIRECTORIES,
	MESSAGE_NOT_SAVED_LINKS,
	MESSAGE_NOT_SAVED_SPECIAL,
	MESSAGE_NOT_SAVED_OTHERS,
	MESSAGE_NOT_SAVED_HIDDEN,
#endif
	MESSAGE_COUNT,
	MESSAGE_NONE = MESSAGE_COUNT	/* nothing went wrong; never printed */
};

extern const char *const message_texts[];	/* MESSAGE_COUNT of them */

/* Prints the text; MESSAGE_NONE prints nothing. */
void print_message(enum message which);

struct file_entry;

/*
 * A failure of the file of `entry` (NULL: of the whole run): its message,
 * then the platform's word on the cause.
 */
void report_failure(enum message which, const file_entry *entry);

#endif
