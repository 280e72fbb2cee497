/*
 * Threads on Linux: teams of workers started (by their starter, or by
 * their first member), stopped and joined in one way, and the one job
 * that runs beside the scan.  Threads exist only here, in the platform;
 * the logic stays one straight pass on the main thread.
 */
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>

#include "platform/host/host.h"

static thread_team beside_team;
static void (*beside_job)(void);
static std::atomic<int> threads_running;	/* of every team */

/*
 * ThreadSanitizer keeps data of its own for each thread at the top of a
 * stack it is given (900 KiB here), and refuses to start a thread on a
 * stack without room for it.
 */
#if defined(__SANITIZE_THREAD__)
static const size_t SANITIZER_ROOM = (size_t)1 << 20;
#else
static const size_t SANITIZER_ROOM = 0;
#endif

static size_t
stack_size(void)
{
	return ((size_t)THREAD_STACK > (size_t)PTHREAD_STACK_MIN
	    ? (size_t)THREAD_STACK : (size_t)PTHREAD_STACK_MIN) + SANITIZER_ROOM;
}

static size_t
stack_stride(void)
{
	return stack_size() + (size_t)getpagesize();	/* and its guard */
}

/* What the process has mapped, as an address space limit counts it; 0 when unknown. */
static rlim_t
mapped_bytes(void)
{
	char text[64];
	ssize_t got;
	int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);

	if (fd < 0)
		return 0;
	got = read(fd, text, sizeof text - 1);
	(void)close(fd);
	if (got <= 0)
		return 0;
	text[got] = '\0';
	return (rlim_t)strtoull(text, NULL, 10) * (rlim_t)getpagesize();
}

/*
 * Under an address space limit (ulimit -v) the stacks of the threads that
 * start take at most a share of what is still free, so that the listing
 * and the copies have the rest: a run with fewer threads, or none, still
 * saves every file.  A share of the whole limit was not enough: the
 * program takes 3.5 MB of its own, and under a limit of 3.9 MB one stack
 * took what was left, and the first names found no room.  Where the
 * process cannot tell what it has mapped (no /proc), the share is of the
 * whole limit.
 */
static int
threads_allowed(void)
{
	struct rlimit limit;
	rlim_t mapped, space, stacks;

	if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
		return INT_MAX;
	mapped = mapped_bytes();
	space = mapped == 0 ? limit.rlim_cur
	    : limit.rlim_cur > mapped ? limit.rlim_cur - mapped : 0;
	stacks = space / STACKS_SHARE / (rlim_t)stack_stride();
	if (mapped != 0)
		stacks += (rlim_t)threads_running.load();	/* theirs are mapped already */
	return stacks < (rlim_t)INT_MAX ? (int)stacks : INT_MAX;
}

/* Linux 6.13: a guard page that leaves the mapping whole; older ones refuse it. */
#ifndef MADV_GUARD_INSTALL
#define MADV_GUARD_INSTALL 102
#endif

/*
 * The stacks of the members a starter adds are one mapping, each stack
 * above a guard page, made before the first of them starts and unmapped
 * at the join.  A stack of the C library's own is a mapping made at each
 * start, and its guard page a change to it; each change waits while a
 * page of the listing is being made present, and the first worker,
 * starting the others, was measured waiting 0.9 ms for one.  The guard is
 * put in place without a change where the kernel can (6.13 on).  10,000
 * files up to date, medians of 40 runs: the stats ended 2.95 -> 2.52 ms
 * into the run, and the run 3.30 -> 2.95.  A member with no stack there
 * gets one of the C library's.
 */
