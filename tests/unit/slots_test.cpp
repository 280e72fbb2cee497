// The listing of an enumeration: slots that never move while names are
// added (workers use them meanwhile), and the scan's order of them.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "platform/host/host.h"
#include "child_process.h"

namespace {

// The `i`th of `count` names added, in one of the orders a directory may
// give them: the names' own, its reverse, or neither; or scattered names
// that differ as real ones do (below), or long ones, up to the longest a
// name can be.
enum name_order { ASCENDING, DESCENDING, SCATTERED, VARIED, LONG };

// Names of one to a dozen bytes, bytes above 127 among them (as in UTF-8
// names), some a beginning of others, and many alike in their first eight
// bytes: up to eight 'x', then the number in digits of six bytes.
std::string
varied_name(int number)
{
	static const char digits[] = {'\x01', '0', 'a', '~', '\xc3', '\xe9'};
	std::string name(number % 9, 'x');

	do
		name += digits[number % 6];
	while ((number /= 6) > 0);
	return name;
}

std::string
name_added(int i, int count, name_order order)
{
	char name[32];
	int number = order == ASCENDING ? i : order == DESCENDING ? count - 1 - i
	    : (int)(((long)i * 7919) % count);

	if (order == VARIED)
		return varied_name(number);
	if (order == LONG) {
		(void)snprintf(name, sizeof name, "%06d", number);
		return std::string(249 - number % 50, 'L') + name;
	}
	(void)snprintf(name, sizeof name, "name-%06d", number);
	return name;
}

// Names are added while blocks are added under slots already handed out;
// then the scan's order must be the names' byte order: sorted whole when
// they are few, and in parts merged by stretches of the alphabet when they
// are many, whatever order they came in (sorted parts that all fall into
// one stretch, or that each span them all) and however unevenly they
// divide into parts; and by every byte of the names, as unsigned bytes.
TEST(ListingStore, SlotsStayPutAndComeOutInTheNamesOrder)
{
	const struct {
		int count;
		name_order order;
	} rows[] = {
		{1, ASCENDING},
		{5000, SCATTERED},
		{40000, ASCENDING},
		{40000, DESCENDING},
		{40000, SCATTERED},
		{40013, SCATTERED},
		{3000, VARIED},
		{40000, VARIED},
		{10000, LONG},	// 2.3 MB of names, past the largest block of them
	};

	for (const auto &row : rows) {
		std::vector<listing_slot *> handed_out;
		std::set<std::string> names;

		clear_listing();
		for (int i = 0; i < row.count; i++) {
			std::string name = name_added(i, row.count, row.order);
			listing_slot *slot = add_to_listing(name.c_str());
			ASSERT_NE(slot, nullptr);
			EXPECT_EQ(slot->name, name);
			EXPECT_EQ(slot->state.load(), SLOT_WAITING);
			handed_out.push_back(slot);
			names.insert(name);
		}
		ASSERT_EQ(listing_length(), (size_t)row.count);
		for (int i = 0; i < row.count; i++)
			ASSERT_EQ(listing_slot_at((size_t)i), handed_out[(size_t)i]) << i;
		ASSERT_EQ(order_listing(), 0);
		std::set<std::string>::const_iterator expected = names.begin();
		for (size_t position = 0; position < (size_t)row.count; position++, ++expected)
			ASSERT_EQ(listing_in_order(position)->name, *expected)
			    << row.count << " names, order " << row.order << ", at " << position;
		clear_listing();
		EXPECT_EQ(listing_length(), (size_t)0);
	}
}

TEST(ListingStore, AnEmptyListingIsOrdered)
{
	clear_listing();
	EXPECT_EQ(order_listing(), 0);
	EXPECT_EQ(listing_length(), (size_t)0);
}

// Out of address space while names are added: the listing says so with
// NULL, and what it holds already stays as it was.
TEST(ListingStore, RunningOutOfMemoryIsSaidAndKeepsWhatIsThere)
{
	if (UNDER_A_SANITIZER)
		GTEST_SKIP() << "a sanitizer cannot run under an address space limit";
	EXPECT_EQ(status_in_child([]() {
		// 32 MiB more than the process has mapped already (threads of
		// earlier tests in this process may have reserved much).
		const size_t room = (size_t)32 << 20;
		char name[64];
		size_t added = 0;

		clear_listing();
		if (!limit_address_space(room))
			return 3;
		for (;;) {
			(void)snprintf(name, sizeof name, "%058zu", added);
			listing_slot *slot = add_to_listing(name);
			if (slot == NULL)
				break;
			if (++added > room / 64)
				return 4;	// more than the address space can hold
		}
		if (added == 0 || listing_length() != added)
			return 5;
		for (size_t i = 0; i < added; i += 997) {
			(void)snprintf(name, sizeof name, "%058zu", i);
			if (strcmp(listing_slot_at(i)->name, name) != 0)
				return 6;
		}
		clear_listing();
		return listing_length() == 0 ? 0 : 7;
	}), 0);
}

// Out of address space for the next block of names while the slots still
// have room: smaller blocks are taken, as long as one holds the name.  A
// name for which even that cannot be had is refused with NULL, not kept
// somewhere it does not fit, and the names before it stay as they were.
TEST(ListingStore, ANameWithoutRoomForItsBlockTakesASmallerOneOrIsRefused)
{
	if (UNDER_A_SANITIZER)
		GTEST_SKIP() << "a sanitizer cannot run under an address space limit";
	int status = status_in_child([]() {
		// Names of 255 bytes take 256 with their end: the blocks of names
		// (64 KiB doubling to 1 MiB) are exactly full after 256 + 512 +
		// 1,024 + 2,048 + 4,096 + 4,096 of them, and the slots' block then
		// in use holds 16,320: the names that follow need no new slots.
		const int full = 12032;
		const size_t room = (size_t)256 << 10;
		char number[16];
		int kept;

		clear_listing();
		for (int i = 0; i < full; i++) {
			(void)snprintf(number, sizeof number, "%06d", i);
			if (add_to_listing((std::string(249, 'L') + number).c_str()) == NULL)
				return 3;
		}
		if (!limit_address_space(room))
			return 4;
		if (!limit_holds((size_t)1 << 20))
			return LIMIT_DOES_NOT_HOLD;
		for (kept = full;; kept++) {
			(void)snprintf(number, sizeof number, "%06d", kept);
			if (add_to_listing((std::string(249, 'L') + number).c_str()) == NULL)
				break;
		}
		if (kept - full < (int)(room / 256 / 2))
			return 5;	// the room went unused: no smaller block was taken
		if (listing_length() != (size_t)kept)
			return 6;
		for (int i = 0; i < kept; i += i < full ? 97 : 1) {
			(void)snprintf(number, sizeof number, "%06d", i);
			if (listing_slot_at((size_t)i)->name != std::string(249, 'L') + number)
				return 7;
		}
		return 0;
	});
	if (status == LIMIT_DOES_NOT_HOLD)
		GTEST_SKIP() << "memory reserved earlier in this process serves the names";
	EXPECT_EQ(status, 0);
}

// A block of slots big enough for huge pages is mapped with room to align
// it; where the address space has room for the block but not for that,
// the block is still had, in ordinary pages, and the name is added.
TEST(ListingStore, ABlockWithoutRoomToAlignIsStillHad)
{
	if (UNDER_A_SANITIZER)
		GTEST_SKIP() << "a sanitizer cannot run under an address space limit";
	EXPECT_EQ(status_in_child([]() {
		// The first blocks hold 1,024 + 2,048 + 4,096 + 8,192 slots; the
		// next one is 2 MiB of slots, which are 128 bytes each.
		const int before_the_block = 15360;
		const size_t block_bytes = (size_t)16384 * sizeof(listing_slot);

		if (block_bytes != (size_t)2 << 20)
			return 2;	// the layout this row is about has changed
		clear_listing();
		for (int i = 0; i < before_the_block; i++)
			if (add_to_listing(name_added(i, before_the_block, ASCENDING).c_str()) == NULL)
				return 3;
		if (!limit_address_space(block_bytes + block_bytes / 2))
			return 4;
		listing_slot *slot = add_to_listing("the-first-of-the-block");
		if (slot == NULL)
			return 5;
		if (listing_length() != (size_t)before_the_block + 1
		    || strcmp(listing_slot_at((size_t)before_the_block)->name,
		    "the-first-of-the-block") != 0 || slot->state.load() != SLOT_WAITING)
			return 6;
		return 0;
	}), 0);
}

// Orders `count` names with `room` bytes of address space beyond what is
// mapped; the exit status says how it went (0: as `result` wants).
int
order_with_room(int count, size_t room, int result)
{
	clear_listing();
	for (int i = 0; i < count; i++)
		if (add_to_listing(name_added(i, count, SCATTERED).c_str()) == NULL)
			return 3;
	if (!limit_address_space(room))
		return 4;
	if (order_listing() != result)
		return 5;
	if (listing_length() != (size_t)count)
		return 6;
	for (int p = 0; result == 0 && p < count; p++)
		if (listing_in_order((size_t)p)->name != name_added(p, count, ASCENDING))
			return 7;
	return 0;
}

// Ordering many names with little address space left: no room for the
// order at all says so; room for it but not for the merge of the sorted
// parts still gives the names' order, sorted whole; and room for the merge
// but for few threads or none, the parts that no thread took are sorted
// and merged by the scan's own.
// Each row runs in a new process of this program, whose heap holds no
// room that earlier tests freed.
TEST(ListingStore, OrderingWithoutMemoryFailsOrSortsWhole)
{
	if (UNDER_A_SANITIZER)
		GTEST_SKIP() << "a sanitizer cannot run under an address space limit";
	const int count = 200000;
	const size_t order_bytes = (size_t)count * sizeof(listing_place);
	const struct {
		size_t room;	// address space left beyond what is mapped
		int result;	// of order_listing
	} rows[] = {
		{0, -1},
		{order_bytes + order_bytes / 2, 0},
		{2 * order_bytes + order_bytes / 2, 0},
	};
	const char *row_asked = getenv("KEEPWORK_ORDERING_ROW");

	if (row_asked != NULL) {
		size_t row = (size_t)atoi(row_asked);
		// exit, not _exit: this process made a scratch directory of its own
		exit(row < sizeof rows / sizeof rows[0]
		    ? order_with_room(count, rows[row].room, rows[row].result) : 8);
	}
	for (size_t row = 0; row < sizeof rows / sizeof rows[0]; row++) {
		pid_t child = fork();

		ASSERT_GE(child, 0);
		if (child == 0) {
			char number[16];

			(void)snprintf(number, sizeof number, "%zu", row);
			(void)setenv("KEEPWORK_ORDERING_ROW", number, 1);
			execl("/proc/self/exe", "/proc/self/exe",
			    "--gtest_filter=ListingStore.OrderingWithoutMemoryFailsOrSortsWhole",
			    (char *)NULL);
			_exit(9);
		}
		int status = 0;
		ASSERT_EQ(waitpid(child, &status, 0), child);
		ASSERT_TRUE(WIFEXITED(status)) << rows[row].room << ": " << status;
		EXPECT_EQ(WEXITSTATUS(status), 0) << rows[row].room;
	}
}

}  // namespace
