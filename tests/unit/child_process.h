// A test's body run in a child process, where a resource limit it sets
// stays and the test process keeps its own.
#ifndef KEEPWORK_TESTS_CHILD_PROCESS_H
#define KEEPWORK_TESTS_CHILD_PROCESS_H

#include <sys/wait.h>
#include <unistd.h>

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
