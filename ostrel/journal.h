// SPDX-License-Identifier: MIT
// The crash journal of an in-place run: a small file beside the one being transformed (or in the
// per-user state folder) that says, before any block of a zone changes, which zone is about to
// change, which way, and what each 512-byte sector of it held before. After a crash the next run
// reads it and takes the file to one whole state.
//
// The file is a header and two record slots, written alternately: a torn or stale record is
// recognised by its checksum and its sequence number and never trusted, and the older slot then
// still describes the file (every zone it no longer covers was made durable before the newer
// record was written) once the zone the newer one would have moved is shown to be as it was
// (rule 3 below). A record's range is up to two zones: the one whose pages are still being
// written back and the one about to change (version 1 journals: one zone). The key never appears in
// it: the key check and the sector checks are AES outputs under keys derived from the run's key, so
// without the key they tell nothing about the file.
//
// Layout, little-endian. Header (512 bytes): "OSTRELJ\0", version u32, flags u32 (bit 0: the run
// encrypts), file length u64, device u64, inode u64, zone bytes u64, key check [16]; versions 1
// and 2: checksum u64 of the 64 bytes before it. From version 3 also: volume u64, identity flags
// u32 (bit 0: the file system's inode numbers do not survive a remount), name length u32, the
// file's name (at most journal_name_max bytes), and the checksum u64 at byte 504 of the 504 before
// it. Each slot (record_slot_size bytes): "OSTRELR\0", sequence u64, zone start u64, zone end
// u64, move u32, reason u32, sector count u32, tail length u32, tail bytes [32]; from version 3
// next start u64, next end u64, next count u32, sentinel count u32; then one check u64 per sector,
// (version 3) one per sector of the next zone, and (offset u64, check u64) per sentinel; last the
// checksum u64 of everything before it (version 1: over bytes; from version 2: over 64-bit
// words).
//
// ---- The protocol ----
//
// Each rule names the test that fails when it is broken.
//  1. Write-ahead: a record covering a range is durable (written and synced) before any block of
//     it changes; a zone's pages are durable before the record that no longer covers it.
//     (OstrelCrash.PowerCutImagesCatchAMissingWait, OstrelCrash.PowerCutImagesRecoverToAWholeState)
//  2. A record covers the zone being written back and the zone about to move; every byte before
//     the boundary is in state B, every byte after it in state A. Recovery sorts each sector of
//     the range by its checks and finishes it the way it was moving.
//     (OstrelCrash.ASectorCutAfterEachNumberOfBlocks,
//     OstrelCrash.KilledAtRandomInstantsRecoversEitherWay)
//  3. A record also carries the checks of the next zone it would move (as it is before that
//     move), and a new journal starts with record 0 holding those of the first zone. A slot that
//     fails its checksum is passed over only when every sector of the newest whole record's next
//     zone is still as it was; otherwise, and for a header or both slots unreadable (a journal of
//     zeros), code 10 naming the journal, which stays.
//     (OstrelJournalDamage.EveryBitOfHeaderAndSlots)
//  4. Identity: the header names the file's volume (statfs f_fsid where it is not zero, else the
//     device), inode, name and length. The journal beside the file under its own name is its
//     when the inode matches, or, on a file system whose inode numbers do not survive a remount
//     (FAT, exFAT, FUSE), when the name and length match; one anywhere else only when volume and
//     inode match; never on content alone. (OstrelIdentity.Table)
//  5. Sentinels: each record holds the checks of up to journal_sentinel_max sectors, the first of
//     zones before its range (state B). Recovery verifies them, and the recorded range, before it
//     writes anything: a file that fits neither state is code 10. A journal that is not this
//     file's is neither used nor removed; when the file fits the state it describes (a copy of
//     the interrupted file) the run stops with code 10 naming it, else it goes on as if there
//     were none. (OstrelIdentity.Table)
//  6. Trust: a journal is created 0600. One that is no regular file (a link, a FIFO, a folder),
//     owned by neither the running user nor the file's owner, or writable by group or others is
//     not used: one line naming it, code 10. (OstrelTrust.PlantedJournals)
//  7. Creation: a journal is made under NAME.new, held from the start; its header, record 0 and
//     the first move's record are written there and made durable by one sync, then it is linked
//     to its name (or renamed without replacing one) and its folder synced, all before the first
//     block moves; a folder that cannot be synced keeps it. Recovery, and the next creation,
//     remove a NAME.new that a kill or a power cut left.
//     (OstrelTrust.ALeftoverNewNameGoes, OstrelRuns.EveryFaultWithKillsAfterItRecoversToTheModel)
//  8. Failures: a record write or sync, or a zone sync, that fails before any block moved
//     removes the journal, code 11. Once a block has moved no block moves without a record: the
//     run stops where it is, code 7, and keeps the journal, whose newest durable record still
//     describes the file, for the next run. A page of the whole file that cannot be read: the
//     faulted zone undone and synced, the earlier zones put back each under its record, code 11.
//     The transform alone decides when the journal goes (journal_may_go in
//     ostrel/mapped_transform.h). The tests fail each record write, record sync, zone sync and
//     folder sync in turn inside the journal file's calls (platform/test_hooks.h), where a disk
//     would fail them. (OstrelCrash.AFailingJournalStopsTheRunWithItsJournal,
//     OstrelCrash.APutBackZoneThatCannotBeSyncedStopsThePutBack,
//     OstrelDiskFaults.EachJournalCallThatFailsEndsTheRunAsItsProtocolSays,
//     OstrelRuns.EveryFaultWithKillsAfterItRecoversToTheModel,
//     OstrelSafety.APageThatCannotBeHadPutsEveryBlockBack)
//  9. One run per file: a live run holds the file's locks (Windows: also a named mutex), and a
//     second run by any of its names is code 1 at once; only a holder that is gone (a killed
//     run's lock lingering) is waited for, up to 2 s. A journal is held by its run from its
//     creation, and a held one is never used, moved or removed by another run.
//     (OstrelRuns.TwoRunsOnOneFileOneTransformsTheOtherIsOne,
//     OstrelRuns.ARunBesideALiveRunOfATwinLeavesItsJournalAlone,
//     OstrelRuns.ARunRightAfterAKillRecoversIt)
// 10. After a success the journal goes without a folder sync: the file is durable in its whole
//     state by then, and a journal that a power cut brings back finds it whole. So a run killed
//     after its journal is gone had finished.
//     (OstrelRuns.AJournalBroughtBackAfterASuccessFindsTheFileWhole)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "aes/aes.h"
#include "platform/journal_file.h"

