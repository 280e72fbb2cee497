/*
 * What the logic decides that a platform may need to know ahead of the
 * scan or after it: which files are copied, and what a result of
 * place_copy means to the user.  A platform that prepares copies ahead of
 * the scan, or finishes them later, asks these and never decides for
 * itself, so that the two can never disagree.
 */
#ifndef KEEPWORK_DECISIONS_H
#define KEEPWORK_DECISIONS_H

#include "backup/messages.h"
#include "platform/platform.h"

/*
 * Strictly older only: a copy with the same stamp is up to date, because
 * a copy is given its source's stamp.
 */
static inline int
target_is_older(const file_entry *source, const file_entry *target)
{
	return target->stamp < source->stamp;
}

/*
 * A failed lookup is no error: whatever the reason (no such file, no such
 * directory), there is no up-to-date copy, so the file is chosen.
 */
static inline int
choose_copy(int lookup_status, const file_entry *source, const file_entry *target)
{
	return lookup_status != 0 || target_is_older(source, target);
}

/*
 * A read-only copy, or a directory of that name, is never replaced; that is
 * the destination refusing to be created.
 */
static inline enum message
placement_message(int placed)
{
	if (placed == PLACE_REFUSED)
		return MESSAGE_CREATE_ERROR;
	if (placed == PLACE_FAILED)
		return MESSAGE_OPEN_ERROR;
	if (placed == PLACE_UNWRITTEN)
		return MESSAGE_WRITE_ERROR;
	return MESSAGE_NONE;
}

#endif
