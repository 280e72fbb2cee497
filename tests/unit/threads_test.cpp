// The threads of a team start away from their starter's processor and then
// may run wherever the starter may; where they cannot be started away,
// they start all the same.  A team may be started by its first member.
// Under an address space limit they start only as far as their stacks
// leave most of it to the rest.  The stacks of a team are mapped together,
// each above a guard page, and unmapped when it is joined.
#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "child_process.h"
#include "platform/host/host.h"

namespace {

struct member_seen {
	int cpu;		// where its work began
	cpu_set_t allowed;	// where it may run, once working
};

member_seen seen[TEAM_LIMIT];
std::atomic<int> members_ran;
const size_t STACK_SPACE = (size_t)THREAD_STACK + 4096;	// and its guard page

void
record(int number)
{
	seen[number].cpu = sched_getcpu();
	(void)sched_getaffinity(0, sizeof seen[number].allowed, &seen[number].allowed);
	members_ran++;
}

// The first two processors of `allowed`, or false when it has fewer.
bool
first_two(const cpu_set_t &allowed, int *first, int *second)
{
	int found = 0;

	for (int cpu = 0; cpu < CPU_SETSIZE && found < 2; cpu++)
		if (CPU_ISSET(cpu, &allowed))
			*(found++ == 0 ? first : second) = cpu;
	return found == 2;
}

cpu_set_t
set_of(int first, int second)
{
	cpu_set_t set;

	CPU_ZERO(&set);
	CPU_SET(first, &set);
	CPU_SET(second, &set);
	return set;
}

// The test's thread on two processors, the second kept busier than the
// first, so that the scheduler would rather start a thread on the
// starter's.
TEST(Threads, StartAwayFromTheirStarterThenRunWhereverItMay)
{
	cpu_set_t original;
	int first = -1, second = -1;

	ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
	if (!first_two(original, &first, &second))
		GTEST_SKIP() << "one processor";
	cpu_set_t both = set_of(first, second);
	ASSERT_EQ(sched_setaffinity(0, sizeof both, &both), 0);
	std::atomic<bool> busy{true};
	auto spin = [&] {
		cpu_set_t only;
		CPU_ZERO(&only);
		CPU_SET(second, &only);
		(void)sched_setaffinity(0, sizeof only, &only);
		while (busy)
			;
	};
	std::thread spinners[2] = {std::thread(spin), std::thread(spin)};
	int compared = 0;
	for (int round = 0; round < 40; round++) {
		thread_team team;
		int here = sched_getcpu();
		int started = start_team(&team, record, 1);
		int still_here = sched_getcpu() == here;
		join_team(&team);
		if (started != 1) {
			ADD_FAILURE() << "no thread started, round " << round;
			break;	// the spinners are still to be stopped
		}
		EXPECT_TRUE(CPU_EQUAL(&seen[0].allowed, &both)) << "round " << round;
		if (!still_here)
			continue;	// no telling which processor the starter left
		compared++;
		EXPECT_NE(seen[0].cpu, here) << "round " << round;
	}
	busy = false;
	for (std::thread &spinner : spinners)
		spinner.join();
	(void)sched_setaffinity(0, sizeof original, &original);
	EXPECT_GT(compared, 0);
}

// A team started through its first member: the first starts the others,
// every member works once, and the join returns only once all are done.
std::atomic<int> numbers_seen[TEAM_LIMIT];

void
record_slowly(int number)
{
	std::this_thread::sleep_for(std::chrono::milliseconds(number == 0 ? 1 : 30));
	record(number);
	numbers_seen[number]++;
}

TEST(Threads, AFirstMemberStartsTheOthersAndAllAreJoined)
{
	cpu_set_t allowed;
	const int wanted[] = {1, 2, TEAM_LIMIT};

	ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
	for (int count : wanted) {
		thread_team team;
		for (std::atomic<int> &n : numbers_seen)
			n = 0;
		members_ran = 0;
		ASSERT_EQ(start_team_through_first(&team, record_slowly, count), 1);
		join_team(&team);
		EXPECT_EQ(members_ran.load(), count) << count << " wanted";
		for (int i = 0; i < TEAM_LIMIT; i++) {
			EXPECT_EQ(numbers_seen[i].load(), i < count ? 1 : 0) << "member " << i;
			if (i < count) {
				EXPECT_TRUE(CPU_EQUAL(&seen[i].allowed, &allowed)) << "member " << i;
			}
		}
		EXPECT_EQ(team.running, 0);
	}
}

// Team after team, started either way: each join unmaps the stacks of its
// team, so the address space does not grow with the teams started.  In a
// child, since the C library keeps memory of its own for new threads.
int
start_and_join_teams(void)
{
	size_t before = 0;

	for (int round = 0; round < 12; round++) {
		if (round == 2)
			before = mapped_now();	// the C library's own is made by now
		thread_team team;
		members_ran = 0;
		int started = round % 2 ? start_team(&team, record, TEAM_LIMIT)
		    : start_team_through_first(&team, record, TEAM_LIMIT);
		join_team(&team);
		if (started < 1 || members_ran != TEAM_LIMIT)
			return 1;
	}
	return mapped_now() < before + STACK_SPACE ? 0 : 2;
}

TEST(Threads, EachJoinGivesBackItsTeamsStacks)
{
	EXPECT_EQ(status_in_child(start_and_join_teams), 0);
}

#if defined(__x86_64__)
// From here on, the system calls `first` and `second` (the same one, for
// one) fail with `error`; false where the filter cannot be installed.
bool
refuse_calls(int first, int second, int error)
{
	struct sock_filter refuse[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)first, 1, 0),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)second, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (unsigned)error),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	struct sock_fprog program = {sizeof refuse / sizeof refuse[0], refuse};

	return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
	    && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Every sched_setaffinity() fails, as where the processors a run may use
