// SPDX-License-Identifier: MIT
// Token sources, descriptor groups and group lists: order, walking and who deletes what.
#include <gtest/gtest.h>

#include <vector>

#include "cmdline/cmd_arg.h"
#include "cmdline/cmd_internal.h"
#include "cmdline/cmd_lists.h"

using namespace ostrelargs;  // the argument library under test

namespace {

// Makes exactly the given number of calls and doesn't stop at null, so a test can ask beyond the
// end and see that null is repeated.
std::vector<const char*> drain(CmdArgSource& source, int calls) {
    std::vector<const char*> out;
    for (int i = 0; i < calls; ++i) out.push_back(source.next_token());
    return out;
}

TEST(ArgvSource, EmptySourceIsExhaustedAtOnce) {
    // With a count of 0 the array is not read, so it may be null.
    CmdArgvSource source(0, nullptr);
    EXPECT_EQ(source.next_token(), nullptr);
    EXPECT_EQ(source.next_token(), nullptr);
    // False means that a token stays valid after the next call, so a descriptor may borrow it
    // instead of copying.
    EXPECT_FALSE(source.is_temporary());
}

TEST(ArgvSource, HandsOutTokensInOrderThenNull) {
    const char* tokens[] = {"a", "b"};
    CmdArgvSource source(2, tokens);
    // Vectors of pointers compare addresses, so this proves that the source hands out the array's
    // own entries.
    const std::vector<const char*> expected = {tokens[0], tokens[1], nullptr, nullptr};
    EXPECT_EQ(drain(source, 4), expected);
    // Four calls were made, but the index stays at the count: calls beyond the end don't advance
    // it.
    EXPECT_EQ(source.index, 2);
}

TEST(ArgvSource, NullEntryEndsTheSourceForGood) {
    const char* tokens[] = {"a", nullptr, "c"};
    CmdArgvSource source(3, tokens);
    const std::vector<const char*> expected = {tokens[0], nullptr, nullptr};
    EXPECT_EQ(drain(source, 3), expected);
    // The index stops on the null entry. Later calls meet the same null again, so "c" is not
    // reached although the count includes it.
    EXPECT_EQ(source.index, 1);
}

TEST(ArgvSource, TakesTheProcessArgumentsShape) {
    char prog[] = "prog";
    char first[] = "-k";
    char* argv[] = {prog, first, nullptr};
    // Skips the program name, so the count is one less than the number of arguments.
    CmdArgvSource source(1, argv + 1);
    EXPECT_EQ(source.next_token(), first);
    EXPECT_EQ(source.next_token(), nullptr);
}

// A descriptor that counts its destructions.
struct CountedArg : CmdArgNote {
    explicit CountedArg(int& counter) : CmdArgNote('c', "counted", "d", 0), destroyed(counter) {}
    ~CountedArg() override { ++destroyed; }
    // A reference to a counter outside, because the count is read after the object is gone.
    int& destroyed;
};

struct CountedGroup : CmdArgGroup {
    explicit CountedGroup(int& counter) : destroyed(counter) {}
    ~CountedGroup() override { ++destroyed; }
    int& destroyed;
};

std::vector<CmdArg*> walk_all(const CmdArgGroup& group) {
    std::vector<CmdArg*> out;
    CmdArgGroupWalk walk(group);
    while (CmdArg* arg = walk.next()) out.push_back(arg);
    return out;
}

TEST(ArgGroup, KeepsInsertionOrderAndIgnoresNull) {
    int destroyed = 0;
    CountedArg a(destroyed), b(destroyed);
    CmdArgGroup group;
    EXPECT_FALSE(group.owns_items);
    group.append(&a);
    group.append(nullptr);
    EXPECT_EQ(group.count, 1);
    // The count alone would not reveal an empty link added by mistake; an unchanged tail does.
    CmdPtrLink* const tail = group.tail;
    group.append(nullptr);
    EXPECT_EQ(group.tail, tail);
    group.append(&b);
    EXPECT_EQ(group.count, 2);
    EXPECT_EQ(walk_all(group), (std::vector<CmdArg*>{&a, &b}));
    EXPECT_EQ(group.head->item, &a);
    EXPECT_EQ(group.tail->item, &b);
    // Walkers stop at this null, so append has to keep it on the last link.
    EXPECT_EQ(group.tail->next, nullptr);
}

TEST(ArgGroup, AppendNullToEmptyListChangesNothing) {
    CmdArgGroup group;
    group.append(nullptr);
    EXPECT_EQ(group.count, 0);
    EXPECT_EQ(group.head, nullptr);
    EXPECT_EQ(group.tail, nullptr);
    CmdArgGroupWalk walk(group);
    EXPECT_EQ(walk.next(), nullptr);
}

TEST(ArgGroup, WalkerSeesItemsAppendedBeforeItPassesTheEnd) {
    int destroyed = 0;
    CountedArg a(destroyed), b(destroyed), c(destroyed);
    CmdArgGroup group;
    group.append(&a);
    // Created while a is the only item. The walker follows the links as it is called and takes no
    // snapshot, so b and c are found because each is linked before the walker needs it.
    CmdArgGroupWalk early(group);
    group.append(&b);
    EXPECT_EQ(early.next(), &a);
    group.append(&c);
    EXPECT_EQ(early.next(), &b);
    EXPECT_EQ(early.next(), &c);
    EXPECT_EQ(early.next(), nullptr);
}

TEST(ArgGroup, WalkersAreIndependent) {
    int destroyed = 0;
    CountedArg a(destroyed), b(destroyed);
    CmdArgGroup group;
    group.append(&a);
    group.append(&b);
    CmdArgGroupWalk first(group);
    CmdArgGroupWalk second(group);
    EXPECT_EQ(first.next(), &a);
    EXPECT_EQ(first.next(), &b);
    EXPECT_EQ(second.next(), &a);
    // Walkers keep their position to themselves, so using two of them leaves the group as it was.
    EXPECT_EQ(group.count, 2);
}

TEST(ArgGroup, BorrowingGroupLeavesItsDescriptors) {
    int destroyed = 0;
    CountedArg a(destroyed);  // on the stack: a delete by the group would be caught by ASan
    {
        CmdArgGroup group;
        group.append(&a);
    }
    EXPECT_EQ(destroyed, 0);
}

TEST(ArgGroup, OwningGroupDeletesThroughTheVirtualDestructor) {
    int destroyed = 0;
    {
        CmdArgGroup group;
        // The destructor goes by this flag, so it may be set before or after appending, but then
        // every item must come from new.
        group.owns_items = true;
        group.append(new CountedArg(destroyed));
        group.append(new CountedArg(destroyed));
        // A text argument owns storage of its own; the leak checker sees if it is skipped.
        group.append(new CmdArgText('k', "key", "  String", "d", 0));
    }
    // Read after the block, when the group is gone. The text argument is not counted here.
    EXPECT_EQ(destroyed, 2);
}

TEST(GroupList, OwningListDestroysGroupsWhichKeepTheirOwnRule) {
    int groups_destroyed = 0;
    int args_destroyed = 0;
    // Declared outside the block, so it outlives the list and its own destruction comes after the
    // counts are checked.
    CountedArg borrowed(args_destroyed);
    {
        CmdGroupList list;
        list.owns_items = true;
        auto* keeps = new CountedGroup(groups_destroyed);
        keeps->append(&borrowed);
        auto* owns = new CountedGroup(groups_destroyed);
        // The two flags work separately: the list deletes both groups, and then each group decides
        // about its own descriptors. Here keeps leaves borrowed alone, while owns deletes its
        // item.
        owns->owns_items = true;
        owns->append(new CountedArg(args_destroyed));
        list.append(keeps);
        list.append(owns);

        CmdGroupListWalk walk(list);
        EXPECT_EQ(walk.next(), keeps);
        EXPECT_EQ(walk.next(), owns);
        EXPECT_EQ(walk.next(), nullptr);
    }
    EXPECT_EQ(groups_destroyed, 2);
    EXPECT_EQ(args_destroyed, 1);  // only the owning group's descriptor
}

TEST(GroupList, BorrowingListLeavesItsGroups) {
    int groups_destroyed = 0;
    CountedGroup group(groups_destroyed);
    {
        // A list borrows by default, as a group does, so a group on the stack may be appended.
        CmdGroupList list;
        list.append(&group);
    }
    EXPECT_EQ(groups_destroyed, 0);
}

}  // namespace