static void
map_stacks(thread_team *team, int count)
{
	void *stacks;

	team->stacks = NULL;
	team->stacks_from = team->running;
	team->stacks_mapped = 0;
	if (count < 1)
		return;
	stacks = mmap(NULL, (size_t)count * stack_stride(), PROT_READ | PROT_WRITE,
	    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
	if (stacks == MAP_FAILED)
		return;
	team->stacks = (char *)stacks;
	team->stacks_mapped = count;
}

static void
unmap_stacks(thread_team *team)
{
	if (team->stacks != NULL)
		(void)munmap(team->stacks, (size_t)team->stacks_mapped * stack_stride());
	team->stacks = NULL;
	team->stacks_mapped = 0;
}

/* Member `number`'s stack in the team's mapping, its guard put in place; or NULL. */
static char *
guarded_stack(thread_team *team, int number)
{
	int slot = number - team->stacks_from;
	char *guard;

	if (team->stacks == NULL || slot < 0 || slot >= team->stacks_mapped)
		return NULL;
	guard = team->stacks + (size_t)slot * stack_stride();
	if (madvise(guard, (size_t)getpagesize(), MADV_GUARD_INSTALL) != 0
	    && mprotect(guard, (size_t)getpagesize(), PROT_NONE) != 0)
		return NULL;
	return guard + getpagesize();
}

static int
prepare_attributes(pthread_attr_t *attributes, thread_team *team, int number)
{
	char *stack;

	if (pthread_attr_init(attributes) != 0)
		return 0;
	stack = guarded_stack(team, number);
	if (stack == NULL || pthread_attr_setstack(attributes, stack, stack_size()) != 0)
		(void)pthread_attr_setstacksize(attributes, stack_size());
	return 1;
}

/*
 * A new thread is started on a processor other than its starter's, and
 * then may run on any the starter may.  Left to itself, the scheduler
 * often puts it on the starter's processor, where it waits up to a time
 * slice and then takes one from the starter, while other processors idle:
 * measured here, 1 ms to 4 ms of the run lost at a start.  The starter of
 * most teams is the thread that reads the names, on which everything
 * waits.  Sets whether the threads are to start elsewhere.
 */
static void
choose_processors(thread_team *team)
{
	int here = sched_getcpu();

	team->elsewhere = 0;
	if (here < 0 || sched_getaffinity(0, sizeof team->allowed, &team->allowed) != 0
	    || CPU_COUNT(&team->allowed) < 2 || !CPU_ISSET(here, &team->allowed))
		return;
	team->away_from = team->allowed;
	CPU_CLR(here, &team->away_from);
	team->elsewhere = 1;
}

static void *run_member(void *argument);

/* Starts member `number` of the team; whether it started. */
static int
create_member(thread_team *team, int number, int elsewhere)
{
	pthread_attr_t attributes;
	int have_attributes = prepare_attributes(&attributes, team, number);
	team_member *member = &team->members[number];
	int created;

	if (!have_attributes || (elsewhere && pthread_attr_setaffinity_np(&attributes,
	    sizeof team->away_from, &team->away_from) != 0))
		elsewhere = 0;
	member->team = team;
	member->number = number;
	member->moves_back = elsewhere;
	created = pthread_create(&team->threads[number],
	    have_attributes ? &attributes : NULL, run_member, member) == 0;
	if (have_attributes)
		(void)pthread_attr_destroy(&attributes);
	return created;
}

/*
 * Adds members to the team until it has `wanted` (at most TEAM_LIMIT) or
 * no more can start.
 */
static void
add_members(thread_team *team, int wanted)
{
	int allowed = threads_allowed();
	int elsewhere = team->elsewhere;
	int room = allowed - threads_running.load();

	if (wanted > TEAM_LIMIT)
		wanted = TEAM_LIMIT;
	map_stacks(team, wanted - team->running < room ? wanted - team->running : room);
	while (team->running < wanted && threads_running.load() < allowed) {
		if (create_member(team, team->running, elsewhere)) {
			team->running++;
			threads_running++;
			continue;
		}
		if (!elsewhere)
			break;	/* fewer threads: the work is shared by fewer */
		elsewhere = 0;	/* the processors changed under the run, say: start anywhere */
	}
	if (team->running == team->stacks_from)
		unmap_stacks(team);	/* none started on them */
}

static void *
run_member(void *argument)
{
	team_member *member = (team_member *)argument;
	thread_team *team = member->team;

	if (member->moves_back)
		(void)sched_setaffinity(0, sizeof team->allowed, &team->allowed);
	if (member->number == 0 && team->left_to_start > 0)
		add_members(team, 1 + team->left_to_start);
	team->work(member->number);
	return NULL;
}

int
start_team(thread_team *team, void (*work)(int number), int wanted)
{
	team->work = work;
	team->running = 0;
	team->left_to_start = 0;
	team->through_first = 0;
	team->stacks = NULL;
	choose_processors(team);
	add_members(team, wanted);
	return team->running;
}

/*
 * Starting a thread takes its starter 30-40 us: the thread that reads the
 * names took 0.4 ms to start 11 workers after its first batch of names.
 * The first worker starts the rest instead, away from the reader too.
 */
int
start_team_through_first(thread_team *team, void (*work)(int number), int wanted)
{
	team->work = work;
	team->running = 0;
	team->left_to_start = wanted > 1 ? wanted - 1 : 0;
	team->through_first = 0;
	team->stacks = NULL;	/* member 0 maps those of the others */
	choose_processors(team);
	if (wanted < 1 || threads_running.load() >= threads_allowed())
		return 0;
	/* counted before it is created, since it goes on from there */
	team->running = 1;
	threads_running++;
	if (!create_member(team, 0, team->elsewhere)
	    && !(team->elsewhere && create_member(team, 0, 0))) {
		team->running = 0;
		threads_running--;
		return 0;
	}
	team->through_first = 1;
	return 1;
}

/* A first member that started the others is joined first: then they are known. */
void
join_team(thread_team *team)
{
	int i = 0;

	if (team->through_first) {
		(void)pthread_join(team->threads[0], NULL);
		i = 1;
	}
	for (; i < team->running; i++)
		(void)pthread_join(team->threads[i], NULL);
	unmap_stacks(team);
	team->through_first = 0;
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