// change under it: the threads cannot be put elsewhere, and start anyway.
int
start_where_no_affinity_is_set(void)
{
	thread_team team;

	if (!refuse_calls(__NR_sched_setaffinity, __NR_sched_setaffinity, EINVAL))
		return 10;
	members_ran = 0;
	int started = start_team(&team, record, 3);
	join_team(&team);
	return started == 3 && members_ran == 3 ? 0 : 1;
}

TEST(Threads, StartWhereTheyCannotBeStartedAway)
{
	if (processor_count() < 2)
		GTEST_SKIP() << "one processor: nothing is started away";
	EXPECT_EQ(status_in_child(start_where_no_affinity_is_set), 0);
}

// No thread can be created at all (clone refused, as at a process limit):
// neither way of starting a team reports a member, and each joins none.
int
start_where_no_thread_can_be_created(void)
{
	thread_team team;

	if (!refuse_calls(__NR_clone3, __NR_clone, EAGAIN))
		return 10;
	members_ran = 0;
	if (start_team(&team, record, 3) != 0)
		return 1;
	join_team(&team);
	size_t before = mapped_now();	// a sanitizer's own thread memory is made by now
	if (start_team(&team, record, 3) != 0)
		return 1;
	if (mapped_now() > before)
		return 4;	/* the stacks mapped for threads never created */
	join_team(&team);
	if (start_team_through_first(&team, record, 3) != 0)
		return 2;
	join_team(&team);
	return members_ran == 0 && team.running == 0 ? 0 : 3;
}

TEST(Threads, NoneStartWhereNoThreadCanBeCreated)
{
	EXPECT_EQ(status_in_child(start_where_no_thread_can_be_created), 0);
}
#endif

// Just below each stack is its guard: a thread that runs off the end of
// its stack faults there, not in the stack below it.  The member whose
// stack lies highest reads the byte below it, with the stack of another
// member right under that guard.
const int GUARDED = 3;
std::atomic<char *> stack_bottom[GUARDED];
std::atomic<int> bottoms_known;
std::atomic<char *> probed;

