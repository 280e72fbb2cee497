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
	/* Linux only: its drive table, its held output, its final flush */
	MESSAGE_RELATIVE_ROOT,	/* follows "keepwork: " and the variable's name */
	MESSAGE_OUTPUT_NO_MEMORY,
	MESSAGE_FLUSH_FAILED,
#endif
	MESSAGE_COUNT,
	MESSAGE_NONE = MESSAGE_COUNT	/* nothing went wrong; never printed */
};

extern const char *const message_texts[];	/* MESSAGE_COUNT of them */

/* Prints the text; MESSAGE_NONE prints nothing. */
void print_message(enum message which);

#endif
