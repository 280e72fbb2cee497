// Searches and path translation of the Linux platform, on real directories.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/host/host.h"

namespace {

std::string
make_temporary_directory(void)
{
	char pattern[] = "/tmp/keepwork-unit-XXXXXX";
	char resolved[PATH_MAX];

	if (mkdtemp(pattern) == NULL || realpath(pattern, resolved) == NULL)
		abort();
	return resolved;
}

// The drive table is read once per process, so C: is mapped before any test.
const std::string c_root = [] {
	std::string root = make_temporary_directory();
	setenv("KEEPWORK_DRIVE_C", root.c_str(), 1);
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

int
open_descriptors(void)
{
	int count = 0;
	DIR *d = opendir("/proc/self/fd");

	while (readdir(d) != NULL)
		count++;
	closedir(d);
	return count;
}

class SearchTest : public testing::Test {
protected:
	void SetUp() override
	{
		char here[PATH_MAX];

		ASSERT_NE(getcwd(here, sizeof here), nullptr);
		previous_ = here;
		directory_ = make_temporary_directory();
		ASSERT_EQ(chdir(directory_.c_str()), 0);
	}

	void TearDown() override
	{
		ASSERT_EQ(chdir(previous_.c_str()), 0);
		std::string command = "rm -rf '" + directory_ + "'";
		ASSERT_EQ(system(command.c_str()), 0);
	}

	std::string previous_;
	std::string directory_;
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
		(void)find_first("b", 0, &found);	// a nested lookup
		if (restore_after_lookup)
			memcpy(search_block, saved, sizeof saved);
	} while (find_next(&entry) == 0);
	return names;
}

TEST_F(SearchTest, EnumeratesOrdinaryFilesInByteOrder)
{
	const char *ordinary[] = {"B", "a", "b", "a b", "Z.TXT", "\xc3\xa9t\xc3\xa9"};

	for (const char *name : ordinary)
		write_file_named(name, "x");
	write_file_named(".hidden", "x");
	ASSERT_EQ(mkdir("dir", 0755), 0);
	ASSERT_EQ(symlink("a", "link"), 0);
	ASSERT_EQ(mkfifo("fifo", 0644), 0);
	write_file_named("back\\slash", "x");

	std::vector<std::string> expected = {"B", "Z.TXT", "a", "a b", "b",
	    "\xc3\xa9t\xc3\xa9"};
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

TEST_F(SearchTest, FinishedEnumerationHoldsNoDescriptor)
{
	int before = open_descriptors();

	write_file_named("a", "x");
	write_file_named("b", "x");
	EXPECT_EQ(enumerate(true).size(), 2u);
	EXPECT_EQ(open_descriptors(), before);
}

TEST_F(SearchTest, EntryCarriesSizeStampAndReadOnly)
{
	file_entry entry;
	struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};

	setenv("TZ", "UTC", 1);
	tzset();
	write_file_named("r", "hello");
	times[1].tv_sec = 1167656405;	// 2007-01-01 13:00:05 UTC
	ASSERT_EQ(utimensat(AT_FDCWD, "r", times, 0), 0);
	ASSERT_EQ(chmod("r", 0444), 0);

	ASSERT_EQ(find_first("r", 0, &entry), 0);
	EXPECT_STREQ(entry.name, "r");
	EXPECT_EQ(entry.size, 5);
	EXPECT_EQ(entry.attribute, ATTRIBUTE_READ_ONLY);
	EXPECT_EQ(entry.date, (27 << 9) | (1 << 5) | 1);
	EXPECT_EQ(entry.time, (13 << 11) | (0 << 5) | 2);

	// Read-only holds for root too: only reading is allowed.
	int fd = open_file("r", ACCESS_READ);
	EXPECT_GE(fd, 1);
	close_file(fd);
	EXPECT_EQ(open_file("r", ACCESS_READ_WRITE), -1);
	EXPECT_EQ(open_file("r", ACCESS_WRITE), -1);
}

TEST_F(SearchTest, LookupFindsOnlyOrdinaryFilesAndLeavesEntryOnFailure)
{
	file_entry entry = {};

	ASSERT_EQ(mkdir("dir", 0755), 0);
	write_file_named(".dot", "x");
	ASSERT_EQ(symlink("dir", "link"), 0);
	entry.size = 77;
	for (const char *pattern : {"dir", ".dot", "link", "missing", "dir\\x"})
		EXPECT_NE(find_first(pattern, 0, &entry), 0) << pattern;
	EXPECT_EQ(entry.size, 77);
}

TEST(HostPath, StaysBelowTheDriveRoot)
{
	const struct {
		const char *dos;
		const char *below_c;	// NULL: must fail
	} cases[] = {
		{"C:\\WORK\\A.TXT", "/WORK/A.TXT"},
		{"c:\\WORK\\A.TXT", "/WORK/A.TXT"},
		{"C:\\", ""},
		{"C:\\A B\\.keep", "/A B/.keep"},
		{"C:\\..", NULL},
		{"C:\\WORK\\..\\..\\etc", NULL},
		{"C:\\.\\A", NULL},
		{"C:\\WORK\\", NULL},
		{"C:\\WORK\\\\A", NULL},
		{"C:\\a/../../etc", NULL},
		{"C:WORK", NULL},
		{"Q:\\A", NULL},	// no such drive
		{"", NULL},
	};
	char host[PATH_MAX];

	for (const auto &c : cases) {
		int status = host_path_of(c.dos, host, sizeof host);

		if (c.below_c == NULL) {
			EXPECT_EQ(status, -1) << c.dos << " gave " << host;
		} else {
			EXPECT_EQ(status, 0) << c.dos;
			EXPECT_EQ(std::string(host), c_root + c.below_c) << c.dos;
		}
	}
}

TEST(HostPath, BareNamesStayInTheCurrentDirectory)
{
	char host[PATH_MAX];

	EXPECT_EQ(host_path_of("REPORT.TXT", host, sizeof host), 0);
	EXPECT_STREQ(host, "REPORT.TXT");
	for (const char *bad : {".", "..", "a/b", "a\\b", "/etc/passwd"})
		EXPECT_EQ(host_path_of(bad, host, sizeof host), -1) << bad;
}

TEST(HostPath, TooLongForTheBufferFails)
{
	char host[16];

	EXPECT_EQ(host_path_of("C:\\WORK\\A.TXT", host, sizeof host), -1);
}

}  // namespace
