// A platform in memory whose faults a test can script: D:\WORK and C:\WORK
// as maps of files, output into a string.
#ifndef KEEPWORK_SCRIPTED_PLATFORM_H
#define KEEPWORK_SCRIPTED_PLATFORM_H

#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

struct scripted_file {
	std::string content;
	uint16_t date = 0;
	uint16_t time = 0;
	bool read_only = false;
};

struct scripted_world {
	std::string directory = "WORK";	// the current one, below the root
	std::map<std::string, scripted_file> source;	// D:\WORK, by name
	std::map<std::string, scripted_file> target;	// by full DOS path
	std::string output;
	int exit_status = -1;
	int open_handles = 0;
	int files_created = 0;
	int failing_read = 0;		// the n-th read fails (1 = the first); 0: none
	bool failing_memory = false;
	bool failing_close_of_copy = false;
	bool failing_stamp = false;
	int failing_placement = PLACE_DONE;	// what place_copy answers instead
	int failing_enumeration = 0;	// what find_first("*.*") answers instead
	bool target_leads_back = false;
	// Deferred placement: place_copy answers PLACE_PENDING and finishes the
	// copies once more than finish_after wait (0: only at the end).
	bool deferring = false;
	int finish_after = 0;
	std::vector<std::string> explained;	// the entries explain_failure was given
};

extern scripted_world world;

// Runs the whole program against `world`, which it resets first except for
// what the caller put in it.
void run_scripted(void);

#endif
