// Searches of the Linux platform, on real directories: the source is the
// current directory, on D:, and the destination the same path on C:.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/host.h"
#include "backup/messages.h"
#include "child_process.h"
#include "directory_entries.h"

namespace {

// The scratch directory, kept where it outlives `top`: it is removed at
// the exit of the process that made it, once every test has emptied it.
char scratch[PATH_MAX];
pid_t scratch_maker;

void
remove_scratch(void)
{
	if (getpid() == scratch_maker)
		(void)rmdir(scratch);
}

std::string
make_temporary_directory(void)
{
	char pattern[] = "/tmp/keepwork-unit-XXXXXX";

	if (mkdtemp(pattern) == NULL || realpath(pattern, scratch) == NULL)
		abort();
	scratch_maker = getpid();
	atexit(remove_scratch);
	return scratch;
}

// The drive table is read once per process, so the drives are mapped
// before any test: D:\WORK and C:\WORK below one scratch directory.
const std::string top = [] {
	std::string root = make_temporary_directory();
	prepare_process();
	setenv("KEEPWORK_DRIVE_C", (root + "/C").c_str(), 1);
	setenv("KEEPWORK_DRIVE_D", (root + "/D").c_str(), 1);
	return root;
}();

void
write_file_named(const std::string &path, const char *content)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

	ASSERT_GE(fd, 0) << path;
	ASSERT_EQ(write(fd, content, strlen(content)), (ssize_t)strlen(content));
	close(fd);
}

class SearchTest : public testing::Test {
protected:
	void SetUp() override
	{
		char here[PATH_MAX], dos[PATH_LIMIT];

		ASSERT_NE(getcwd(here, sizeof here), nullptr);
		previous_ = here;
		for (const char *d : {"/C", "/D", "/C/WORK", "/D/WORK"})
			ASSERT_EQ(mkdir((top + d).c_str(), 0755), 0) << d;
		ASSERT_EQ(chdir((top + "/D/WORK").c_str()), 0);
		ASSERT_EQ(current_directory_path(dos), 0);
		EXPECT_STREQ(dos, "D:\\WORK");
		dos[0] = 'C';
		ASSERT_EQ(target_leads_back(dos), 0);
	}

	void TearDown() override
	{
		wait_beside();	// as the end of a run does
		ASSERT_EQ(chdir(previous_.c_str()), 0);
		std::string command = "rm -rf '" + top + "/C' '" + top + "/D'";
		ASSERT_EQ(system(command.c_str()), 0);
	}

	std::string previous_;
};

std::vector<std::string>
enumerate(bool restore_after_lookup)
{
	std::vector<std::string> names;
	unsigned char saved[SEARCH_BLOCK_SIZE];
	file_entry entry, found;

	if (find_first("*.*", 0, &entry) != 0)
		return names;
	do {
		names.push_back(entry.name);
		memcpy(saved, search_block, sizeof saved);
		(void)find_target(&entry, "C:\\WORK\\b", &found);	// a nested lookup
		if (restore_after_lookup)
			memcpy(search_block, saved, sizeof saved);
	} while (find_next(&entry) == 0);
	return names;
}

// Any bytes but '/' make a name, and each is kept as it is.
TEST_F(SearchTest, EnumeratesOrdinaryFilesInByteOrder)
{
	const char *ordinary[] = {"B", "a", "b", "a b", "Z.TXT", "\xc3\xa9t\xc3\xa9",
	    "a:b", "back\\slash", "\x1b[2J"};

	for (const char *name : ordinary)
		write_file_named(name, "x");
	write_file_named(".hidden", "x");
	ASSERT_EQ(mkdir("dir", 0755), 0);
	ASSERT_EQ(symlink("a", "link"), 0);
	ASSERT_EQ(mkfifo("fifo", 0644), 0);

	std::vector<std::string> expected = {"\x1b[2J", "B", "Z.TXT", "a", "a b",
	    "a:b", "b", "back\\slash", "\xc3\xa9t\xc3\xa9"};
	EXPECT_EQ(enumerate(true), expected);
}