inline constexpr std::uint64_t journal_sector = 512;
inline constexpr std::uint32_t journal_version = 3;  // versions 1 and 2 are still read
inline constexpr std::size_t journal_header_size = 512;
inline constexpr const char* journal_suffix = ".ostrel-journal";
inline constexpr std::size_t journal_name_max = 255;
inline constexpr std::size_t journal_sentinel_max = 32;

// The file as a run sees it: state A is what it held before the run, state B every block
// transformed the run's way. At every moment the bytes before a boundary are in state B and the
// bytes after it in state A, except the range a record names, which is moving between them.
enum journal_move : std::uint32_t {
    MOVE_FORWARD = 1,    // A to B, the run going forward
    MOVE_PUT_BACK = 2,   // B to A, after a stop
    MOVE_FINISHING = 3,  // A to B, a recovery completing the run
    MOVE_UNDOING = 4,    // B to A, a recovery taking the file back
};

[[nodiscard]] inline bool moves_toward_b(std::uint32_t move) {
    return move == MOVE_FORWARD || move == MOVE_FINISHING;
}

// Why blocks are moving back, or why the journal stays after the run.
enum journal_reason : std::uint32_t {
    REASON_NONE = 0,
    REASON_SIGNAL = 1,  // a handled signal stopped the run
    // Code 6: a page went away under a view. The newest record is written once more with it,
    // so that a file cut short since can still be recovered (ostrel/recovery.h).
    REASON_FILE_CHANGED = 6,
    REASON_NOT_RESTORED = 7,    // code 7: the blocks could not all be put back
    REASON_JOURNAL_FAILED = 8,  // the journal could not be written; the run puts back
};

struct journal_header {
    std::uint32_t version = journal_version;
    bool encrypt = false;
    std::uint64_t file_length = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t zone_bytes = 0;  // the size of a zone, the unit a run moves and syncs
    std::uint8_t key_check[16] = {};
    // From version 3: what names the file across a reboot (platform/journal_file.h).
    std::uint64_t volume = 0;
    bool inode_unstable = false;
    std::string name;
};

