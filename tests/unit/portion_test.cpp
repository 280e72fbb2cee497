// The portions in which a directory too large for memory is listed.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "child_process.h"
#include "platform/host/host.h"

namespace {

// Names whose byte order differs from the order they are offered in, and
// from what a signed comparison of their bytes would give.
std::vector<std::string>
names_to_offer(void)
{
	std::vector<std::string> names = {"a", "B", "b", "aa", "a b", "\xc3\xa9t\xc3\xa9",
	    "\x7f", "~", "Z.TXT", "\x01", std::string(255, 'z'), "0", "00", "1"};

	for (int i = 0; i < 300; i++)
		names.push_back("F" + std::to_string(i * 7919 % 1000));
	std::sort(names.begin(), names.end());
	names.erase(std::unique(names.begin(), names.end()), names.end());
	return names;
}

// Every portion of `room` names, each pass offered the names in another order.
std::vector<std::vector<std::string>>
portions_of(const std::vector<std::string> &names, size_t room)
{
	std::vector<std::vector<std::string>> portions;
	std::vector<std::string> offered = names;
	std::mt19937 shuffler(7);

	forget_portions();
	do {
		std::shuffle(offered.begin(), offered.end(), shuffler);
		EXPECT_EQ(begin_portion(room), 0);
		for (const std::string &name : offered)
			offer_name(name.c_str());
		std::vector<std::string> portion;
		for (size_t i = 0; i < portion_length(); i++)
			portion.push_back(portion_name(i));
		end_portion();
		std::sort(portion.begin(), portion.end());
		portions.push_back(portion);
	} while (more_portions() && portions.size() <= names.size());
	return portions;
}

TEST(Portions, FollowOneAnotherInByteOrderAndHoldEveryNameOnce)
{
	const std::vector<std::string> names = names_to_offer();

	for (size_t room : {(size_t)1, (size_t)2, (size_t)3, (size_t)7, (size_t)64,
	    names.size() - 1, names.size(), names.size() + 5}) {
		SCOPED_TRACE(room);
		std::vector<std::vector<std::string>> portions = portions_of(names, room);
		std::vector<std::string> all;
		for (size_t i = 0; i < portions.size(); i++) {
			// Only the last may be short: a portion takes all the room it has.
			if (i + 1 < portions.size()) {
				EXPECT_EQ(portions[i].size(), room);
			}
			EXPECT_LE(portions[i].size(), room);
			all.insert(all.end(), portions[i].begin(), portions[i].end());
		}
		EXPECT_EQ(all, names);
		EXPECT_EQ(portions.size(), (names.size() + room - 1) / room);
	}
}

// A name offered again in a later pass is not taken twice, and one that
// appears between passes is taken in its place, if it is above the floor.
TEST(Portions, NamesThatComeAndGoBetweenPassesKeepTheOrder)
{
	forget_portions();
	ASSERT_EQ(begin_portion(2), 0);
	for (const char *name : {"d", "b", "c", "a"})
		offer_name(name);
	end_portion();			// a, b
	ASSERT_TRUE(more_portions());
	ASSERT_EQ(begin_portion(2), 0);
	for (const char *name : {"d", "a", "bb", "0", "b"})	// c gone, bb and 0 new
		offer_name(name);
	std::vector<std::string> second;
	for (size_t i = 0; i < portion_length(); i++)
		second.push_back(portion_name(i));
	end_portion();
	std::sort(second.begin(), second.end());
	EXPECT_EQ(second, (std::vector<std::string>{"bb", "d"}));
	EXPECT_FALSE(more_portions());
}

TEST(Portions, RoomThatCannotBeHadIsRefused)
{
	for (size_t room : {(size_t)0, (size_t)UINT32_MAX + 1}) {
		SCOPED_TRACE(room);
		EXPECT_EQ(begin_portion(room), -1);
		EXPECT_EQ(portion_length(), 0u);
		offer_name("a");	// nowhere to keep it: not kept
		EXPECT_EQ(portion_length(), 0u);
	}
	forget_portions();
}

// Under 1 MiB more address space, room for 100,000 names (26 MB) is
// refused and nothing kept of it; room for 1,000 is had.
int
room_within_the_address_space(void)
{
	if (!limit_address_space((size_t)1 << 20))
		return 1;
	if (begin_portion(100000) != -1)
		return 2;
	offer_name("a");
	if (portion_length() != 0)
		return 3;
	if (begin_portion(1000) != 0)
		return 4;
	offer_name("a");
	if (portion_length() != 1 || strcmp(portion_name(0), "a") != 0)
		return 5;
	forget_portions();
	return 0;
}

TEST(Portions, RoomIsHadOnlyWithinTheAddressSpace)
{
	if (UNDER_A_SANITIZER)
		GTEST_SKIP() << "a sanitizer's shadow memory needs the address space";
	EXPECT_EQ(status_in_child(room_within_the_address_space), 0);
}

}  // namespace