// Without the block put back, the lookup has taken the enumeration's place,
// as on DOS; with it, every file comes exactly once.
TEST_F(SearchTest, NestedLookupNeedsTheBlockRestored)
{
	for (const char *name : {"a", "b", "c", "d"})
		write_file_named(name, "x");

	EXPECT_EQ(enumerate(true), (std::vector<std::string>{"a", "b", "c", "d"}));
	EXPECT_EQ(enumerate(false), (std::vector<std::string>{"a"}));
}

// A few names fit the first block of slots; more have their memory made
// present ahead of the reader, by a thread that must have ended too.
TEST_F(SearchTest, FinishedEnumerationHoldsNoDescriptorAndNoThread)
{
	finish_closing();	// the closers of earlier tests end
	// A sanitizer's runtime starts a thread of its own with the first.
	std::thread([] {}).join();
	int descriptors = entries_of("/proc/self/fd");
	int threads = entries_of("/proc/self/task");
	int written = 0;

	for (int count : {300, 5000}) {
		SCOPED_TRACE(count);
		for (; written < count; written++)
			write_file_named("f" + std::to_string(written), "x");
		EXPECT_EQ(enumerate(true).size(), (size_t)count);
		wait_beside();		// as the end of a run does
		finish_closing();
		EXPECT_EQ(entries_of("/proc/self/fd"), descriptors);
		EXPECT_EQ(entries_of("/proc/self/task"), threads);
	}
}

// 20,000 names of 200 bytes, more than 4 MiB of address space holds with
// their slots, are listed in portions.
const int PORTIONED_NAMES = 20000;

// The name of the file in place `place` of their byte order.
std::string
portioned_name(int place)
{
	char number[16];

	snprintf(number, sizeof number, "N%05d", place);
	return number + std::string(194, 'x');
}

int portioned_output = -1;

// In a child, on one processor, under 4 MiB more address space: the
// names come out whole and in byte order; where no descriptor can be
// opened, the next portion cannot be read, so they stop short, in order,
// and the run says so.
int
enumerate_in_portions(bool fill_descriptors)
{
	cpu_set_t one;
	struct rlimit limit;
	file_entry entry;
	size_t seen = 0;
	char said[4096] = "";

	CPU_ZERO(&one);
	CPU_SET(sched_getcpu(), &one);
	(void)sched_setaffinity(0, sizeof one, &one);
	if (dup2(portioned_output, 1) != 1)
		return 10;
	if (!limit_address_space((size_t)4 << 20))
		return 11;
	if (!limit_holds((size_t)6 << 20))
		return LIMIT_DOES_NOT_HOLD;
	if (find_first("*.*", 0, &entry) != 0)
		return 12;
	// No descriptor below the limit is free, nor becomes free.
	limit.rlim_cur = limit.rlim_max = 3;
	if (fill_descriptors && (dup2(1, 0) != 0 || dup2(1, 2) != 2
	    || setrlimit(RLIMIT_NOFILE, &limit) != 0))
		return 13;
	do {
		if (seen >= PORTIONED_NAMES || portioned_name((int)seen) != entry.name)
			return 1;
		seen++;
	} while (find_next(&entry) == 0);
	flush_output();
	if (!fill_descriptors)
		return seen == PORTIONED_NAMES ? 0 : 2;
	if (seen == PORTIONED_NAMES || !run_failed)
		return 3;
	if (pread(portioned_output, said, sizeof said - 1, 0) < 0
	    || strstr(said, message_texts[MESSAGE_REST_UNREADABLE]) == NULL)
		return 4;
	return 0;
}

// The names in the source directory, and a file for what the children print.
void
make_portioned_directory(void)
{
	char output[] = "/tmp/keepwork-output-XXXXXX";

	for (int i = 0; i < PORTIONED_NAMES; i++)	// not in their order
		write_file_named(portioned_name(i * 7919 % PORTIONED_NAMES), "x");
	portioned_output = mkstemp(output);
	ASSERT_GE(portioned_output, 0);
	(void)unlink(output);
}