// How many zones one record may cover: two from version 2 on, one before.
[[nodiscard]] inline std::uint64_t zones_per_record(const journal_header& h) {
    return h.version >= 2 ? 2 : 1;
}
// The most bytes a record's range spans, which its slot is sized for.
[[nodiscard]] inline std::uint64_t record_span(const journal_header& h) {
    return zones_per_record(h) * h.zone_bytes;
}

struct journal_record {
    std::uint64_t sequence = 0;
    std::uint64_t zone_start = 0;
    std::uint64_t zone_end = 0;
    std::uint32_t move = MOVE_FORWARD;
    std::uint32_t reason = REASON_NONE;
    // The tail step's zone (the last whole block and the 1..15 bytes after it) in state B's form
    // when the run encrypts and A's when it decrypts, i.e. always the ciphertext: the zone can
    // be rebuilt from it, whatever became of its bytes in the file.
    std::uint32_t tail_length = 0;
    // Unused by other zones, except a recovery's of a file cut short (reason 6): there the first
    // 8 bytes hold where the blocks it can tell end, and the 9th what the bytes after them are.
    std::uint8_t tail[32] = {};
    std::vector<std::uint64_t> checks;  // one per sector of the range, of its content before
    // Version 3: the zone the next record would move, and the checks of its sectors as they are
    // now (a tail zone: one check of its bytes padded to 32); an empty range when none follows.
    std::uint64_t next_start = 0;
    std::uint64_t next_end = 0;
    std::vector<std::uint64_t> next_checks;
    // Version 3: sectors before the range, in state B, and the checks of their content in A.
    struct sentinel {
        std::uint64_t offset;
        std::uint64_t check;
    };
    std::vector<sentinel> sentinels;
};

// The keys the journal's checks are formed with, derived through AES from the run's key.
struct journal_keys {
    aes::enc_schedule mac{};
    std::uint8_t lane_masks[32][16] = {};  // one per block position of a sector
    std::uint8_t key_check[16] = {};
};
void derive_journal_keys(const aes::enc_schedule* run_key, journal_keys& keys);
void wipe_journal_keys(journal_keys& keys);

// The keyed check of one sector at `file_offset` (a multiple of 512) of `bytes` (a multiple of
// 16, at most 512): every block masked by its position and encrypted on its own (so the work
// runs at the speed of the bulk ECB calls), the results folded by XOR with the offset and the
// length, and that encrypted once more; the first 8 bytes.
[[nodiscard]] std::uint64_t sector_check(const journal_keys& keys, std::uint64_t file_offset,
                                         const std::uint8_t* data, std::size_t bytes);
// The checks of every sector of [file_offset, file_offset + bytes), data pointing at the first.
void sector_checks(const journal_keys& keys, std::uint64_t file_offset, const std::uint8_t* data,
                   std::uint64_t bytes, std::uint64_t* out);

// Sized by record_span(header): the journal's size depends on the zone size only (versions 1
// and 2; slot_size_of and journal_bytes_of take any version's header).
[[nodiscard]] std::size_t record_slot_size(std::uint64_t span_bytes);
[[nodiscard]] std::uint64_t journal_file_bytes(std::uint64_t span_bytes);
[[nodiscard]] std::size_t slot_size_of(const journal_header& h);
[[nodiscard]] std::uint64_t journal_bytes_of(const journal_header& h);
// The check a tail zone of 17 to 31 bytes has as a next zone: its bytes padded with zeros.
[[nodiscard]] std::uint64_t tail_zone_check(const journal_keys& keys, std::uint64_t file_offset,
                                            const std::uint8_t* data, std::size_t bytes);

void encode_header(const journal_header& h, std::uint8_t out[journal_header_size]);
[[nodiscard]] bool decode_header(const std::uint8_t in[journal_header_size], journal_header& h);
// `out` holds record_slot_size(span) bytes; false when the record does not fit. `version`: the
// journal's, which says how the record's checksum is formed.
[[nodiscard]] bool encode_record(const journal_record& r, std::uint8_t* out, std::size_t slot,
                                 std::uint32_t version = journal_version);
// False for a torn, foreign or inconsistent slot.
[[nodiscard]] bool decode_record(const std::uint8_t* in, std::size_t slot, journal_record& r,
                                 std::uint32_t version = journal_version);