void
fault_at_the_guard(int signal, siginfo_t *info, void *context)
{
	char *guard_end = probed.load();

	(void)signal;
	(void)context;
	_exit((char *)info->si_addr < guard_end
	    && (char *)info->si_addr >= guard_end - getpagesize() ? 0 : 3);
}

void
probe_below_the_stack(int number)
{
	pthread_attr_t attributes;
	void *bottom;
	size_t size;
	int highest = 0;

	if (pthread_getattr_np(pthread_self(), &attributes) != 0
	    || pthread_attr_getstack(&attributes, &bottom, &size) != 0)
		_exit(5);
	(void)pthread_attr_destroy(&attributes);
	stack_bottom[number] = (char *)bottom;
	bottoms_known++;
	while (bottoms_known < GUARDED)
		sched_yield();
	for (int i = 1; i < GUARDED; i++)
		if (stack_bottom[i] > stack_bottom[highest])
			highest = i;
	if (number != highest)
		return;
	probed = stack_bottom[number].load();
	(void)*(volatile char *)(probed.load() - 1);
	_exit(1);	/* it read the stack below: no guard */
}

// The fault is taken on the thread's own stack, whose top it is far from.
int
run_off_the_end_of_a_stack(void)
{
	struct sigaction on_fault = {};
	thread_team team;

	on_fault.sa_sigaction = fault_at_the_guard;
	on_fault.sa_flags = SA_SIGINFO;
	if (sigaction(SIGSEGV, &on_fault, NULL) != 0)
		return 10;
	bottoms_known = 0;
	if (start_team(&team, probe_below_the_stack, GUARDED) != GUARDED)
		return 11;
	join_team(&team);
	return 12;
}

TEST(Threads, AThreadThatRunsOffItsStackFaultsAtItsGuard)
{
	if (UNDER_A_SANITIZER)
		GTEST_SKIP() << "a sanitizer handles the fault itself";
	EXPECT_EQ(status_in_child(run_off_the_end_of_a_stack), 0);
}

// Under an address space limit, the stacks of all teams together take at
// most their share of it: 16 MB more than the test process has leaves room
// for the stacks of two whole teams, which that share does not.
std::atomic<bool> members_wait;

void
wait_to_be_counted(int number)
{
	(void)number;
	while (members_wait)
		sched_yield();
}

const size_t MORE_SPACE = (size_t)16 << 20;

// Each team's stacks take at most a share of what was free when it
// started, however much the process had mapped before; a second team
// gets a share of what the first left.
int
start_two_teams_in_a_limited_address_space(void)
{
	size_t limit = mapped_now() + MORE_SPACE;
	struct rlimit space = {limit, limit};
	thread_team first, second;

	if (setrlimit(RLIMIT_AS, &space) != 0)
		return 10;
	members_wait = true;
	size_t free_at_first = limit - mapped_now();
	int first_started = start_team(&first, wait_to_be_counted, TEAM_LIMIT);
	size_t free_at_second = limit - mapped_now();
	int second_started = start_team(&second, wait_to_be_counted, TEAM_LIMIT);
	members_wait = false;
	join_team(&first);
	join_team(&second);
	if (first_started < 1 || second_started < 1
	    || first_started * STACK_SPACE > free_at_first / STACKS_SHARE
	    || second_started * STACK_SPACE > free_at_second / STACKS_SHARE)
		return 1;
	members_wait = true;		// and the stacks are given back at the joins
	int again = start_team(&first, wait_to_be_counted, TEAM_LIMIT);
	members_wait = false;
	join_team(&first);
	return again == first_started ? 0 : 2;
}

TEST(Threads, StacksTakeOnlyAShareOfALimitedAddressSpace)
{
	if (UNDER_A_SANITIZER)
		GTEST_SKIP() << "a sanitizer maps memory of its own for each thread";
	if (MORE_SPACE / STACKS_SHARE / STACK_SPACE >= TEAM_LIMIT)
		GTEST_SKIP() << "the stacks' share of the address space holds a whole team";
	EXPECT_EQ(status_in_child(start_two_teams_in_a_limited_address_space), 0);
}

}  // namespace