TEST_F(SearchTest, ADirectoryTooLargeForMemoryIsListedInPortions)
{
	if (UNDER_A_SANITIZER)
		GTEST_SKIP() << "a sanitizer's shadow memory needs the address space";
	ASSERT_NO_FATAL_FAILURE(make_portioned_directory());
	for (bool fill : {false, true}) {
		int status = fill ? status_in_child([] { return enumerate_in_portions(true); })
		    : status_in_child([] { return enumerate_in_portions(false); });
		if (status == LIMIT_DOES_NOT_HOLD) {
			close(portioned_output);
			GTEST_SKIP() << "memory reserved earlier in this process serves the listing";
		}
		EXPECT_EQ(status, 0) << (fill ? "no descriptor for the next pass" : "whole");
	}
	close(portioned_output);
}

// Opens of the source directory that find no memory for the C library's
// buffer.  Which pass that happens to depends on what the threads beside
// the listing hold at that moment, so no limit makes it happen on demand:
// these opens fail as such an open fails.
std::set<int> failing_source_opens;	// the 1st open is 1; set before the child
std::atomic<int> source_opens;

bool
is_source_directory(int fd)
{
	char link[32], path[PATH_MAX];
	ssize_t length;
	const char *end = "/D/WORK";

	snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	length = readlink(link, path, sizeof path - 1);
	if (length < (ssize_t)strlen(end))
		return false;
	path[length] = '\0';
	return strcmp(path + length - strlen(end), end) == 0;
}

}  // namespace

// Every directory the program reads comes through here.
extern "C" DIR *
fdopendir(int fd)
{
	static DIR *(*const real)(int) = (DIR *(*)(int))dlsym(RTLD_NEXT, "fdopendir");

	if (!failing_source_opens.empty() && is_source_directory(fd)
	    && failing_source_opens.count(++source_opens) != 0) {
		errno = ENOMEM;
		return NULL;
	}
	return real(fd);
}

