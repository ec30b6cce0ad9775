/*
 * Exercises a string list held in one block: header, then slot pointers growing upward, while
 * string bytes fill the block from its end downward. Tests go through the public calls and also
 * read the header fields, so they pin both results and byte accounting: a string costs its length
 * plus a terminator plus an 8-byte slot. Insert and push take the address of the list pointer
 * because growth moves the block. Failures return -1 or null and record a code that stays until
 * another is recorded, so tests clear it where a stale one could mislead.
 */
#include "core/list.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"

namespace {

// Owns one list for the length of a test. Calls that may grow the list get &h.list, so the
// destructor frees the block in use at the end, not the one first allocated.
struct ListHolder {
  StringList* list;
  explicit ListHolder(int size) : list(VLIBCListAlloc(size)) {}
  ~ListHolder() { VLIBCListFree(list); }
};

// One past the last byte of the block, computed from the size in the header.
char* BlockEnd(StringList* l) { return reinterpret_cast<char*>(l) + l->size; }
// The slot array starts right behind the header, hence l + 1.
const char* const* Slots(const StringList* l) { return reinterpret_cast<const char* const*>(l + 1); }

// Copies the items out, so the result outlives later growth. A gap slot comes out as "", the same
// as a stored empty string.
std::vector<std::string> Items(const StringList* l) {
  std::vector<std::string> out;
  for (int i = 0; i < l->count; i++) out.emplace_back(VLIBCListGet(l, i));
  return out;
}

void ExpectError(int code) { EXPECT_EQ(VLIBCErrorCode(), code); }

TEST(ListAlloc, SizeIsRaisedTo512AndHeaderCounts32Bytes) {
  // 0, 100 and -5 are below the minimum and become 512; 512 and 1024 are kept as asked.
  for (int asked : {0, 100, -5, 512, 1024}) {
    ListHolder h(asked);
    ASSERT_NE(h.list, nullptr);
    int size = asked < 512 ? 512 : asked;
    EXPECT_EQ(h.list->size, size) << asked;
    EXPECT_EQ(h.list->count, 0);
    // The shared empty byte at the end is not charged: 512 gives 480 free, not 479.
    EXPECT_EQ(h.list->free, size - 32);
    EXPECT_EQ(h.list->top, BlockEnd(h.list));
    EXPECT_EQ(h.list->empty, BlockEnd(h.list) - 1);
    EXPECT_EQ(*h.list->empty, '\0');
  }
}

TEST(ListInsert, LayoutAndAccountingOfOneBlock) {
  ListHolder h(512);
  ASSERT_EQ(VLIBCListPush(&h.list, "abc"), 0);
  ASSERT_EQ(VLIBCListPush(&h.list, "de"), 1);
  StringList* l = h.list;
  // "abc" takes 4 bytes and a slot, "de" 3 and a slot: 480 - 12 - 11 = 457.
  EXPECT_EQ(l->free, 480 - (4 + 8) - (3 + 8));
  // The first string ends at the block's last byte, the next lies right below it.
  EXPECT_EQ(Slots(l)[0], BlockEnd(l) - 4);
  // The terminator of the first string is the very byte that empty points to, which is why that
  // byte needs no room of its own.
  EXPECT_EQ(Slots(l)[0] + 3, l->empty);
  EXPECT_EQ(Slots(l)[1], BlockEnd(l) - 7);
  EXPECT_EQ(l->top, Slots(l)[1]);
  EXPECT_STREQ(VLIBCListGet(l, 0), "abc");
  EXPECT_STREQ(VLIBCListGet(l, 1), "de");
}

TEST(ListInsert, PushingTwoHundredStringsGrowsAndKeepsOrder) {
  ListHolder h(1024);
  std::vector<std::string> want;
  for (int i = 0; i < 200; i++) {
    // "item-" and 15 digits make 20 characters, 21 with the terminator.
    char s[21];
    snprintf(s, sizeof(s), "item-%015d", i);
    want.emplace_back(s);
    ASSERT_EQ(VLIBCListPush(&h.list, s), i);
  }
  EXPECT_EQ(Items(h.list), want);
  // 200 x (21 + 8) = 5800 bytes: 1024 doubles three times to 8192.
  EXPECT_EQ(h.list->size, 8192);
  EXPECT_EQ(h.list->free, 8192 - 32 - 200 * 29);
  EXPECT_EQ(VLIBCListFind(h.list, want[137].c_str()), 137);
}

TEST(ListInsert, FarIndexLeavesGapSlotsThatFindSkips) {
  ListHolder h(512);
  ASSERT_EQ(VLIBCListInsert(&h.list, 5, "x"), 5);
  EXPECT_EQ(h.list->count, 6);
  // Index 5 needs six slots but just one string: 480 - (2 + 48) = 430.
  EXPECT_EQ(h.list->free, 480 - (2 + 8 * 6));
  for (int i = 0; i < 5; i++) {
    // Gaps are told by address: their slots point at the block's empty byte. Find compares that
    // pointer, so a gap reads as "" yet does not match "".
    EXPECT_EQ(VLIBCListGet(h.list, i), h.list->empty) << i;
    EXPECT_STREQ(VLIBCListGet(h.list, i), "");
  }
  EXPECT_EQ(VLIBCListFind(h.list, ""), -1);
  EXPECT_EQ(VLIBCListFind(h.list, "x"), 5);
  // A real empty string stored later is found.
  ASSERT_EQ(VLIBCListPush(&h.list, ""), 6);
  EXPECT_EQ(VLIBCListFind(h.list, ""), 6);
}

TEST(ListInsert, InsertBelowCountShiftsLaterItems) {
  ListHolder h(512);
  for (const char* s : {"a", "b", "c"}) VLIBCListPush(&h.list, s);
  ASSERT_EQ(VLIBCListInsert(&h.list, 0, "z"), 0);
  EXPECT_EQ(Items(h.list), (std::vector<std::string>{"z", "a", "b", "c"}));
  ASSERT_EQ(VLIBCListInsert(&h.list, 2, "m"), 2);
  EXPECT_EQ(Items(h.list), (std::vector<std::string>{"z", "a", "m", "b", "c"}));
}

TEST(ListInsert, GrowthKeepsGapsAndCompactsRemovedStrings) {
  ListHolder h(512);
  VLIBCListInsert(&h.list, 2, "keep");
  std::string big(200, 'r');
  VLIBCListPush(&h.list, big.c_str());
  // Removal gives back the 8-byte slot alone, so 250 bytes are free and the next push, needing
  // 309, must grow.
  VLIBCListRemove(h.list, 3);
  // Needs more than is free: the block doubles, the removed 201 bytes are dropped.
  std::string next(300, 'n');
  ASSERT_EQ(VLIBCListPush(&h.list, next.c_str()), 3);
  EXPECT_EQ(h.list->size, 1024);
  // Two gap slots, "keep" with its slot and the new string: 992 - 29 - 309 = 654.
  EXPECT_EQ(h.list->free, 1024 - 32 - (8 + 8 + 5 + 8) - (301 + 8));
  // Gap slots must be pointed at the new block's empty byte; copied as they were, they would still
  // refer to the old block.
  EXPECT_EQ(VLIBCListGet(h.list, 0), h.list->empty);
  EXPECT_EQ(VLIBCListGet(h.list, 1), h.list->empty);
  EXPECT_STREQ(VLIBCListGet(h.list, 2), "keep");
  EXPECT_EQ(VLIBCListGet(h.list, 3), next);
}

TEST(ListInsert, StringTakenFromTheListSurvivesGrowth) {
  ListHolder h(512);
  std::string s(100, 's');
  // Four times 101 + 8 leaves 480 - 436 = 44 bytes, too few for a fifth copy.
  for (int i = 0; i < 4; i++) VLIBCListPush(&h.list, s.c_str());
  StringList* before = h.list;
  // The argument points into the block that growth replaces, so its bytes must be copied before
  // that block is given up.
  ASSERT_EQ(VLIBCListPush(&h.list, VLIBCListGet(h.list, 0)), 4);
  EXPECT_NE(h.list, before);  // it did grow
  EXPECT_EQ(VLIBCListGet(h.list, 4), s);
}

TEST(ListInsert, BadArgumentsAndImpossibleSizes) {
  ListHolder h(512);
  StringList* none = nullptr;
  EXPECT_EQ(VLIBCListInsert(nullptr, 0, "a"), -1);
  ExpectError(VERR_BAD_PARAM);
  EXPECT_EQ(VLIBCListInsert(&none, 0, "a"), -1);
  EXPECT_EQ(VLIBCListInsert(&h.list, 0, nullptr), -1);
  EXPECT_EQ(VLIBCListInsert(&h.list, -1, "a"), -1);
  ExpectError(VERR_BAD_PARAM);
  EXPECT_EQ(VLIBCListPush(&none, "a"), -1);
  ExpectError(VERR_BAD_PARAM);
  // INT_MAX slots can never fit an int-sized block: no wrap-around, no growth.
  StringList* before = h.list;
  EXPECT_EQ(VLIBCListInsert(&h.list, INT_MAX, "a"), -1);
  ExpectError(VERR_OUT_OF_MEMORY);
  // A refused insert leaves pointer, count and free as they were.
  EXPECT_EQ(h.list, before);
  EXPECT_EQ(h.list->count, 0);
  EXPECT_EQ(h.list->free, 480);
}

TEST(ListExpand, DoublingPastIntFailsWithoutTouchingTheList) {
  // Only the header is read before the size check, so a header alone will do.
  alignas(StringList) char fake[sizeof(StringList) + 8] = {};
  auto* l = reinterpret_cast<StringList*>(fake);
  // This is 2^30; doubled it is 2^31, one more than an int holds.
  l->size = INT_MAX / 2 + 1;
  // The header lies on the stack, so an expand that tried to free or copy the block here would
  // corrupt memory.
  EXPECT_EQ(VLIBCListExpand(l), nullptr);
  ExpectError(VERR_OUT_OF_MEMORY);
  EXPECT_EQ(l->size, INT_MAX / 2 + 1);
}

TEST(ListRemove, ReturnsItemAndShiftsLaterSlots) {
  ListHolder h(512);
  for (const char* s : {"a", "b", "c"}) VLIBCListPush(&h.list, s);
  int freeBefore = h.list->free;
  const char* removed = VLIBCListRemove(h.list, 1);
  ASSERT_NE(removed, nullptr);
  EXPECT_STREQ(removed, "b");  // still readable in the block
  // Just the slot is credited. The two bytes of "b" stay taken until growth compacts the block,
  // which keeps the returned pointer readable.
  EXPECT_EQ(h.list->free, freeBefore + 8);
  EXPECT_EQ(Items(h.list), (std::vector<std::string>{"a", "c"}));
}

TEST(ListRemove, GetRemoveFindRejectBadIndexes) {
  ListHolder h(512);
  EXPECT_EQ(VLIBCListRemove(h.list, 0), nullptr);  // empty list
  ExpectError(VERR_BAD_PARAM);
  VLIBCListPush(&h.list, "a");
  // With one item, 0 is the sole valid index; 1 equals count, the nearest index past the end.
  for (int bad : {-1, 1, 7}) {
    // Clears the code of the call before, which would otherwise satisfy the check below.
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCListRemove(h.list, bad), nullptr) << bad;
    ExpectError(VERR_BAD_PARAM);
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCListGet(h.list, bad), nullptr) << bad;
    ExpectError(VERR_BAD_PARAM);
  }
  EXPECT_EQ(VLIBCListRemove(nullptr, 0), nullptr);
  EXPECT_EQ(VLIBCListGet(nullptr, 0), nullptr);
  EXPECT_EQ(VLIBCListFind(nullptr, "a"), -1);
  EXPECT_EQ(VLIBCListFind(h.list, nullptr), -1);
  ExpectError(VERR_BAD_PARAM);
  // Absence is no failure: nothing is recorded.
  VLIBCErrorSet(VERR_EXISTS, "marker", 1);
  EXPECT_EQ(VLIBCListFind(h.list, "A"), -1);
  ExpectError(VERR_EXISTS);
  EXPECT_EQ(h.list->count, 1);
  VLIBCListFree(nullptr);
  VLIBCListReset(nullptr);
}

