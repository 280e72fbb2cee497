/*
 * Why a file was not saved.  The logic prints its fixed message; the
 * Linux platform adds, on standard error, the file and the system's own
 * reason, so that a full disk and a missing directory no longer read the
 * same.  Each failing step of the copy in progress notes its cause here,
 * on the main thread; a copy finished later carries its own.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "backup/backup.h"
#include "platform/host/host.h"

int run_failed;

/* Each thread its own: a worker that fails only prepares, and says nothing. */
static thread_local failure_cause noted = {0, MESSAGE_NONE};
static char display_directory[PATH_LIMIT];	/* the logic's target_dir */

void
note_error(int error)
{
	noted.error = error;
	noted.reason = MESSAGE_NONE;
}

void
note_reason(int reason)
{
	noted.error = 0;
	noted.reason = reason;
}

/* The cause noted last, which is then forgotten. */
failure_cause
take_cause(void)
{
	failure_cause cause = noted;

	noted.error = 0;
	noted.reason = MESSAGE_NONE;
	return cause;
}

void
set_display_directory(const char *target_dir)
{
	(void)snprintf(display_directory, sizeof display_directory, "%s", target_dir);
}

/*
 * "keepwork: C:\WORK\A.TXT: No space left on device", the path as the
 * listing names it, by the listing's own rule for the backslash.  A
 * failure without a cause of its own is the one the logic finds without
 * asking the platform: a path too long to build.
 */
void
compose_cause_line(char *line, size_t size, const char *name, failure_cause cause)
{
	const char *reason;

	if (cause.error != 0)
		reason = strerror(cause.error);
	else if (cause.reason != MESSAGE_NONE)
		reason = message_texts[cause.reason];
	else
		reason = message_texts[MESSAGE_CAUSE_PATH_TOO_LONG];
	if (name == NULL)
		(void)snprintf(line, size, "keepwork: %s\n", reason);
	else
		(void)snprintf(line, size, "keepwork: %s%s%s: %s\n", display_directory,
		    is_below_root(display_directory) ? "\\" : "", name, reason);
}