namespace {

// A pass of a portion that cannot open the directory for want of memory
// is made again with a smaller portion, as one whose names do not fit:
// the portion's own room is given back for the buffer.  The first open is
// the whole listing's, which the 4 MiB do not hold; the second is the
// first portion's, the fourth a later one's, after a portion that fitted.
TEST_F(SearchTest, APortionWithoutMemoryToOpenTheDirectoryIsReadSmaller)
{
	if (UNDER_A_SANITIZER)
		GTEST_SKIP() << "a sanitizer's shadow memory needs the address space";
	ASSERT_NO_FATAL_FAILURE(make_portioned_directory());
	for (const std::set<int> &failing : {std::set<int>{2}, std::set<int>{2, 3},
	    std::set<int>{4}}) {
		SCOPED_TRACE(*failing.rbegin());
		failing_source_opens = failing;
		source_opens = 0;
		int status = status_in_child([] { return enumerate_in_portions(false); });
		failing_source_opens.clear();
		if (status == LIMIT_DOES_NOT_HOLD) {
			close(portioned_output);
			GTEST_SKIP() << "memory reserved earlier in this process serves the listing";
		}
		EXPECT_EQ(status, 0);
	}
	close(portioned_output);
}

// The destination of each entry of the enumeration, as DOS's search with
// attribute 0 would find it; an entry of no enumeration is looked up by
// its name, and a name that leads out of the directory never is.
TEST_F(SearchTest, LookupSeesTheDestinationAsDosWould)
{
	file_entry entry = {}, found = {};
	struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
	const std::string hard = top + "/C/WORK/";
	std::map<std::string, int> answers;

	setenv("TZ", "UTC", 1);
	tzset();
	for (const char *name : {"r", "dir", "link", "missing"})
		write_file_named(name, "source");
	write_file_named(hard + "r", "hello");
	times[1].tv_sec = 1167656405;	// 2007-01-01 13:00:05 UTC
	ASSERT_EQ(utimensat(AT_FDCWD, (hard + "r").c_str(), times, 0), 0);
	ASSERT_EQ(chmod((hard + "r").c_str(), 0444), 0);
	ASSERT_EQ(mkdir((hard + "dir").c_str(), 0755), 0);
	ASSERT_EQ(symlink("r", (hard + "link").c_str()), 0);

	unsigned char saved[SEARCH_BLOCK_SIZE];

	ASSERT_EQ(find_first("*.*", 0, &entry), 0);
	do {
		found.size = 77;
		memcpy(saved, search_block, sizeof saved);
		answers[entry.name] = find_target(&entry, "", &found);
		memcpy(search_block, saved, sizeof saved);
		if (strcmp(entry.name, "r") == 0) {
			EXPECT_STREQ(found.name, "r");
			EXPECT_EQ(found.size, 5);
			EXPECT_EQ(found.attribute, ATTRIBUTE_READ_ONLY);
			EXPECT_EQ(found.date, (27 << 9) | (1 << 5) | 1);
			EXPECT_EQ(found.time, (13 << 11) | (0 << 5) | 2);
			EXPECT_EQ(found.stamp, (file_stamp)1167656405 * 1000000000);
		} else {
			EXPECT_EQ(found.size, 77) << entry.name;	// left as it was
		}
	} while (find_next(&entry) == 0);
	EXPECT_EQ(answers, (std::map<std::string, int>{{"dir", SEARCH_FILE_NOT_FOUND},
	    {"link", SEARCH_FILE_NOT_FOUND}, {"missing", SEARCH_FILE_NOT_FOUND}, {"r", 0}}));

	write_file_named(top + "/C/outside", "x");
	strcpy(entry.name, "r");
	entry.place = 0;
	EXPECT_EQ(find_target(&entry, "", &found), 0);
	strcpy(entry.name, "../outside");
	EXPECT_NE(find_target(&entry, "", &found), 0);
}

TEST_F(SearchTest, SourcesOpenOnlyForReadingAndOnlyByName)
{
	file_entry entry = {};

	write_file_named("r", "hello");
	ASSERT_EQ(chmod("r", 0444), 0);
	ASSERT_EQ(mkdir("sub", 0755), 0);
	write_file_named("sub/inner", "x");

	// Read-only holds for root too: only reading is allowed.
	strcpy(entry.name, "r");
	int fd = open_file(&entry, ACCESS_READ);
	EXPECT_GE(fd, 0);
	close_file(fd);
	EXPECT_EQ(open_file(&entry, ACCESS_READ_WRITE), -1);
	EXPECT_EQ(open_file(&entry, ACCESS_WRITE), -1);
	for (const char *bad : {"sub", "sub/inner", "../WORK/r", "missing"}) {
		strcpy(entry.name, bad);
		EXPECT_EQ(open_file(&entry, ACCESS_READ), -1) << bad;
	}
}

// A copy made where no memory is left at all still waits in a group and is
// put in place: groups of one copy need no memory of their own.  (The
// budget of a process that did not set one gives groups of one.)  The
// limit comes first, so that no thread's arena can serve the memory.
TEST_F(SearchTest, ACopyIsPutInPlaceWhereNoMemoryIsLeftForItsGroup)
{
	if (UNDER_A_SANITIZER)
		GTEST_SKIP() << "a sanitizer cannot run under an address space limit";
	write_file_named("NEW.TXT", "new");
	int status = status_in_child([]() {
		file_entry entry;
		char temporary[PATH_LIMIT];
		const char *target = "C:\\WORK\\NEW.TXT";

		if (!limit_address_space((size_t)2 << 20))
			return 3;
		if (!limit_holds((size_t)4 << 20))
			return LIMIT_DOES_NOT_HOLD;
		if (find_first("*.*", 0, &entry) != 0)
			return 4;
		int handle = create_temporary_file(&entry, target, temporary);
		if (handle < 0 || write_file(handle, "new", 3) != 3
		    || set_file_stamp(handle, &entry) != 0)
			return 5;
		void *volatile taken;	// stored, so that no allocation is left out
		for (size_t piece = 4096; piece > 0; piece -= 8)	// each size kept free too
			while ((taken = malloc(piece)) != NULL)
				;
		if (place_copy(handle, &entry, temporary, target) == PLACE_FAILED)
			return 6;
		commit_pending();
		return 0;
	});
	if (status == LIMIT_DOES_NOT_HOLD)
		GTEST_SKIP() << "memory reserved earlier in this process serves the heap";
	EXPECT_EQ(status, 0);
	char kept[8] = {};
	int fd = open((top + "/C/WORK/NEW.TXT").c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(read(fd, kept, sizeof kept), 3);
	EXPECT_STREQ(kept, "new");
	close(fd);
}

// The stamp is worked out from an offset kept per quarter of an hour; it
// must be what localtime_r() gives, across changes of summer time, in
// zones of half and quarter hours, and before 1970.  Some changes fall
// inside a quarter (Newfoundland's at 00:01 from 1987 to 2011), and the
// first DOS day begins at a local midnight, hours away from UTC's.
void
check_stamps_in(const char *zone)
{
	uint64_t state = 88172645463325252ull;
	std::vector<time_t> times;
	struct tm a, b;

	setenv("TZ", zone, 1);
	tzset();
	for (int i = 0; i < 20000; i++) {
		state ^= state << 13;
		state ^= state >> 7;
		state ^= state << 17;
		times.push_back(157766400 + (time_t)(state % 4260000000ull));
	}
	// Every second near each change of offset from 1980 to 2030.
	for (time_t t = 315532800; t < 1893456000; t += 1800) {
		time_t next = t + 1800;
		localtime_r(&t, &a);
		localtime_r(&next, &b);
		if (a.tm_gmtoff != b.tm_gmtoff)
			for (time_t u = t - 900; u < next + 900; u++)
				times.push_back(u);
	}
	// Every minute of the two days around 1980-01-01 00:00 UTC.
	for (time_t t = 315532800 - 86400; t < 315532800 + 86400; t += 60)
		times.push_back(t);
	for (time_t when : times) {
		struct tm tm;
		uint16_t date, time;

		ASSERT_NE(localtime_r(&when, &tm), nullptr);
		int clamped = dos_stamp_of(when, &date, &time);
		uint16_t date_again, time_again;	// as a file of the same second gets it
		ASSERT_EQ(dos_stamp_of(when, &date_again, &time_again), clamped);
		ASSERT_EQ(date_again, date);
		ASSERT_EQ(time_again, time);
		int year = tm.tm_year + 1900;
		if (year < 1980) {
			ASSERT_EQ(clamped, 1) << zone << " at " << when;
			ASSERT_EQ(date, 1 << 5 | 1) << zone << " at " << when;
			ASSERT_EQ(time, 0) << zone << " at " << when;
			continue;
		}
		if (year > 2107) {
			EXPECT_EQ(clamped, 1);
			continue;
		}
		ASSERT_EQ(clamped, 0);
		ASSERT_EQ(date, (year - 1980) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday)
		    << zone << " at " << when;
		ASSERT_EQ(time, tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2)
		    << zone << " at " << when;
	}
}

// A run has one zone; each zone here gets a thread, and so offsets of its own.
TEST(Stamps, AgreeWithTheCLibraryEverywhere)
{
	for (const char *zone : {"UTC0", "Europe/Berlin", "America/New_York",
	    "Australia/Lord_Howe", "Australia/Sydney", "Asia/Kathmandu",
	    "America/St_Johns",
	    "Pacific/Chatham", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
		std::thread checker(check_stamps_in, zone);
		checker.join();
	}
	setenv("TZ", "UTC", 1);
	tzset();
}

// Nanoseconds since 1970 end in 1677 and 2262 in 64 bits: a time beyond
// either end must still order with every other, not wrap to the far end.
TEST(Stamps, TimesBeyondWhatNanosecondsHoldStillOrder)
{
	const time_t times[] = {
		-30000000000,	// the year 1019
		-9300000000,	// 1675
		-9223372037,	// past the first second that 64 bits hold
		-9223372035, -1, 0, 1700000000,
		9223372035,	// the last second kept as it is
		9223372037,	// past the last second that 64 bits hold
		10413792000,	// 2300
		30000000000	// 2920
	};
	const size_t count = sizeof times / sizeof times[0];

	for (size_t i = 0; i < count; i++)
		for (size_t j = i + 1; j < count; j++) {
			struct timespec earlier = {times[i], 999999999}, later = {times[j], 0};
			EXPECT_LE(nanoseconds_of(&earlier), nanoseconds_of(&later))
			    << times[i] << " and " << times[j];
		}
	for (time_t within : {(time_t)-9223372035, (time_t)0, (time_t)9223372035}) {
		struct timespec when = {within, 123};
		EXPECT_EQ(nanoseconds_of(&when), (int64_t)within * 1000000000 + 123);
	}
}

}  // namespace
