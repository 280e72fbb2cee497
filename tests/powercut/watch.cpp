/*
 * The power-cut guest's watcher: it tells the host, on standard output,
 * when the save reaches the moment a cut is aimed at, so that the cut
 * falls where the names change rather than anywhere in a run.
 *
 *	watch DIRECTORY KIND COUNT
 *
 * counts the changes of one kind in DIRECTORY, as inotify reports them,
 * and prints "KW-MARK KIND COUNT NAME" at the COUNT-th, then exits:
 *	name	a name appears (a new copy is linked, a replaced one exchanged in)
 *	hidden	a hidden ".keepwork-" name appears (a replacement is under way)
 *	gone	a hidden name is removed (a replacement or a leftover is done)
 * Once the watch is set it prints "KW-WATCHING" and goes on in the
 * background, so that a shell that runs it and then the save misses no
 * change.
 */
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

static const char hidden_prefix[] = ".keepwork-";

enum { EVENTS_READ = 64 };	/* at most, with the longest names, per read */

static int
is_hidden(const char *name)
{
	return strncmp(name, hidden_prefix, sizeof hidden_prefix - 1) == 0;
}

/* Whether the event is one of the kind counted. */
static int
counts(const char *kind, const struct inotify_event *event)
{
	if (event->len == 0)
		return 0;
	if (strcmp(kind, "name") == 0)
		return (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0
		    && !is_hidden(event->name);
	if (strcmp(kind, "hidden") == 0)
		return (event->mask & IN_CREATE) != 0 && is_hidden(event->name);
	return (event->mask & IN_DELETE) != 0 && is_hidden(event->name);
}

/* Reads events until the count-th of the kind; 0 then, 1 if reading fails. */
static int
watch(int fd, const char *kind, long count)
{
	/* Aligned as the kernel writes the records. */
	alignas(struct inotify_event)
	    char buffer[EVENTS_READ * (sizeof(struct inotify_event) + NAME_MAX + 1)];
	const struct inotify_event *event;
	long seen = 0;
	ssize_t got;
	char *at;

	for (;;) {
		got = read(fd, buffer, sizeof buffer);
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0) {
			perror("watch: read");
			return 1;
		}
		for (at = buffer; at < buffer + got;
		    at += sizeof *event + event->len) {
			event = (const struct inotify_event *)at;
			if (event->mask & IN_Q_OVERFLOW)
				printf("KW-FAIL watch overflow\n");
			if (counts(kind, event) && ++seen == count) {
				printf("KW-MARK %s %ld %s\n", kind, seen, event->name);
				return fflush(stdout) == 0 ? 0 : 1;
			}
		}
	}
}

int
main(int argc, char **argv)
{
	int fd;
	long count;

	if (argc != 4 || (strcmp(argv[2], "name") != 0
	    && strcmp(argv[2], "hidden") != 0 && strcmp(argv[2], "gone") != 0)
	    || (count = strtol(argv[3], NULL, 10)) < 1) {
		fprintf(stderr, "usage: watch DIRECTORY name|hidden|gone COUNT\n");
		return 2;
	}
	fd = inotify_init1(IN_CLOEXEC);
	if (fd < 0 || inotify_add_watch(fd, argv[1],
	    IN_CREATE | IN_MOVED_TO | IN_DELETE) < 0) {
		perror("watch: inotify");
		return 1;
	}
	printf("KW-WATCHING\n");
	if (fflush(stdout) != 0)
		return 1;
	switch (fork()) {
	case -1:
		perror("watch: fork");
		return 1;
	case 0:
		return watch(fd, argv[2], count);
	default:
		return 0;
	}
}
