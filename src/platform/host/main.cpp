/*
 * Start-up on Linux.
 */
#include <signal.h>
#include <stdlib.h>

#include "platform/host/host.h"

/*
 * A file size limit (RLIMIT_FSIZE) must show as a short write, reported
 * and survived like a full disk, not kill the run half-way.
 *
 * Without TZ, the C library looks at /etc/localtime again on every
 * mktime(), a stat() for each file copied.  Naming that same file in TZ
 * gives the same zone and lets it be read once.
 */
int
main(void)
{
	(void)signal(SIGXFSZ, SIG_IGN);
	if (getenv("TZ") == NULL)
		(void)setenv("TZ", ":/etc/localtime", 0);
	run_backup();
	return 0;
}
