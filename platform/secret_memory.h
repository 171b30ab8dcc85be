// SPDX-License-Identifier: MIT
// Where a run keeps its secrets (key bytes, a copy of the key text, the key schedules): memory
// that stays out of swap and core files, wiped before it is given back; and the process setting
// that keeps every other copy (stack, worker threads, buffers of data) out of other processes.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>

#include "platform/platform_namespace.h"
#include "platform/secure_wipe.h"

namespace varnix_ostrel::platform {

// For the rest of the process's life. Linux: not dumpable (prctl PR_SET_DUMPABLE 0), so a
// crash or a signal writes no core file, and other processes of the same user can no longer
// open its /proc/PID/mem, environ, maps and the like, nor attach a debugger; root can. The
// command line in /proc/PID/cmdline stays readable by everyone. Windows: a crash does not invoke
// Windows Error Reporting, so no report dump is written; the system has no way to close a
// process's memory to other processes of the same user.
void make_undumpable();

// `n` zero bytes on pages of their own, or null when the system has no memory to give. Locked
// into memory (mlock, VirtualLock) where the system allows it, silently left unlocked where it
// does not (a limit on locked memory, say); left out of core dumps (MADV_DONTDUMP) on Linux.
[[nodiscard]] void* acquire_secret_memory(std::size_t n);

// Wipes the `n` bytes at `p` (as acquired), unlocks them and gives the pages back. Null: nothing.
void release_secret_memory(void* p, std::size_t n);

// One T in secret memory for the lifetime of the object, value-initialised (all zero for the
// plain records it is meant for), wiped and released on every way out. When the system refuses
// the pages, the T lives on the heap instead, wiped before it is freed just the same.
template <typename T>
class secret {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "secret memory holds plain records, wiped as bytes");

  public:
    secret() {
        void* place = acquire_secret_memory(sizeof(T));
        on_heap_ = place == nullptr;
        if (on_heap_) place = ::operator new(sizeof(T));
        value_ = new (place) T{};
    }
    ~secret() {
        if (on_heap_) {
            secure_wipe(value_, sizeof(T));
            ::operator delete(value_);
        } else {
            release_secret_memory(value_, sizeof(T));
        }
    }
    secret(const secret&) = delete;
    secret& operator=(const secret&) = delete;

    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

  private:
    T* value_ = nullptr;
    bool on_heap_ = false;
};

// A text that grows in secret memory, for a secret typed at a prompt: when full it moves to a
// larger area and the old one is wiped and given back, so no byte of it ever sits on the heap.
// Always ends in a NUL. When the system has no memory to give, the text stays as it was and
// push_back answers false.
template <typename Char>
class secret_string {
  public:
    secret_string() = default;
    ~secret_string() { release_secret_memory(data_, capacity_ * sizeof(Char)); }
    secret_string(const secret_string&) = delete;
    secret_string& operator=(const secret_string&) = delete;

    [[nodiscard]] bool push_back(Char c) {
        if (size_ + 1 >= capacity_ && !reserve(capacity_ == 0 ? 256 : capacity_ * 2)) return false;
        data_[size_++] = c;
        data_[size_] = Char{};
        return true;
    }
    // Room for `n` units and the NUL; false when the system has no memory to give.
    [[nodiscard]] bool reserve(std::size_t n) {
        if (n + 1 <= capacity_) return true;
        auto* bigger = static_cast<Char*>(acquire_secret_memory((n + 1) * sizeof(Char)));
        if (bigger == nullptr) return false;
        for (std::size_t i = 0; i < size_; ++i) bigger[i] = data_[i];
        release_secret_memory(data_, capacity_ * sizeof(Char));
        data_ = bigger;
        capacity_ = n + 1;
        return true;
    }
    // Keeps the first `n` units (at most what is reserved); the rest is wiped.
    void resize_within(std::size_t n) {
        if (data_ == nullptr) return;
        if (n >= capacity_) n = capacity_ - 1;
        secure_wipe(data_ + n, (capacity_ - n) * sizeof(Char));
        size_ = n;
    }
    void clear() { resize_within(0); }

    // The reserved storage, for a system call to fill; null before anything is reserved.
    [[nodiscard]] Char* data() { return data_; }
    [[nodiscard]] const Char* data() const { return data_; }
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] bool empty() const { return size_ == 0; }

  private:
    Char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;  // units, the NUL's included
};

using secret_text = secret_string<char>;

}  // namespace varnix_ostrel::platform