TEST(ListReset, EmptiesAndReusesTheWholeBlock) {
  ListHolder h(512);
  std::string s(50, 'q');
  for (int i = 0; i < 8; i++) VLIBCListPush(&h.list, s.c_str());
  StringList* block = h.list;
  VLIBCListReset(h.list);
  EXPECT_EQ(h.list->count, 0);
  EXPECT_EQ(h.list->free, 480);
  EXPECT_EQ(h.list->top, BlockEnd(h.list));
  // 8 x 59 = 472 bytes fit again without growing.
  for (int i = 0; i < 8; i++) ASSERT_EQ(VLIBCListPush(&h.list, s.c_str()), i);
  // The same address shows that reset gave the room back: before it, 8 bytes were free and a ninth
  // string needed 59.
  EXPECT_EQ(h.list, block);
  EXPECT_EQ(h.list->free, 8);
  EXPECT_EQ(*h.list->empty, '\0');
}

TEST(ListDump2Str, JoinsAndStopsAtTheBufferSize) {
  ListHolder h(512);
  VLIBCListPush(&h.list, "ab");
  VLIBCListPush(&h.list, "cd");
  char buf[16];
  // Five bytes are exactly four characters and the terminator; the return value is the length
  // without it.
  EXPECT_EQ(VLIBCListDump2Str(h.list, "", buf, 5), 4);
  EXPECT_STREQ(buf, "abcd");
  memset(buf, 'X', sizeof(buf));
  EXPECT_EQ(VLIBCListDump2Str(h.list, "", buf, 4), -1);
  ExpectError(VERR_OVERFLOW);
  // "cd" would need a fifth byte, so output ends after the last item that fits whole.
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(buf[4], 'X');  // nothing written past the given size
  EXPECT_EQ(VLIBCListDump2Str(h.list, ", ", buf, sizeof(buf)), 6);
  EXPECT_STREQ(buf, "ab, cd");
  EXPECT_EQ(VLIBCListDump2Str(h.list, ", ", buf, 6), -1);
  ExpectError(VERR_OVERFLOW);
  // "ab, cd" needs 7 bytes. The separator goes together with the item it introduces, so no
  // trailing ", " is left.
  EXPECT_STREQ(buf, "ab");

  ListHolder empty(512);
  memset(buf, 'X', sizeof(buf));
  EXPECT_EQ(VLIBCListDump2Str(empty.list, "", buf, 1), 0);
  EXPECT_EQ(buf[0], '\0');
}

TEST(ListDump2Str, BadArguments) {
  ListHolder h(512);
  char buf[8];
  EXPECT_EQ(VLIBCListDump2Str(nullptr, "", buf, 8), -1);
  EXPECT_EQ(VLIBCListDump2Str(h.list, nullptr, buf, 8), -1);
  EXPECT_EQ(VLIBCListDump2Str(h.list, "", nullptr, 8), -1);
  // Size 0 leaves no room even for the terminator, so it counts as a bad argument rather than an
  // overflow.
  EXPECT_EQ(VLIBCListDump2Str(h.list, "", buf, 0), -1);
  ExpectError(VERR_BAD_PARAM);
}

}  // namespace
