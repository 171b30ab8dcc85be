// SPDX-License-Identifier: MIT
// The small durable file that records where an in-place run is, and the folder calls around it:
// created exclusively with its space reserved, written at offsets, made durable, found again,
// removed with its folder synced. Also where such a file may live: next to the file it guards
// (after following links) or in the per-user state folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/mapped_file.h"
#include "platform/platform_namespace.h"

namespace varnix_ostrel::platform {

struct journal_handle {
    std::intptr_t file = -1;  // POSIX: the descriptor; Windows: the HANDLE; -1 when closed
};

enum class journal_create : int {
    created,  // new, its space reserved, held (hold_journal), its folder synced where it could be
    exists,   // a file of that name is there already: nothing changed
    refused,  // no permission, a name too long, no space, ...: nothing is left behind
};

// Creates `path` exclusively with `size` bytes reserved and `head` (`head_length` bytes) at its
// start, durable before the name appears: the file is made under `path` + ".new", synced, then
// linked to `path` (which fails when `path` exists) and its folder synced, so a crash never
// leaves a journal without its header. A crash in between can leave the ".new" file, which
// remove_journal_file(path + ".new") takes away. With `publish` false the file is left under
// the ".new" name, held, its head written but not synced, for publish_journal_file.
[[nodiscard]] journal_create create_journal_file(const std::string& path, std::uint64_t size,
                                                 const void* head, std::size_t head_length,
                                                 journal_handle& h, bool publish = true);
// The rest of a creation that was not published: everything written to the ".new" file synced
// (so its first record's sync is this one), then linked to `path` (refused when `path` exists),
// the ".new" name removed, and the folder synced. False when the file could not be synced or
// linked; the ".new" file then stays for the caller to remove.
[[nodiscard]] bool publish_journal_file(const std::string& path, const journal_handle& h);
// Opens an existing journal for reading and writing. Never follows a link and never waits (a FIFO
// in its place): `not_regular` for anything but a regular file.
enum class journal_open : int { opened, missing, not_regular, failed };
[[nodiscard]] journal_open open_journal_file(const std::string& path, journal_handle& h);
// Whether the open journal is owned by the running user or by the owner of `file` (when given),
// and writable by no one else (group or others). Windows: always true (ACLs guard the folder).
[[nodiscard]] bool journal_trusted(const journal_handle& h, const mapped_file* file);
// A journal is held by the run that made it or opened it, from its creation (before its name
// appears) until it is closed, so no other run uses, moves or removes it meanwhile. Takes that
// hold on an open journal: false when another run has it (POSIX: an flock lock; Windows: the
// open itself shares nothing but deletion, so this is always true there). A system without the
// lock leaves journals unheld.
[[nodiscard]] bool hold_journal(const journal_handle& h);
// After open_journal_file failed: whether that was because another run holds the journal
// (Windows: a sharing violation; POSIX: never, the open does not see holds).
[[nodiscard]] bool journal_held_elsewhere(const std::string& path);
// Exact writes and reads at an offset; false on any shortfall.
[[nodiscard]] bool write_journal_at(const journal_handle& h, std::uint64_t offset, const void* data,
                                    std::size_t length);
[[nodiscard]] bool read_journal_at(const journal_handle& h, std::uint64_t offset, void* data,
                                   std::size_t length);
[[nodiscard]] bool journal_file_size(const journal_handle& h, std::uint64_t& size);
// Waits until the storage holds what was written (POSIX: fdatasync; Windows: FlushFileBuffers).
[[nodiscard]] bool sync_journal(const journal_handle& h);
void close_journal_file(journal_handle& h);

// True when something of that name is there (a link is not followed).
[[nodiscard]] bool journal_exists(const std::string& path);

// Removes the file, then syncs its folder unless `durably` is false (Windows has no folder sync:
// the removal alone). Called while the journal is still open, so the hold ends only once the name
// is gone.
[[nodiscard]] bool remove_journal_file(const std::string& path, bool durably = true);

// The folder of the file that `path` names after following every symbolic link, and the file's
// own name there. False when the path cannot be resolved.
[[nodiscard]] bool resolve_file_place(const char* path, std::string& folder, std::string& name);

// The longest file name the folder takes (NAME_MAX; 255 where unknown).
[[nodiscard]] std::size_t longest_name_in(const std::string& folder);

// The per-user state folder for ostrel: `xdg_state_home`/ostrel when that is an absolute path,
// else `home`/.local/state/ostrel (the caller passes $XDG_STATE_HOME and $HOME); Windows ignores
// both and takes %LOCALAPPDATA%\ostrel. Created (with its parents) when `create`. Empty when there
// is none.
[[nodiscard]] std::string state_folder(const char* xdg_state_home, const char* home, bool create);

// The names in `folder` that end with `suffix` (not recursive); empty when it cannot be read.
[[nodiscard]] std::vector<std::string> names_ending_with(const std::string& folder,
                                                         const std::string& suffix);

// The path separator of this system, to join a folder and a name.
[[nodiscard]] char path_separator();

// Device and inode (Windows: volume serial and file index) of the open file: hints only, since
// they change with a re-plugged disk or on vfat.
void file_ids(const mapped_file& mf, std::uint64_t& device, std::uint64_t& inode);

// What names the open file across a reboot: its volume (POSIX: statfs's f_fsid where it is not
// zero, which ext4 and btrfs take from the volume's UUID, else the device; Windows: the volume
// serial number), its inode (Windows: the file index), and whether the file system's inode
// numbers may change at a remount (FAT, exFAT, FUSE: decided by the file system's type).
struct file_identity {
    std::uint64_t volume = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool inode_unstable = false;
};
void identify_file(const mapped_file& mf, file_identity& id);

// Whether [offset, offset + length) of the file lies inside the mapped view `v`.
[[nodiscard]] inline bool view_holds(const file_view& v, std::uint64_t offset, std::size_t length) {
    return v.data != nullptr && offset >= v.offset && offset - v.offset <= v.length &&
           length <= v.length - (offset - v.offset);
}

// Writes the changed pages of [offset, offset + length) of the view `v` back and waits for them
// (POSIX: msync MS_SYNC; Windows: FlushViewOfFile, then FlushFileBuffers on the file).
[[nodiscard]] bool sync_view_range(const mapped_file& mf, const file_view& v, std::uint64_t offset,
                                   std::size_t length);

// Starts writing the changed pages of [offset, offset + length) of `v` back without waiting for
// the storage (Linux: sync_file_range with SYNC_FILE_RANGE_WRITE; other POSIX systems: msync
// MS_ASYNC; Windows: FlushViewOfFile alone, which writes the pages changed through `v`). It makes
// nothing durable: sync_view_range of the range must still follow, through any view of it once
// this was called through the view that changed the pages. False when the system refused.
[[nodiscard]] bool start_view_write_back(const mapped_file& mf, const file_view& v,
                                         std::uint64_t offset, std::size_t length);

}  // namespace varnix_ostrel::platform
