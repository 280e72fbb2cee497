/*
 * Start-up on Linux.
 */
#include <signal.h>
#include <stdlib.h>

#include "platform/host/host.h"

/*
 * A file size limit (RLIMIT_FSIZE) must show as a short write, reported
 * and survived like a full disk, and a reader of the listing that goes
 * away (keepwork | head) as output that is dropped: neither may kill the
 * run half-way.
 *
 * Without TZ, the C library looks at /etc/localtime again on every
 * mktime(), a stat() for each file copied.  Naming that same file in TZ
 * gives the same zone and lets it be read once.
 */
int
main(void)
{
	(void)signal(SIGXFSZ, SIG_IGN);
	(void)signal(SIGPIPE, SIG_IGN);
	if (getenv("TZ") == NULL)
		(void)setenv("TZ", ":/etc/localtime", 0);
	prepare_process();
	run_backup();
	return 0;
}
