// Faults that no real file system shows on demand, injected through the
// scripted platform: the previous copy must survive each of them.
#include <gtest/gtest.h>

#include "scripted_platform.h"

namespace {

const uint16_t new_date = (46 << 9) | (12 << 5) | 22;	// 2026-12-22
const uint16_t new_time = (10 << 11) | (20 << 5) | 15;	// 10:20:30
const uint16_t old_date = (46 << 9) | (11 << 5) | 1;	// 2026-11-01

const char listing_line[] =
    "C:\\WORK\\A.TXT                    40000  26-12-22  10:20:30\n"
    "  total       1 files  40000 bytes\n";

void
set_up_world(bool with_previous_copy)
{
	scripted_file source, previous;

	world = scripted_world();
	source.content = std::string(40000, 'n');
	source.date = new_date;
	source.time = new_time;
	world.source["A.TXT"] = source;
	if (with_previous_copy) {
		previous.content = "the previous copy";
		previous.date = old_date;
		world.target["C:\\WORK\\A.TXT"] = previous;
	}
}

struct fault_case {
	const char *what;
	int failing_read;
	bool failing_close;
	bool failing_stamp;
	int failing_placement;
	const char *message;	// "" when the copy must succeed
};

const fault_case fault_cases[] = {
	{"no fault", 0, false, false, PLACE_DONE, ""},
	{"the first read fails", 1, false, false, PLACE_DONE,
	    " ram disk read error, aborting copy of :\n "},
	{"a later read fails", 2, false, false, PLACE_DONE,
	    " ram disk read error, aborting copy of :\n "},
	{"closing the copy reports a late write error", 0, true, false,
	    PLACE_DONE, " hard disk write error, aborting copy of :\n "},
	{"the stamp cannot be set", 0, false, true, PLACE_DONE,
	    " hard disk write error, aborting copy of :\n "},
	{"the destination turned read-only during the copy", 0, false, false,
	    PLACE_REFUSED, " hard disk create error for file :\n "},
	{"the finished copy cannot be put in place", 0, false, false,
	    PLACE_FAILED, " hard disk open error for file :\n "},
};

TEST(Faults, PreviousCopySurvivesEveryFailure)
{
	for (const fault_case &c : fault_cases) {
		for (bool with_previous : {true, false}) {
			SCOPED_TRACE(std::string(c.what)
			    + (with_previous ? ", with a previous copy" : ", first copy"));
			set_up_world(with_previous);
			world.failing_read = c.failing_read;
			world.failing_close_of_copy = c.failing_close;
			world.failing_stamp = c.failing_stamp;
			world.failing_placement = c.failing_placement;

			run_scripted();

			EXPECT_EQ(world.output, std::string(c.message) + listing_line);
			// Every failure, and nothing else, is explained, with its file.
			EXPECT_EQ(world.explained, c.message[0] == '\0'
			    ? std::vector<std::string>() : std::vector<std::string>{"A.TXT"});
			EXPECT_EQ(world.exit_status, 0);
			EXPECT_EQ(world.open_handles, 0);
			if (c.message[0] == '\0') {
				ASSERT_EQ(world.target.size(), 1u);
				const scripted_file &copy = world.target.at("C:\\WORK\\A.TXT");
				EXPECT_EQ(copy.content, world.source.at("A.TXT").content);
				EXPECT_EQ(copy.date, new_date);
				EXPECT_EQ(copy.time, new_time);
			} else if (with_previous) {
				ASSERT_EQ(world.target.size(), 1u);	// no temporary left
				const scripted_file &copy = world.target.at("C:\\WORK\\A.TXT");
				EXPECT_EQ(copy.content, "the previous copy");
				EXPECT_EQ(copy.date, old_date);
			} else {
				EXPECT_TRUE(world.target.empty());
			}
		}
	}
}

TEST(Faults, NoMemoryMeansNothingTouched)
{
	set_up_world(true);
	world.failing_memory = true;

	run_scripted();

	EXPECT_EQ(world.output,
	    "keepwork: not enough memory for the transfer buffer, nothing was saved\n");
	EXPECT_EQ(world.exit_status, 0);
	EXPECT_EQ(world.files_created, 0);
	EXPECT_EQ(world.target.at("C:\\WORK\\A.TXT").content, "the previous copy");
}

// Run-wide refusals: one line, no file touched, no total line.
struct refusal_case {
	const char *what;
	int failing_enumeration;
	bool target_leads_back;
	const char *output;
};

const refusal_case refusal_cases[] = {
	{"the directory cannot be read", SEARCH_ACCESS_DENIED, false,
	    "keepwork: the current directory could not be read, nothing was saved\n"},
	{"the directory is gone", SEARCH_PATH_NOT_FOUND, false,
	    "keepwork: the current directory could not be read, nothing was saved\n"},
	{"no file found is no failure", SEARCH_NO_MORE_FILES, false, ""},
	{"nor is a missing file", SEARCH_FILE_NOT_FOUND, false, ""},
	{"the destination leads back to the RAM disk", 0, true,
	    "keepwork: the directory on C: leads back to the RAM disk, nothing was saved\n"},
};

TEST(Faults, RunWideRefusalsSayWhyAndTouchNothing)
{
	for (const refusal_case &c : refusal_cases) {
		SCOPED_TRACE(c.what);
		set_up_world(true);
		world.failing_enumeration = c.failing_enumeration;
		world.target_leads_back = c.target_leads_back;

		run_scripted();

		EXPECT_EQ(world.output, c.output);
		EXPECT_EQ(world.explained, c.output[0] == '\0'
		    ? std::vector<std::string>() : std::vector<std::string>{""});
		EXPECT_EQ(world.exit_status, 0);
		EXPECT_EQ(world.files_created, 0);
		EXPECT_EQ(world.target.at("C:\\WORK\\A.TXT").content, "the previous copy");
	}
}

// Deferred placement: whenever the copies are finished, each message
// stands where it would stand had the copy been placed at once.
struct deferral_case {
	const char *what;
	const char *read_only_target;	// an older, read-only copy of this file
	int failing_read;
	int failing_placement;
	bool failing_close;
	const char *output;
};

const char three_files[] =
    "C:\\WORK\\A.TXT                        1  26-12-22  10:20:30\n"
    "C:\\WORK\\B.TXT                        1  26-12-22  10:20:30\n"
    "C:\\WORK\\C.TXT                        1  26-12-22  10:20:30\n"
    "  total       3 files  3 bytes\n";

const deferral_case deferral_cases[] = {
	{"every copy placed", "", 0, PLACE_DONE, false, three_files},
	{"the middle one refused at its placement", "B.TXT", 0, PLACE_DONE, false,
	    "C:\\WORK\\A.TXT                        1  26-12-22  10:20:30\n"
	    " hard disk create error for file :\n"
	    " C:\\WORK\\B.TXT                        1  26-12-22  10:20:30\n"
	    "C:\\WORK\\C.TXT                        1  26-12-22  10:20:30\n"
	    "  total       3 files  3 bytes\n"},
	// The reads of A are the first two, of B the next two: B's failure is
	// printed at once, between the pending messages of A and C.
	{"pending failures around one printed at once", "", 3, PLACE_FAILED, false,
	    " hard disk open error for file :\n"
	    " C:\\WORK\\A.TXT                        1  26-12-22  10:20:30\n"
	    " ram disk read error, aborting copy of :\n"
	    " C:\\WORK\\B.TXT                        1  26-12-22  10:20:30\n"
	    " hard disk open error for file :\n"
	    " C:\\WORK\\C.TXT                        1  26-12-22  10:20:30\n"
	    "  total       3 files  3 bytes\n"},
	{"every close fails late", "", 0, PLACE_DONE, true,
	    " hard disk write error, aborting copy of :\n"
	    " C:\\WORK\\A.TXT                        1  26-12-22  10:20:30\n"
	    " hard disk write error, aborting copy of :\n"
	    " C:\\WORK\\B.TXT                        1  26-12-22  10:20:30\n"
	    " hard disk write error, aborting copy of :\n"
	    " C:\\WORK\\C.TXT                        1  26-12-22  10:20:30\n"
	    "  total       3 files  3 bytes\n"},
};

TEST(DeferredPlacement, MessagesStandWhereTheCopiesWereHandedOver)
{
	for (const deferral_case &c : deferral_cases) {
		// Placed at once; finished only at the end; after each next
		// hand-over; after every second one.
		for (int mode : {-1, 0, 1, 2}) {
			SCOPED_TRACE(std::string(c.what) + ", mode " + std::to_string(mode));
			world = scripted_world();
			for (const char *name : {"A.TXT", "B.TXT", "C.TXT"}) {
				scripted_file source;
				source.content = "x";
				source.date = new_date;
				source.time = new_time;
				world.source[name] = source;
			}
			if (c.read_only_target[0] != '\0') {
				scripted_file old;
				old.content = "old";
				old.date = old_date;
				old.read_only = true;
				world.target[std::string("C:\\WORK\\") + c.read_only_target] = old;
			}
			world.failing_read = c.failing_read;
			world.failing_placement = c.failing_placement;
			world.failing_close_of_copy = c.failing_close;
			world.deferring = mode >= 0;
			world.finish_after = mode;

			run_scripted();

			EXPECT_EQ(world.output, c.output);
			EXPECT_EQ(world.open_handles, 0);
		}
	}
}

// A path that does not fit fails its own file only: the file after it
// gets its whole path again, in a directory as long as paths allow.
TEST(Paths, TheFileAfterOneTooLongHasItsWholePath)
{
	world = scripted_world();
	world.directory = std::string(PATH_LIMIT - 16, 'D');	// 11 characters left for a name
	const std::string directory = "C:\\" + world.directory + "\\";
	const char *too_long = "ABCDEFGHIJKL", *fits = "B";
	for (const char *name : {too_long, fits}) {
		scripted_file source;
		source.content = "x";
		source.date = new_date;
		source.time = new_time;
		world.source[name] = source;
	}

	run_scripted();

	const std::string line = "       1  26-12-22  10:20:30\n";
	EXPECT_EQ(world.output, " hard disk create error for file :\n "
	    + directory + too_long + line + directory + fits + line
	    + "  total       2 files  2 bytes\n");
	ASSERT_EQ(world.target.size(), 1u);
	EXPECT_EQ(world.target.count(directory + fits), 1u);
	EXPECT_EQ(world.open_handles, 0);
}

}  // namespace
