// SPDX-License-Identifier: MIT
// Work on a mapped file that survives the file going away underneath: a page that the system
// cannot bring in (the file was cut short by another program, a read error of the disk) ends
// the guarded call with a result instead of killing the process (SIGBUS, or on Windows the
// in-page error exception, or an access violation on a page of a mapped file view, which is what
// wine raises when the disk has no room for the page).
#pragma once

#include <cstddef>
#include <cstring>

#include "platform/platform_namespace.h"

namespace varnix_ostrel::platform {

using guarded_body = void (*)(void* arg);

// Runs body(arg) on the calling thread. Returns true when it returned normally, false when it
// touched such a page; it was then left at that point, so it must hold nothing that needs
// releasing (no locks, no heap memory, no object with a destructor: none would run) and must
// leave its shared state valid after every store. After a fault the stack the body used is
// wiped (secure_wipe.h), so key material it copied to its locals or the system saved from its
// registers does not stay behind.
// Any number of threads may run guarded calls at once; a fault outside any guarded call still
// kills the process with the signal's default action. The first call registers with
// platform/signals.h, which from then on holds the handler for the process (POSIX: SIGBUS;
// Windows: a vectored exception handler).
[[nodiscard]] bool run_guarded(guarded_body body, void* arg);

// memcpy of `n` bytes out of (or into) a view, as a guarded call: false when a page of it could
// not be had, with `to` then holding part of the bytes at most.
[[nodiscard]] inline bool copy_guarded(void* to, const void* from, std::size_t n) {
    struct copy {
        void* to;
        const void* from;
        std::size_t n;
    } job{to, from, n};
    return run_guarded(
        [](void* arg) {
            const auto* c = static_cast<const copy*>(arg);
            std::memcpy(c->to, c->from, c->n);
        },
        &job);
}

}  // namespace varnix_ostrel::platform
