/*
 * The process on Linux: the one allocation of the logic, and the end of
 * the run.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backup/messages.h"
#include "platform/host/host.h"

void
prepare_process(void)
{
	learn_user();
	set_budget();
	prepare_output();
}

unsigned char *
obtain_memory(int size)
{
	return (unsigned char *)malloc((size_t)size);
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
	if (directories.target >= 0)
		commit_pending();
	wait_beside();
	stop_workers();
	if (wrote_to_target && syncfs(directories.target) != 0)
		print_message(MESSAGE_FLUSH_FAILED);
	flush_output();
	finish_closing();	/* the old copies' names are gone already */
	exit(status);
}