// The journal file of one run or one recovery.
class journal_file {
  public:
    journal_file() = default;
    journal_file(const journal_file&) = delete;
    journal_file& operator=(const journal_file&) = delete;
    ~journal_file() { close(); }

    // Creates the file (exclusively, its space reserved, held) with its header, under its
    // temporary name: the first record's write_record syncs both and gives it its name, so a run
    // pays one sync for them, and a run that ends before its first record leaves no journal.
    [[nodiscard]] platform::journal_create create(const std::string& path, const journal_header& h);
    // Opens an existing journal and reads its header and its newest whole record.
    // `unreadable`: the header or both slots cannot be read (zeros included); `not_regular`: a
    // link, a FIFO, a folder... in its place, never followed; `missing`: nothing of that name;
    // `held`: another run holds it (platform/journal_file.h); it is neither read nor touched.
    // A slot that fails its checksum while the other holds a record sets damaged_slot(); a slot
    // of zeros was never written. `no_record`: no record (or record 0 alone) yet.
    enum class read_result { ok, unreadable, no_record, not_regular, missing, held };
    [[nodiscard]] read_result open(const std::string& path,
                                   const platform::mapped_file* file = nullptr);
    // Writes `r` with the next sequence number into the slot not holding the newest record,
    // then waits until the storage has it. `r` is copied into buffers kept from record to
    // record: a run's records are megabytes, and fresh pages for each cost more than the copy.
    [[nodiscard]] bool write_record(const journal_record& r);
    // Version 3: whether record 0 is still to be written: no record yet, and none that holds the
    // first zone's checks.
    bool needs_record_zero() const {
        return header_.version >= 3 && latest_.sequence == 0 && latest_.next_end == 0;
    }
    // Writes record 0 (`r`, covering nothing, its next zone the first a run moves) into slot 0
    // and waits for the storage, before any record of a move: slot 1 then takes the first. A
    // journal still under its temporary name gets it durable with that first record instead.
    [[nodiscard]] bool write_record_zero(journal_record r);
    // Under its own name, all written so far durable (false: made, its first record to come).
    bool published() const { return published_; }
    // Removes the file, syncing its folder unless `durably` is false, then closes it.
    [[nodiscard]] bool remove(bool durably = true);
    void close() { platform::close_journal_file(handle_); }

    const journal_header& header() const { return header_; }
    const journal_record& latest() const { return latest_; }
    const std::string& path() const { return path_; }
    // The other slot failed its checksum (rule 3 of the protocol decides what that means).
    bool damaged_slot() const { return damaged_slot_; }
    // Owned by the running user or by the file's owner, and writable by nobody else (POSIX).
    bool trusted() const { return trusted_; }
    bool is_open() const { return handle_.file != -1; }

  private:
    platform::journal_handle handle_;
    std::string path_;
    journal_header header_;
    journal_record latest_;
    journal_record pending_;  // the record being written, its buffers reused
    int latest_slot_ = 1;     // the next record goes into the other one
    bool published_ = true;   // under its own name (false: made, its first record to come)
    bool damaged_slot_ = false;
    bool trusted_ = true;
    std::vector<std::uint8_t> buffer_;
    // The sentinels of the zones moved toward B so far, at most journal_sentinel_max, evenly
    // spread: one for every `sentinel_stride_` zones.
    std::vector<journal_record::sentinel> sentinels_;
    std::uint64_t sentinel_stride_ = 1;
    void note_sentinels(const journal_record& r);
    // What a journal just made or opened starts from: no record read, both slots unjudged.
    void start_over(const std::string& path);
    // Makes what was written durable: synced, or for an unpublished journal, published.
    [[nodiscard]] bool commit();
};

// Where a journal for `file_path` goes beside it, or "" when the name would be too long (or the
// path cannot be resolved).
[[nodiscard]] std::string journal_path_beside(const char* file_path);
// The per-user state folder (see platform/journal_file.h), from $XDG_STATE_HOME and $HOME.
[[nodiscard]] std::string journal_state_folder(bool create);
// Its name in the state folder: from the device, the inode and the length, so one folder serves
// every file.
[[nodiscard]] std::string journal_name_in_state_folder(std::uint64_t device, std::uint64_t inode,
                                                       std::uint64_t length);
