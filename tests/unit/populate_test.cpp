// Memory made present ahead of the reader of the names: as far ahead as
// the reader allows, no further, and nothing more once reading ends or
// once the kernel refuses.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "platform/host/host.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

const size_t BLOCK = 16 * (size_t)POPULATE_STEP;

// Bytes of [start, start + bytes) that are in memory.
size_t
resident(char *start, size_t bytes)
{
	size_t page = (size_t)getpagesize();
	std::vector<unsigned char> in((bytes + page - 1) / page);
	size_t count = 0;

	if (mincore(start, bytes, in.data()) != 0)
		return 0;
	for (unsigned char c : in)
		count += c & 1;
	return count * page;
}

// Waits until at least `wanted` bytes are in memory, for a few seconds at most.
size_t
resident_at_least(char *start, size_t bytes, size_t wanted)
{
	size_t now = 0;

	for (int i = 0; i < 500 && (now = resident(start, bytes)) < wanted; i++)
		usleep(10000);
	return now;
}

// Whether this kernel makes memory present when advised to, and there is
// a second processor for the thread that does it.
bool
population_works()
{
	size_t page = (size_t)getpagesize();
	void *probe = mmap(NULL, page, PROT_READ | PROT_WRITE,
	    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

	if (probe == MAP_FAILED)
		return false;
	bool works = madvise(probe, page, MADV_POPULATE_WRITE) == 0;
	(void)munmap(probe, page);
	return works && processor_count() > 1;
}

TEST(Populate, StaysWithinItsDistanceOfTheReader)
{
	if (!population_works())
		GTEST_SKIP() << "no population on this kernel, or one processor";
	char *block = (char *)mmap(NULL, BLOCK, PROT_READ | PROT_WRITE,
	    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(block, MAP_FAILED);
	size_t page = (size_t)getpagesize();
	end_populating();	// from a clean state, as each enumeration starts
	// The block lies at position 1 MiB in the reader's order, which is at 0.
	size_t origin = 1 << 20;
	populate_ahead(block, BLOCK, origin);
	populate_reached(0);
	size_t first = resident_at_least(block, BLOCK, POPULATED_AHEAD - origin);
	EXPECT_GE(first, POPULATED_AHEAD - origin) << "made present ahead";
	usleep(200000);		// time enough to go too far, if it would
	EXPECT_LE(resident(block, BLOCK), POPULATED_AHEAD - origin + POPULATE_STEP + page)
	    << "no further than its distance from the reader";

	// The reader moves on, into the block: so does the thread.
	populate_reached(origin + 6 * (size_t)POPULATE_STEP);
	size_t wanted = 6 * (size_t)POPULATE_STEP + POPULATED_AHEAD;
	EXPECT_GE(resident_at_least(block, BLOCK, wanted), wanted);

	// Reading ends: nothing more is made present.
	stop_populating();
	usleep(100000);
	size_t at_stop = resident(block, BLOCK);
	populate_reached(origin + BLOCK);
	usleep(200000);
	EXPECT_LE(resident(block, BLOCK), at_stop);
	end_populating();
	ASSERT_EQ(munmap(block, BLOCK), 0);
}

// Memory that cannot be made present (here a step that may not be written,
// which the kernel refuses as it would on a kernel without the advice):
// the thread stops at the refusal, leaves the rest to the reader's own
// faults, and ends when told.
TEST(Populate, StopsAtTheFirstRefusal)
{
	if (!population_works())
		GTEST_SKIP() << "no population on this kernel, or one processor";
	char *block = (char *)mmap(NULL, BLOCK, PROT_READ | PROT_WRITE,
	    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(block, MAP_FAILED);
	ASSERT_EQ(mprotect(block, POPULATE_STEP, PROT_READ), 0);
	end_populating();
	populate_ahead(block, BLOCK, 0);
	populate_reached(0);
	usleep(200000);		// time enough to make the writable steps present
	EXPECT_EQ(resident(block, BLOCK), (size_t)0) << "nothing after the refusal";
	end_populating();
	ASSERT_EQ(munmap(block, BLOCK), 0);
}

}  // namespace
