/*
 * Start-up on Linux.
 */
#include <signal.h>

#include "platform/host/host.h"

/*
 * A file size limit (RLIMIT_FSIZE) must show as a short write, reported
 * and survived like a full disk, not kill the run half-way.
 */
int
main(void)
{
	(void)signal(SIGXFSZ, SIG_IGN);
	run_backup();
	return 0;
}
