// SPDX-License-Identifier: MIT
// Token sources that feed the parser, and the insertion-ordered lists that hold descriptors in
// groups and groups in a CmdLine, with their walkers.
#pragma once

#include "cmdline/cmd_cxx17.h"

namespace ostrelargs {

class CmdArg;

// Hands out one token after the other; null when exhausted, and null ever after.
class CmdArgSource {
  public:
    virtual ~CmdArgSource() = default;
    [[nodiscard]] virtual const char* next_token() = 0;
    // True when a returned token's text may change or go away after a later call, so that a
    // value kept from it must be copied.
    [[nodiscard]] virtual bool is_temporary() const = 0;
};

// A source over an array of C strings, borrowed: the caller keeps the array alive for as long as
// values taken from it are used. `count` must not be negative. A null entry ends the source.
class CmdArgvSource : public CmdArgSource {
  public:
    CmdArgvSource(int count, const char* const* tokens);

    [[nodiscard]] const char* next_token() override;
    [[nodiscard]] bool is_temporary() const override;

    int count;
    int index = 0;
    const char* const* tokens;
};

// One link of a list; defined inside the library.
struct CmdPtrLink;

// An append-only list of pointers. It always owns its links; it owns its items only while
// `owns_items` is set, and then the typed list's destructor deletes them.
class CmdPtrList {
  public:
    CmdPtrList() = default;
    CmdPtrList(const CmdPtrList&) = delete;
    CmdPtrList& operator=(const CmdPtrList&) = delete;
    virtual ~CmdPtrList();

    bool owns_items = false;
    int count = 0;
    CmdPtrLink* head = nullptr;
    CmdPtrLink* tail = nullptr;

  protected:
    // A null item is ignored.
    void append_item(void* item);
};

// Walks a list from the head it had when the walker was made; walking leaves the list alone.
class CmdPtrWalk {
  public:
    explicit CmdPtrWalk(const CmdPtrList& list) : at(list.head) {}
    virtual ~CmdPtrWalk() = default;

    CmdPtrLink* at;  // link of the item that next returns next

  protected:
    [[nodiscard]] void* next_item();
};

// Descriptors of one group, in the order they were added.
class CmdArgGroup : public CmdPtrList {
  public:
    ~CmdArgGroup() override;
    void append(CmdArg* arg) { append_item(arg); }
};

// The groups of a CmdLine, in order.
class CmdGroupList : public CmdPtrList {
  public:
    ~CmdGroupList() override;
    void append(CmdArgGroup* group) { append_item(group); }
};

class CmdArgGroupWalk : public CmdPtrWalk {
  public:
    explicit CmdArgGroupWalk(const CmdArgGroup& group) : CmdPtrWalk(group) {}
    [[nodiscard]] CmdArg* next() { return static_cast<CmdArg*>(next_item()); }
};

class CmdGroupListWalk : public CmdPtrWalk {
  public:
    explicit CmdGroupListWalk(const CmdGroupList& list) : CmdPtrWalk(list) {}
    [[nodiscard]] CmdArgGroup* next() { return static_cast<CmdArgGroup*>(next_item()); }
};

}  // namespace ostrelargs
