// A test's body run in a child process, where a resource limit it sets
// stays and the test process keeps its own.
#ifndef KEEPWORK_TESTS_CHILD_PROCESS_H
#define KEEPWORK_TESTS_CHILD_PROCESS_H

#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define UNDER_A_SANITIZER 1	// its shadow memory needs the address space
#else
#define UNDER_A_SANITIZER 0
#endif

// What the process has mapped, in bytes, as an address space limit counts it.
inline size_t
mapped_now(void)
{
	unsigned long pages = 0;
	FILE *statm = fopen("/proc/self/statm", "r");

	if (statm == NULL || fscanf(statm, "%lu", &pages) != 1)
		_exit(2);
	(void)fclose(statm);
	return (size_t)pages * (size_t)sysconf(_SC_PAGESIZE);
}

// Limits the address space to what is mapped now and `more` bytes; false
// where the limit cannot be set.
inline bool
limit_address_space(size_t more)
{
	rlim_t most = (rlim_t)(mapped_now() + more);
	struct rlimit limit = {most, most};

	return setrlimit(RLIMIT_AS, &limit) == 0;
}

// Whether an address space limit just set keeps the heap from growing by
// `bytes`, taken in pieces as a listing takes them.  Space that the C
// library reserved for the threads of earlier tests in the same process
// can grow a heap without a new mapping, and a test that needs the limit
// to hold then has nothing to show.
const int LIMIT_DOES_NOT_HOLD = 77;	// a child's status: skip the test

inline bool
limit_holds(size_t bytes)
{
	const size_t piece = (size_t)64 << 10;
	void *pieces[4096];
	size_t count = 0, i;

	while (count < sizeof pieces / sizeof pieces[0] && count * piece < bytes
	    && (pieces[count] = malloc(piece)) != NULL)
		count++;
	for (i = 0; i < count; i++)
		free(pieces[i]);
	return count * piece < bytes;
}

// The exit status of `body` run in a child process; -1 when the child did
// not exit.
inline int
status_in_child(int (*body)(void))
{
	pid_t child = fork();
	int status = 0;

	if (child < 0)
		return -1;
	if (child == 0)
		_exit(body());
	if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

#endif
