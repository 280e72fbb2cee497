/*
 * The process on Linux: the one allocation of the logic, and the end of
 * the run.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backup/messages.h"
#include "platform/host/host.h"

void
prepare_process(void)
{
	learn_user();
	learn_locale();
	set_budget();
	prepare_output();
}

unsigned char *
obtain_memory(int size)
{
	return (unsigned char *)malloc((size_t)size);
}

/*
 * KEEPWORK_STRICT=1 makes a run that reported any failure end with status
 * 1, for a service manager to see; by default the status is the logic's.
 */
static int
exit_status(int status)
{
	const char *strict = getenv("KEEPWORK_STRICT");

	if (run_failed && strict != NULL && strcmp(strict, "1") == 0)
		return 1;
	return status;
}

/*
 * The copies still waiting are put in place, and the hard disk is flushed
 * once more, for their names: every copy listed without a message must be
 * on the disk, not only in memory, when keepwork ends.  If the flush fails
 * the user has to know.
 */
void
terminate(int status)
{
	int error;

	if (directories.target >= 0)
		commit_pending();
	wait_beside();
	stop_workers();
	if (wrote_to_target && (error = flush_names()) != 0) {
		note_error(error);
		report_failure(MESSAGE_FLUSH_FAILED, NULL);
	}
	say_what_is_not_saved();
	settle_side_lines();
	flush_output();
	finish_closing();	/* the old copies' names are gone already */
	exit(exit_status(status));
}
