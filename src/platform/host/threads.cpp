/*
 * Threads on Linux: teams of workers started, stopped and joined in one
 * way, and the one job that runs beside the scan.  Threads exist only
 * here, in the platform; the logic stays one straight pass on the main
 * thread.
 */
#include <limits.h>
#include <pthread.h>
#include <sched.h>

#include "platform/host/host.h"

enum {
	/*
	 * The workers make stats and copy through buffers of the heap; a
	 * small stack leaves the address space to a run under ulimit -v.
	 */
	THREAD_STACK = 512 * 1024
};

static thread_team beside_team;
static void (*beside_job)(void);

static void *
run_member(void *argument)
{
	team_member *member = (team_member *)argument;

	member->team->work(member->number);
	return NULL;
}

int
start_team(thread_team *team, void (*work)(int number), int wanted)
{
	pthread_attr_t attributes;
	int have_attributes;

	team->work = work;
	team->running = 0;
	if (wanted > TEAM_LIMIT)
		wanted = TEAM_LIMIT;
	have_attributes = pthread_attr_init(&attributes) == 0;
	if (have_attributes)
		(void)pthread_attr_setstacksize(&attributes,
		    (size_t)THREAD_STACK > (size_t)PTHREAD_STACK_MIN
		    ? (size_t)THREAD_STACK : (size_t)PTHREAD_STACK_MIN);
	while (team->running < wanted) {
		team_member *member = &team->members[team->running];

		member->team = team;
		member->number = team->running;
		if (pthread_create(&team->threads[team->running],
		    have_attributes ? &attributes : NULL, run_member, member) != 0)
			break;	/* fewer threads: the work is shared by fewer */
		team->running++;
	}
	if (have_attributes)
		(void)pthread_attr_destroy(&attributes);
	return team->running;
}

void
join_team(thread_team *team)
{
	int i;

	for (i = 0; i < team->running; i++)
		(void)pthread_join(team->threads[i], NULL);
	team->running = 0;
}

int
processor_count(void)
{
	cpu_set_t cpus;
	int count;

	if (sched_getaffinity(0, sizeof cpus, &cpus) != 0)
		return 1;
	count = CPU_COUNT(&cpus);
	return count < 1 ? 1 : count;
}

static void
run_beside_job(int number)
{
	(void)number;
	beside_job();
}

void
run_beside(void (*job)(void))
{
	wait_beside();
	beside_job = job;
	if (start_team(&beside_team, run_beside_job, 1) == 0)
		job();
}

void
wait_beside(void)
{
	join_team(&beside_team);
}
