// How many entries a directory has, "." and ".." included: in /proc/self,
// the descriptors or threads a process has at a moment.
#ifndef KEEPWORK_TESTS_DIRECTORY_ENTRIES_H
#define KEEPWORK_TESTS_DIRECTORY_ENTRIES_H

#include <dirent.h>

// -1 when the directory cannot be read.
inline int
entries_of(const char *directory)
{
	int count = 0;
	DIR *d = opendir(directory);

	if (d == NULL)
		return -1;
	while (readdir(d) != NULL)
		count++;
	closedir(d);
	return count;
}

#endif
