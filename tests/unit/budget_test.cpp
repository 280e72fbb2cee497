// The open-file budget, shared out from RLIMIT_NOFILE before any thread
// starts.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/resource.h>

#include "platform/host/host.h"
#include "child_process.h"
#include "directory_entries.h"

namespace {

rlim_t limit_given;	// for the child: the limit it runs under, or 0 for none

// How many descriptors the kernel's table of the process has room for.
long
descriptor_table_size(void)
{
	char line[256];
	long size = -1;
	FILE *status = fopen("/proc/self/status", "r");

	if (status == NULL)
		return -1;
	while (fgets(line, sizeof line, status) != NULL)
		if (sscanf(line, "FDSize: %ld", &size) == 1)
			break;
	(void)fclose(status);
	return size;
}

// 0 when the budget fits the limit and the table holds it all, without a
// descriptor left open; else which of them failed.
int
budget_under_limit(void)
{
	struct rlimit limit = {limit_given, limit_given};
	long held;
	int before;

	if (limit_given != 0 && setrlimit(RLIMIT_NOFILE, &limit) != 0)
		return 2;
	before = entries_of("/proc/self/fd");
	set_budget();
	if (before < 0 || entries_of("/proc/self/fd") != before)
		return 3;
	held = SPARE_DESCRIPTORS + (long)GROUPS * budget.group_files
	    + 2L * budget.prepared_ahead + budget.close_queue;
	if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || (rlim_t)held > limit.rlim_cur)
		return 4;
	if (descriptor_table_size() < held)
		return 5;
	return 0;
}

// Whatever the limit, the run's descriptors all fit into the kernel's
// table from the start: a table grown while the workers share it makes
// an open wait for them all.  The probe that grows it is closed again.
TEST(Budget, TheDescriptorTableHoldsTheBudgetFromTheStart)
{
	static const rlim_t limits[] = {0, 100, 300, 2000};

	for (rlim_t limit : limits) {
		SCOPED_TRACE(limit);
		limit_given = limit;
		EXPECT_EQ(status_in_child(budget_under_limit), 0);
	}
}

}  // namespace
