/*
 * Start-up on Linux.
 */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/host/host.h"

/* The texts of the command line, and what a wrong one ends with. */
static const char usage_line[] = "usage: keepwork [--help | --version]\n";
static const char help_text[] =
    "Run in a directory of the RAM disk (drive D:), keepwork saves it to the\n"
    "directory of the same path on the hard disk (drive C:): each file with\n"
    "no copy there, or an older one, is copied and given its date and time.\n"
    "It lists what it copied.  KEEPWORK_DRIVE_D and KEEPWORK_DRIVE_C set the\n"
    "drives' roots.\n"
    "\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "See keepwork(1).\n";
static const char version_text[] = "keepwork " KEEPWORK_VERSION "\n";
static const char write_error[] = "keepwork: write error: %s\n";
enum { USAGE_STATUS = 2 };

/*
 * Prints a text asked for on the command line.  A text that did not reach
 * standard output (a full disk, a closed pipe) is a failure, as for any
 * tool: a script must not take a cut help or version for the whole.
 */
static int
print_text(const char *first, const char *second)
{
	if (fputs(first, stdout) < 0 || fputs(second, stdout) < 0
	    || fflush(stdout) != 0) {
		(void)fprintf(stderr, write_error, strerror(errno));
		return 1;
	}
	return 0;
}

/*
 * keepwork saves when it is run with no argument.  --help and --version
 * print and end; anything else ends with the usage line and saves nothing,
 * so that `keepwork ~/thesis` does not look like a save of ~/thesis.
 */
static int
read_arguments(int argc, char **argv)
{
	if (argc == 2 && strcmp(argv[1], "--help") == 0)
		return print_text(usage_line, help_text);
	if (argc == 2 && strcmp(argv[1], "--version") == 0)
		return print_text(version_text, "");
	(void)fputs(usage_line, stderr);
	return USAGE_STATUS;
}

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
main(int argc, char **argv)
{
	if (argc > 1)
		return read_arguments(argc, argv);
	(void)signal(SIGXFSZ, SIG_IGN);
	(void)signal(SIGPIPE, SIG_IGN);
	if (getenv("TZ") == NULL)
		(void)setenv("TZ", ":/etc/localtime", 0);
	prepare_process();
	run_backup();
	return 0;
}
