// The listing line and the destination path, checked byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "backup/backup.h"
#include "platform/host/host.h"

namespace {

// Checks the listing line, the bit fields, the destination path and the choice of copies through
// the program's own functions. The helpers pack a date and a time into 16-bit words, build a
// file_entry from plain values, and return what print_entry_line sends to standard output. The
// directory is not an argument of the functions under test: it travels in the global target_dir,
// which has to be set before a line is printed or a path is built. build_target_path leaves its
// result in target_path in the same way.
uint16_t
date_word(int year, int month, int day)
{
	return (uint16_t)((year - 1980) << 9 | month << 5 | day);
}

uint16_t
time_word(int hours, int minutes, int seconds)
{
	// Seconds are stored halved, so 13:45:30 packs as 13, 45 and 15, which is 0x6daf. An odd
	// second would come back one lower, which is why the cases use even ones.
	return (uint16_t)(hours << 11 | minutes << 5 | seconds / 2);
}

file_entry
entry_of(const char *name, long size, uint16_t date, uint16_t time)
{
	// Fields not set below, the stamp among them, are zero.
	file_entry entry = {};

	entry.size = size;
	entry.date = date;
	entry.time = time;
	snprintf(entry.name, sizeof entry.name, "%s", name);
	return entry;
}

std::string
line_for(const char *directory, const file_entry &entry)
{
	snprintf(target_dir, sizeof target_dir, "%s", directory);
	testing::internal::CaptureStdout();
	print_entry_line(&entry);
	// Flushed before the capture ends, so that text still buffered falls into this line's capture
	// and not after it.
	flush_output();
	return testing::internal::GetCapturedStdout();
}

struct listing_case {
	const char *what;
	const char *directory;
	const char *name;
	long size;
	uint16_t date;
	uint16_t time;
	const char *expected;
};

// A path is padded to 30 columns and the size right-aligned in 8; two spaces come before the date
// and two before the time. The long names probe the padding: "C:\WORK\" is 8 characters, so names
// of 21, 22 and 23 letters make paths of 29, 30 and 31. Neither a long path nor a long size is
// cut; each pushes the rest of the line right.
const listing_case listing_cases[] = {
	{"the layout example", "C:\\WORK", "REPORT.TXT", 12345,
	    date_word(1986, 7, 15), time_word(13, 45, 30),
	    "C:\\WORK\\REPORT.TXT               12345  86-07-15  13:45:30\n"},
	{"a file in the root", "C:\\", "A.TXT", 0,
	    date_word(1990, 1, 2), time_word(3, 4, 6),
	    "C:\\A.TXT                             0  90-01-02  03:04:06\n"},
	{"29 characters are padded to 30", "C:\\WORK", "ABCDEFGHIJKLMNOPQRSTU", 7,
	    date_word(1995, 12, 31), time_word(23, 59, 58),
	    "C:\\WORK\\ABCDEFGHIJKLMNOPQRSTU        7  95-12-31  23:59:58\n"},
	{"30 characters get no padding", "C:\\WORK", "ABCDEFGHIJKLMNOPQRSTUV", 7,
	    date_word(1995, 12, 31), time_word(23, 59, 58),
	    "C:\\WORK\\ABCDEFGHIJKLMNOPQRSTUV       7  95-12-31  23:59:58\n"},
	{"31 characters push the size right", "C:\\WORK", "ABCDEFGHIJKLMNOPQRSTUVW", 7,
	    date_word(1995, 12, 31), time_word(23, 59, 58),
	    "C:\\WORK\\ABCDEFGHIJKLMNOPQRSTUVW       7  95-12-31  23:59:58\n"},
	{"eight digits fill the size field", "C:\\", "B", 12345678,
	    date_word(1980, 1, 1), time_word(0, 0, 0),
	    "C:\\B                          12345678  80-01-01  00:00:00\n"},
	{"nine digits widen it", "C:\\", "B", 123456789,
	    date_word(1980, 1, 1), time_word(0, 0, 0),
	    "C:\\B                          123456789  80-01-01  00:00:00\n"},
	{"1999 keeps two digits", "C:\\", "B", 1,
	    date_word(1999, 6, 9), time_word(12, 0, 58),
	    "C:\\B                                 1  99-06-09  12:00:58\n"},
	{"2000 prints as 00", "C:\\", "B", 1,
	    date_word(2000, 1, 1), time_word(0, 0, 2),
	    "C:\\B                                 1  00-01-01  00:00:02\n"},
	{"2026 prints as 26", "C:\\WORK", "REPORT.TXT", 12345,
	    date_word(2026, 12, 22), time_word(9, 5, 40),
	    "C:\\WORK\\REPORT.TXT               12345  26-12-22  09:05:40\n"},
	{"2107, the last year", "C:\\", "B", 1,
	    date_word(2107, 12, 31), time_word(23, 59, 58),
	    "C:\\B                                 1  07-12-31  23:59:58\n"},
	{"the whole name, spaces included", "C:\\W", "MY NOTES.TXT", 5,
	    date_word(2001, 2, 3), time_word(4, 5, 6),
	    "C:\\W\\MY NOTES.TXT                    5  01-02-03  04:05:06\n"},
};

TEST(Listing, LinesMatchTheLayout)
{
	for (const listing_case &c : listing_cases) {
		file_entry entry = entry_of(c.name, c.size, c.date, c.time);

		EXPECT_EQ(line_for(c.directory, entry), c.expected) << c.what;
	}
}

// Cuts one line at fixed offsets, so that a failure names the field that moved. The path takes 18
// characters and 12 spaces fill it to 30; the size then ends at 38, the date starts at 40 and the
// time at 50, and the newline is at 58.
TEST(Listing, SizeFieldStartsAtColumn30)
{
	file_entry entry = entry_of("REPORT.TXT", 12345,
	    date_word(1986, 7, 15), time_word(13, 45, 30));
	std::string line = line_for("C:\\WORK", entry);

	EXPECT_EQ(line.substr(0, 18), "C:\\WORK\\REPORT.TXT");
	EXPECT_EQ(line.substr(18, 12), std::string(12, ' '));
	EXPECT_EQ(line.substr(30, 8), "   12345");
	EXPECT_EQ(line.substr(38, 2), "  ");
	EXPECT_EQ(line.substr(40, 8), "86-07-15");
	EXPECT_EQ(line.substr(48, 2), "  ");
	EXPECT_EQ(line.substr(50, 8), "13:45:30");
	EXPECT_EQ(line.substr(58), "\n");
}

// A field is given by its highest bit, counted from 0 at the bottom, and runs downwards from
// there: high bit 8 and width 4 are bits 8 to 5, so 0x01e0 yields 15.
struct bits_case {
	uint16_t value;
	int high_bit;
	int width;
	unsigned expected;
};

TEST(Listing, ExtractBits)
{
	const bits_case cases[] = {
		{0xffff, 15, 0, 0},		/* no bits */
		{0xffff, 3, 0, 0},
		{0x8000, 15, 1, 1},		/* the top bit alone */
		{0x7fff, 15, 1, 0},
		{0x0001, 0, 1, 1},		/* the bottom bit, no shift */
		{0xfffe, 0, 1, 0},
		{0xbeef, 15, 16, 0xbeef},	/* the whole word */
		{0xfe00, 15, 7, 127},		/* a date's year field */
		{0x01e0, 8, 4, 15},		/* its month */
		{0x001f, 4, 5, 31},		/* its day */
		{0x07e0, 10, 6, 63},		/* a time's minutes */
		{0xf800, 15, 5, 31},		/* its hours */
	};

	for (const bits_case &c : cases)
		EXPECT_EQ(extract_bits(c.value, c.high_bit, c.width), c.expected)
		    << std::hex << c.value << " high " << std::dec << c.high_bit
		    << " width " << c.width;
}

TEST(TargetPath, JoinsDirectoryAndWholeName)
{
	const struct {
		const char *directory;
		const char *name;
		const char *expected;
	} cases[] = {
		{"C:\\WORK", "REPORT.TXT", "C:\\WORK\\REPORT.TXT"},
		{"C:\\", "REPORT.TXT", "C:\\REPORT.TXT"},	/* no doubled backslash */
		{"C:\\A\\B", "MY NOTES", "C:\\A\\B\\MY NOTES"},
	};

	for (const auto &c : cases) {
		file_entry entry = entry_of(c.name, 0, 0, 0);

		snprintf(target_dir, sizeof target_dir, "%s", c.directory);
		// A fatal check, since target_path is worth comparing only once the path was built.
		ASSERT_EQ(build_target_path(&entry), 0) << c.expected;
		EXPECT_STREQ(target_path, c.expected);
	}
}

// A destination that would not fit is refused, never written past the buffer.
TEST(TargetPath, TooLongIsRefusedWithoutOverflow)
{
	// The directory takes PATH_LIMIT - 7 characters: "C:\" and PATH_LIMIT - 10 letters. With a
	// backslash and the five letters of `fits` the path has PATH_LIMIT - 1, which leaves just the
	// terminator's place; `too_long` has one letter more.
	std::string directory = "C:\\" + std::string(PATH_LIMIT - 10, 'D');
	std::string fits(PATH_LIMIT - 1 - (int)directory.size() - 1, 'N');
	std::string too_long = fits + "N";
	file_entry entry = {};

	snprintf(target_dir, sizeof target_dir, "%s", directory.c_str());
	snprintf(entry.name, sizeof entry.name, "%s", fits.c_str());
	ASSERT_EQ(build_target_path(&entry), 0);
	EXPECT_EQ(strlen(target_path), (size_t)PATH_LIMIT - 1);

	snprintf(entry.name, sizeof entry.name, "%s", too_long.c_str());
	EXPECT_EQ(build_target_path(&entry), -1);
	// The successful call above left a full path here, so an empty string shows that the refusal
	// cleared it.
	EXPECT_STREQ(target_path, "");
}

// A copy is chosen when the lookup failed, whatever the stamps, or when
// its stamp is strictly older; stamps are compared whole, however wide.
TEST(Selection, OnlyMissingOrStrictlyOlderCopiesAreChosen)
{
	// The last two rows lie on either side of the top bit of a 32-bit stamp. 0x80000000 has to
	// count as newer than 0x7fffffff, which a comparison of signed 32-bit numbers would turn
	// round.
	const struct {
		int lookup;
		file_stamp source, target;
		int chosen;
	} cases[] = {
		{0, 100, 99, 1},			/* older */
		{0, 100, 100, 0},			/* equal: up to date */
		{0, 100, 101, 0},			/* newer */
		{SEARCH_FILE_NOT_FOUND, 100, 101, 1},	/* missing: any stamp */
		{SEARCH_PATH_NOT_FOUND, 100, 100, 1},	/* no such directory */
		{0, (file_stamp)0x80000000u, 0x7fffffff, 1},	/* a DOS date from 2044 */
		{0, 0x7fffffff, (file_stamp)0x80000000u, 0},
	};

	for (const auto &c : cases) {
		file_entry source = {}, target = {};

		// Dates and times stay zero in both entries, so the answer can rest only on the lookup and
		// the stamps.
		source.stamp = c.source;
		target.stamp = c.target;
		EXPECT_EQ(choose_copy(c.lookup, &source, &target), c.chosen)
		    << c.lookup << ": " << c.source << " vs " << c.target;
	}
}

}  // namespace
