/*
 * Threads on Linux: teams of workers started, stopped and joined in one
 * way, and the one job that runs beside the scan.  Threads exist only
 * here, in the platform; the logic stays one straight pass on the main
 * thread.
 */
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>

#include "platform/host/host.h"

static thread_team beside_team;
static void (*beside_job)(void);
static std::atomic<int> threads_running;	/* of every team */

/*
 * Under an address space limit (ulimit -v) the threads' stacks take at
 * most a share of it, so that the listing and the copies have the rest:
 * a run with fewer threads, or none, still saves every file.
 */
static int
threads_allowed(void)
{
	struct rlimit limit;
	rlim_t stacks;

	if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
		return INT_MAX;
	stacks = limit.rlim_cur / STACKS_SHARE
	    / ((rlim_t)THREAD_STACK + (rlim_t)getpagesize());	/* and its guard */
	return stacks < (rlim_t)INT_MAX ? (int)stacks : INT_MAX;
}

static void *
run_member(void *argument)
{
	team_member *member = (team_member *)argument;

	if (member->moves_back)
		(void)sched_setaffinity(0, sizeof member->team->allowed, &member->team->allowed);
	member->team->work(member->number);
	return NULL;
}

static int
prepare_attributes(pthread_attr_t *attributes)
{
	if (pthread_attr_init(attributes) != 0)
		return 0;
	(void)pthread_attr_setstacksize(attributes,
	    (size_t)THREAD_STACK > (size_t)PTHREAD_STACK_MIN
	    ? (size_t)THREAD_STACK : (size_t)PTHREAD_STACK_MIN);
	return 1;
}

/*
 * A new thread is started on a processor other than its starter's, and
 * then may run on any the starter may.  Left to itself, the scheduler
 * often puts it on the starter's processor, where it waits up to a time
 * slice and then takes one from the starter, while other processors idle:
 * measured here, 1 ms to 4 ms of the run lost at a start.  The starter of
 * most teams is the thread that reads the names, on which everything
 * waits.  Returns whether the threads are to start elsewhere.
 */
static int
start_elsewhere(pthread_attr_t *attributes, cpu_set_t *allowed)
{
	cpu_set_t elsewhere;
	int here = sched_getcpu();

	if (here < 0 || sched_getaffinity(0, sizeof *allowed, allowed) != 0
	    || CPU_COUNT(allowed) < 2 || !CPU_ISSET(here, allowed))
		return 0;
	elsewhere = *allowed;
	CPU_CLR(here, &elsewhere);
	return pthread_attr_setaffinity_np(attributes, sizeof elsewhere, &elsewhere) == 0;
}

int
start_team(thread_team *team, void (*work)(int number), int wanted)
{
	pthread_attr_t attributes;
	int have_attributes = prepare_attributes(&attributes);
	int elsewhere = have_attributes && start_elsewhere(&attributes, &team->allowed);
	int allowed = threads_allowed();
	team_member *member;

	team->work = work;
	team->running = 0;
	if (wanted > TEAM_LIMIT)
		wanted = TEAM_LIMIT;
	while (team->running < wanted && threads_running.load() < allowed) {
		member = &team->members[team->running];
		member->team = team;
		member->number = team->running;
		member->moves_back = elsewhere;
		if (pthread_create(&team->threads[team->running],
		    have_attributes ? &attributes : NULL, run_member, member) == 0) {
			team->running++;
			threads_running++;
			continue;
		}
		if (!elsewhere)
			break;	/* fewer threads: the work is shared by fewer */
		/* the processors changed under the run, say: start anywhere */
		elsewhere = 0;
		(void)pthread_attr_destroy(&attributes);
		have_attributes = prepare_attributes(&attributes);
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
	threads_running -= team->running;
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
