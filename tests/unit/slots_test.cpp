// The listing of an enumeration: slots that never move while names are
// added (workers use them meanwhile), and the scan's order of them.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "platform/host/host.h"

namespace {

// More names than the first blocks hold, added in an order that is not the
// scan's, so that blocks are added under slots already handed out and the
// sort has parts to merge.
TEST(ListingStore, SlotsStayPutAndComeOutInTheNamesOrder)
{
	const int count = 5000;
	std::vector<listing_slot *> handed_out;
	std::set<std::string> names;
	char name[32];

	clear_listing();
	for (int i = 0; i < count; i++) {
		(void)snprintf(name, sizeof name, "name-%05d", (i * 7919) % count);
		listing_slot *slot = add_to_listing(name);
		ASSERT_NE(slot, nullptr);
		EXPECT_STREQ(slot->name, name);
		EXPECT_EQ(slot->state.load(), SLOT_WAITING);
		handed_out.push_back(slot);
		names.insert(name);
	}
	ASSERT_EQ(listing_length(), (size_t)count);
	for (int i = 0; i < count; i++)
		ASSERT_EQ(listing_slot_at((size_t)i), handed_out[(size_t)i]) << i;
	ASSERT_EQ(order_listing(), 0);
	std::set<std::string>::const_iterator expected = names.begin();
	for (size_t position = 0; position < (size_t)count; position++, ++expected)
		ASSERT_EQ(listing_in_order(position)->name, *expected) << position;
	clear_listing();
	EXPECT_EQ(listing_length(), (size_t)0);
}

TEST(ListingStore, AnEmptyListingIsOrdered)
{
	clear_listing();
	EXPECT_EQ(order_listing(), 0);
	EXPECT_EQ(listing_length(), (size_t)0);
}

}  // namespace
