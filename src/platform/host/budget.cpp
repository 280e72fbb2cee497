/*
 * The open-file budget of the run (host.h says how it is shared): set
 * once, from RLIMIT_NOFILE, before any thread starts.
 */
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/host/host.h"

descriptor_budget budget = {1, 0, 0};

/* The soft limit raised as far as wanted, where the hard limit allows. */
static rlim_t
descriptors_allowed(rlim_t wanted)
{
	struct rlimit limit;

	if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
		return 0;
	if (limit.rlim_cur < wanted && limit.rlim_cur < limit.rlim_max) {
		limit.rlim_cur = limit.rlim_max < wanted ? limit.rlim_max : wanted;
		(void)setrlimit(RLIMIT_NOFILE, &limit);	/* else a smaller budget */
		(void)getrlimit(RLIMIT_NOFILE, &limit);
	}
	return limit.rlim_cur;
}

/*
 * The kernel's table of the process's descriptors starts small and doubles
 * as descriptors with higher numbers are opened; once threads share it,
 * each growth waits for an RCU grace period, which took 19 ms here while
 * copies waited for the open.  Grown once to the budget's size before any
 * thread starts, it never grows again.  A table that stays small only
 * costs that time, so a failure is no error.
 */
static void
grow_descriptor_table(rlim_t count)
{
	int probe, highest;

	if (count < 1 || count > INT_MAX)
		return;
	probe = open("/", O_PATH | O_CLOEXEC);
	if (probe < 0)
		return;
	highest = fcntl(probe, F_DUPFD_CLOEXEC, (int)(count - 1));
	if (highest >= 0)
		(void)close(highest);
	(void)close(probe);
}

/*
 * What is left after the run's own descriptors goes half to the groups,
 * a quarter to the copies made ready and a quarter to the closers, each
 * up to its most; a group holds at least one copy.
 */
void
set_budget(void)
{
	rlim_t wanted = SPARE_DESCRIPTORS + GROUPS * MOST_GROUP_FILES
	    + 2 * MOST_PREPARED_AHEAD + MOST_CLOSE_QUEUE;
	rlim_t allowed = descriptors_allowed(wanted);
	long left = allowed > SPARE_DESCRIPTORS ? (long)(allowed - SPARE_DESCRIPTORS) : 0;
	long share;

	grow_descriptor_table(allowed < wanted ? allowed : wanted);
	if (allowed >= wanted) {
		budget.group_files = MOST_GROUP_FILES;
		budget.prepared_ahead = MOST_PREPARED_AHEAD;
		budget.close_queue = MOST_CLOSE_QUEUE;
		return;
	}
	share = left / 2 / GROUPS;
	budget.group_files = share < 1 ? 1 : (int)share;
	share = left / 4 / 2;
	budget.prepared_ahead = share > MOST_PREPARED_AHEAD ? MOST_PREPARED_AHEAD : (int)share;
	share = left / 4;
	budget.close_queue = share > MOST_CLOSE_QUEUE ? MOST_CLOSE_QUEUE : (int)share;
}
