// SPDX-License-Identifier: MIT
// Token sources and the pointer lists behind descriptor groups.
#include "cmdline/cmd_lists.h"

#include "cmdline/cmd_arg.h"
#include "cmdline/cmd_internal.h"

namespace ostrelargs {

CmdArgvSource::CmdArgvSource(int token_count, const char* const* token_array)
    : count(token_count), tokens(token_array) {}

const char* CmdArgvSource::next_token() {
    if (index == count) return nullptr;
    const char* token = tokens[index];
    // A null entry ends the source for good: index stays on it.
    if (token == nullptr) return nullptr;
    ++index;
    return token;
}

bool CmdArgvSource::is_temporary() const {
    return false;
}

CmdPtrList::~CmdPtrList() {
    // The typed lists have already emptied the chain; free whatever a base-only list holds.
    CmdPtrLink* link = head;
    while (link != nullptr) {
        CmdPtrLink* following = link->next;
        delete link;
        link = following;
    }
}

void CmdPtrList::append_item(void* item) {
    if (item == nullptr) return;
    auto* link = new CmdPtrLink{nullptr, item};
    if (tail == nullptr) {
        head = link;
    } else {
        tail->next = link;
    }
    tail = link;
    ++count;
}

void* CmdPtrWalk::next_item() {
    if (at == nullptr) return nullptr;
    void* item = at->item;
    at = at->next;
    return item;
}

// Each typed list deletes its items through their own virtual destructors, so it must do the
// deleting itself: the base knows only void pointers.
template <typename Item>
static void release_chain(CmdPtrList& list) {
    CmdPtrLink* link = list.head;
    list.head = nullptr;
    list.tail = nullptr;
    while (link != nullptr) {
        CmdPtrLink* following = link->next;
        if (list.owns_items && link->item != nullptr) delete static_cast<Item*>(link->item);
        delete link;
        link = following;
    }
}

CmdArgGroup::~CmdArgGroup() {
    release_chain<CmdArg>(*this);
}

CmdGroupList::~CmdGroupList() {
    release_chain<CmdArgGroup>(*this);
}

}  // namespace ostrelargs
