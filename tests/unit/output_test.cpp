// Standard output and standard error of the Linux platform, both into one
// file, as on a terminal or in a journal: the order in which they are read.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "backup/decisions.h"
#include "backup/messages.h"
#include "platform/host/host.h"
#include "child_process.h"

namespace {

// Descriptors 1 and 2 go to one file for the life of a test.
class OneStream : public ::testing::Test {
protected:
	void SetUp() override
	{
		char name[] = "/tmp/keepwork-output-XXXXXX";

		file = mkstemp(name);
		ASSERT_GE(file, 0);
		unlink(name);
		saved_out = dup(1);
		saved_err = dup(2);
		fflush(stdout);
		dup2(file, 1);
		dup2(file, 2);
	}

	void TearDown() override
	{
		restore();
	}

	// What was written; the descriptors are the test's again, for its report.
	std::string written()
	{
		std::string text;
		char buffer[4096];
		ssize_t got;

		restore();
		lseek(file, 0, SEEK_SET);
		while ((got = read(file, buffer, sizeof buffer)) > 0)
			text.append(buffer, (size_t)got);
		return text;
	}

	void restore()
	{
		if (saved_out < 0)
			return;
		dup2(saved_out, 1);
		dup2(saved_err, 2);
		close(saved_out);
		close(saved_err);
		saved_out = saved_err = -1;
	}

	~OneStream() override
	{
		if (file >= 0)
			close(file);
	}

	int file = -1, saved_out = -1, saved_err = -1;
};

void put_text(const char *text)
{
	put_bytes(text, strlen(text));
}

std::string cause_line(const char *name, failure_cause cause)
{
	char line[CAUSE_LINE_LIMIT];

	compose_cause_line(line, sizeof line, name, cause);
	return line;
}

// A copy's placement fails while a later one is still pending, behind a
// file refused in the meantime: the cause of the failed placement is
// given only as its output is released, after the cause of the refusal
// in the output still held, and must still come right after its own
// file's line.
TEST_F(OneStream, ACauseGivenOnReleaseComesBeforeTheCausesStillHeld)
{
	failure_cause none = {0, MESSAGE_NONE}, failure = {EIO, MESSAGE_NONE};
	char refusal_line[] = "keepwork: B: refused\n";
	placement_result first = {PLACE_FAILED, failure, "A"};
	placement_result second = {PLACE_DONE, none, "C"};
	const char *failed = message_texts[placement_message(PLACE_FAILED)];

	ASSERT_EQ(reserve_marks(2), 0);
	mark_pending_placement();		/* A's copy waits */
	put_text("A listed\n");
	mark_pending_placement();		/* and C's */
	put_text("C listed\n");
	put_text("B refused ");
	put_side_line(refusal_line);
	put_text("B listed\n");
	release_output(&first, 1);
	release_output(&second, 1);
	settle_side_lines();
	flush_output();
	EXPECT_EQ(written(), std::string(failed) + "A listed\n"
	    + cause_line("A", failure) + "C listed\nB refused B listed\n"
	    + refusal_line);
}

// In a child process: descriptors 1 and 2 into a new file, whose
// descriptor is returned; -1 when there is none.
int
into_a_new_file(void)
{
	char name[] = "/tmp/keepwork-output-XXXXXX";
	int file = mkstemp(name);

	if (file < 0)
		return -1;
	unlink(name);
	dup2(file, 1);
	dup2(file, 2);
	return file;
}

const size_t LONG_LINE = (size_t)8 << 20;	// more than that 1 MB
char *long_line;				// ";\n", then 'x' to its end

// The first `length` bytes of `file`.
std::string
start_of(int file, size_t length)
{
	std::string got(length, '\0');

	if (pread(file, &got[0], length, 0) != (ssize_t)length)
		return "";
	return got;
}

// Output that cannot be buffered for want of memory goes out at once; a
// side line waiting for the end of the line still comes right after it.
int
put_a_long_line_without_memory(void)
{
	char cause[] = "keepwork: A: a cause\n";
	int file = into_a_new_file();

	if (file < 0)
		return 10;
	put_text("A listed");
	put_side_line(cause);
	if (!limit_address_space((size_t)1 << 20))
		return 11;
	put_bytes(long_line, LONG_LINE);
	settle_side_lines();
	flush_output();
	std::string expected = std::string("A listed") + ";\n" + cause;
	return start_of(file, expected.size()) == expected ? 0 : 1;
}

// Held output that cannot grow for want of memory: the placement is asked
// to put the pending copy in place, which lets the output out, and what
// did not fit follows it.
int placements_asked;

void
place_the_pending_copy(void)
{
	placement_result done = {PLACE_DONE, {0, MESSAGE_NONE}, "A"};

	placements_asked++;
	release_output(&done, 1);
}

int
hold_a_long_line_without_memory(void)
{
	int file = into_a_new_file();
	struct stat status;

	if (file < 0 || reserve_marks(1) != 0)
		return 10;
	release_held_output_with(place_the_pending_copy);
	mark_pending_placement();		/* A's copy waits */
	put_text("A listed\n");
	if (!limit_address_space((size_t)1 << 20))
		return 11;
	put_bytes(long_line, LONG_LINE);
	flush_output();
	if (placements_asked != 1)
		return 1;
	if (fstat(file, &status) != 0 || (size_t)status.st_size != 9 + LONG_LINE)
		return 2;
	return start_of(file, 11) == "A listed\n;\n" ? 0 : 3;
}

class WithoutMemory : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (UNDER_A_SANITIZER)
			GTEST_SKIP() << "a sanitizer cannot run under an address space limit";
		long_line = (char *)malloc(LONG_LINE);
		ASSERT_NE(long_line, nullptr);
		memset(long_line, 'x', LONG_LINE);
		memcpy(long_line, ";\n", 2);
	}

	void TearDown() override
	{
		free(long_line);
		long_line = NULL;
	}
};

TEST_F(WithoutMemory, OutputWrittenAtOnceKeepsItsSideLinesInPlace)
{
	EXPECT_EQ(status_in_child(put_a_long_line_without_memory), 0);
}

TEST_F(WithoutMemory, HeldOutputIsLetOutByPlacingThePendingCopies)
{
	EXPECT_EQ(status_in_child(hold_a_long_line_without_memory), 0);
}

}  // namespace
