// SPDX-License-Identifier: MIT
// The journal's keys, checks, encoding and file; the format is in the header.
#include "ostrel/journal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/secure_wipe.h"

namespace {

constexpr char header_magic[8] = {'O', 'S', 'T', 'R', 'E', 'L', 'J', 0};
constexpr char record_magic[8] = {'O', 'S', 'T', 'R', 'E', 'L', 'R', 0};
constexpr std::size_t header_used = 64;
constexpr std::size_t header3_used = 504;  // version 3: the checksum at the header's end
constexpr std::size_t record_fixed = 80;
constexpr std::size_t record3_fixed = 104;
constexpr std::size_t tail_capacity = 32;

void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
std::uint64_t get64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Detects torn and foreign bytes, nothing more: it guards no secret (FNV-1a, 64 bits). The
// header's, and a version 1 record's.
std::uint64_t checksum(const std::uint8_t* p, std::size_t n) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// A record's from version 2 on: the same idea over 64-bit words, each product folded down so a
// change in any bit reaches every later one. A byte at a time, the record of two 64 MiB zones
// (2 MiB) took about 3 ms on the thread that every zone waits for.
std::uint64_t word_checksum(const std::uint8_t* p, std::size_t n) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        h ^= get64(p + i);
        h *= 0x100000001b3ull;
        h ^= h >> 32;
    }
    for (; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

std::uint64_t record_checksum(const std::uint8_t* p, std::size_t n, std::uint32_t version) {
    return version >= 2 ? word_checksum(p, n) : checksum(p, n);
}

// A constant block per purpose, so the derived values never meet.
void purpose_block(std::uint8_t out[16], std::uint8_t purpose, std::uint8_t index) {
    static constexpr char label[] = "ostrel journal";
    std::memset(out, 0, 16);
    std::memcpy(out, label, sizeof label - 1);
    out[14] = purpose;
    out[15] = index;
}

}  // namespace

void derive_journal_keys(const aes::enc_schedule* run_key, journal_keys& keys) {
    std::uint8_t block[16];
    std::uint8_t mac_key[32];
    purpose_block(block, 1, 0);
    (void)aes::encrypt_block(block, mac_key, run_key);
    purpose_block(block, 1, 1);
    (void)aes::encrypt_block(block, mac_key + 16, run_key);
    (void)aes::expand_enc_key(mac_key, 256, &keys.mac);
    platform::secure_wipe(mac_key, sizeof mac_key);
    purpose_block(block, 2, 0);
    (void)aes::encrypt_block(block, keys.key_check, run_key);
    for (std::uint8_t j = 0; j < 32; ++j) {
        purpose_block(block, 3, j);
        (void)aes::encrypt_block(block, keys.lane_masks[j], &keys.mac);
    }
}

void wipe_journal_keys(journal_keys& keys) {
    platform::secure_wipe(&keys, sizeof keys);
}

std::uint64_t sector_check(const journal_keys& keys, std::uint64_t file_offset,
                           const std::uint8_t* data, std::size_t bytes) {
    alignas(16) std::uint8_t lanes[32][16];
    const std::size_t blocks = std::min<std::size_t>(bytes / 16, 32);
    for (std::size_t j = 0; j < blocks; ++j)
        for (int i = 0; i < 16; ++i) lanes[j][i] = data[16 * j + i] ^ keys.lane_masks[j][i];
    (void)aes::encrypt_blocks(&lanes[0][0], &lanes[0][0], blocks, &keys.mac);
    std::uint8_t fold[16];
    put64(fold, file_offset);
    put64(fold + 8, blocks);
    for (std::size_t j = 0; j < blocks; ++j)
        for (int i = 0; i < 16; ++i) fold[i] ^= lanes[j][i];
    (void)aes::encrypt_block(fold, fold, &keys.mac);
    return get64(fold);
}

void sector_checks(const journal_keys& keys, std::uint64_t file_offset, const std::uint8_t* data,
                   std::uint64_t bytes, std::uint64_t* out) {
    // Whole sectors in batches: one bulk call for all their masked blocks and one for their
    // folds, so the work runs at the bulk calls' speed (one call a block costs more than the
    // block itself).
    constexpr std::size_t batch = 16;
    alignas(16) std::uint8_t lanes[batch * 32][16];
    alignas(16) std::uint8_t folds[batch][16];
    std::uint64_t at = 0;
    while (bytes - at >= batch * journal_sector) {
        const std::uint8_t* src = data + at;
        // Word by word, which the compiler turns into vector code.
        for (std::size_t b = 0; b < batch * 32; ++b) {
            std::uint64_t w[2];
            std::uint64_t m[2];
            std::memcpy(w, src + 16 * b, 16);
            std::memcpy(m, keys.lane_masks[b % 32], 16);
            w[0] ^= m[0];
            w[1] ^= m[1];
            std::memcpy(lanes[b], w, 16);
        }
        (void)aes::encrypt_blocks(&lanes[0][0], &lanes[0][0], batch * 32, &keys.mac);
        for (std::size_t k = 0; k < batch; ++k) {
            std::uint64_t f[2] = {0, 0};
            for (std::size_t j = 0; j < 32; ++j) {
                std::uint64_t w[2];
                std::memcpy(w, lanes[k * 32 + j], 16);
                f[0] ^= w[0];
                f[1] ^= w[1];
            }
            std::memcpy(folds[k], f, 16);
            std::uint8_t where[16];
            put64(where, file_offset + at + k * journal_sector);
            put64(where + 8, 32);
            for (int i = 0; i < 16; ++i) folds[k][i] ^= where[i];
        }
        (void)aes::encrypt_blocks(&folds[0][0], &folds[0][0], batch, &keys.mac);
        for (std::size_t k = 0; k < batch; ++k) *out++ = get64(folds[k]);
        at += batch * journal_sector;
    }
    for (; at < bytes; at += journal_sector) {
        const std::size_t n = static_cast<std::size_t>(std::min(journal_sector, bytes - at));
        *out++ = sector_check(keys, file_offset + at, data + at, n);
    }
}

std::size_t record_slot_size(std::uint64_t span_bytes) {
    const std::uint64_t sectors = (span_bytes + journal_sector - 1) / journal_sector;
    const std::uint64_t used = record_fixed + 8 * sectors + 8;
    return static_cast<std::size_t>((used + journal_sector - 1) / journal_sector * journal_sector);
}

std::uint64_t journal_file_bytes(std::uint64_t span_bytes) {
    return journal_header_size + 2 * std::uint64_t{record_slot_size(span_bytes)};
}

std::size_t slot_size_of(const journal_header& h) {
    if (h.version < 3) return record_slot_size(record_span(h));
    const std::uint64_t sectors = (record_span(h) + h.zone_bytes) / journal_sector + 1;
    const std::uint64_t used = record3_fixed + 8 * sectors + 16 * journal_sentinel_max + 8;
    return static_cast<std::size_t>((used + journal_sector - 1) / journal_sector * journal_sector);
}

std::uint64_t journal_bytes_of(const journal_header& h) {
    return journal_header_size + 2 * std::uint64_t{slot_size_of(h)};
}

std::uint64_t tail_zone_check(const journal_keys& keys, std::uint64_t file_offset,
                              const std::uint8_t* data, std::size_t bytes) {
    std::uint8_t padded[32] = {};
    std::memcpy(padded, data, std::min<std::size_t>(bytes, sizeof padded));
    return sector_check(keys, file_offset, padded, sizeof padded);
}

void encode_header(const journal_header& h, std::uint8_t out[journal_header_size]) {
    std::memset(out, 0, journal_header_size);
    std::memcpy(out, header_magic, 8);
    put32(out + 8, h.version);
    put32(out + 12, h.encrypt ? 1u : 0u);
    put64(out + 16, h.file_length);
    put64(out + 24, h.device);
    put64(out + 32, h.inode);
    put64(out + 40, h.zone_bytes);
    std::memcpy(out + 48, h.key_check, 16);
    if (h.version < 3) {
        put64(out + header_used, checksum(out, header_used));
        return;
    }
    put64(out + 64, h.volume);
    put32(out + 72, h.inode_unstable ? 1u : 0u);
    const std::size_t n = std::min(h.name.size(), journal_name_max);
    put32(out + 76, static_cast<std::uint32_t>(n));
    std::memcpy(out + 80, h.name.data(), n);
    put64(out + header3_used, checksum(out, header3_used));
}

bool decode_header(const std::uint8_t in[journal_header_size], journal_header& h) {
    if (std::memcmp(in, header_magic, 8) != 0) return false;
    journal_header d;
    d.version = get32(in + 8);
    const std::size_t used = d.version >= 3 ? header3_used : header_used;
    if (get64(in + used) != checksum(in, used)) return false;
    const std::uint32_t flags = get32(in + 12);
    if (d.version < 1 || d.version > journal_version || (flags & ~1u) != 0) return false;
    d.encrypt = (flags & 1u) != 0;
    d.file_length = get64(in + 16);
    d.device = get64(in + 24);
    d.inode = get64(in + 32);
    d.zone_bytes = get64(in + 40);
    // A zone is whole sectors, and a record of it must fit in memory comfortably.
    if (d.zone_bytes == 0 || d.zone_bytes % journal_sector != 0 ||
        d.zone_bytes > (std::uint64_t{1} << 32))
        return false;
    std::memcpy(d.key_check, in + 48, 16);
    if (d.version >= 3) {
        d.volume = get64(in + 64);
        const std::uint32_t id_flags = get32(in + 72);
        const std::uint32_t n = get32(in + 76);
        if ((id_flags & ~1u) != 0 || n > journal_name_max) return false;
        d.inode_unstable = (id_flags & 1u) != 0;
        d.name.assign(reinterpret_cast<const char*>(in + 80), n);
    }
    h = d;
    return true;
}

bool encode_record(const journal_record& r, std::uint8_t* out, std::size_t slot,
                   std::uint32_t version) {
    const bool v3 = version >= 3;
    const std::size_t fixed = v3 ? record3_fixed : record_fixed;
    const std::size_t used =
        fixed + 8 * r.checks.size() +
        (v3 ? 8 * r.next_checks.size() + 16 * std::min(r.sentinels.size(), journal_sentinel_max)
            : 0);
    if (used + 8 > slot || r.tail_length > tail_capacity) return false;
    // What the fields leave unwritten: the gaps of the fixed part and the slot after the record.
    std::memset(out, 0, fixed);
    std::memset(out + used + 8, 0, slot - used - 8);
    std::memcpy(out, record_magic, 8);
    put64(out + 8, r.sequence);
    put64(out + 16, r.zone_start);
    put64(out + 24, r.zone_end);
    put32(out + 32, r.move);
    put32(out + 36, r.reason);
    put32(out + 40, static_cast<std::uint32_t>(r.checks.size()));
    put32(out + 44, r.tail_length);
    std::memcpy(out + 48, r.tail, tail_capacity);
    std::uint8_t* at = out + fixed;
    for (const std::uint64_t c : r.checks) {
        put64(at, c);
        at += 8;
    }
    if (v3) {
        const std::size_t sentinels = std::min(r.sentinels.size(), journal_sentinel_max);
        put64(out + 80, r.next_start);
        put64(out + 88, r.next_end);
        put32(out + 96, static_cast<std::uint32_t>(r.next_checks.size()));
        put32(out + 100, static_cast<std::uint32_t>(sentinels));
        for (const std::uint64_t c : r.next_checks) {
            put64(at, c);
            at += 8;
        }
        for (std::size_t i = 0; i < sentinels; ++i) {
            put64(at, r.sentinels[i].offset);
            put64(at + 8, r.sentinels[i].check);
            at += 16;
        }
    }
    put64(out + used, record_checksum(out, used, version));
    return true;
}

bool decode_record(const std::uint8_t* in, std::size_t slot, journal_record& r,
                   std::uint32_t version) {
    const bool v3 = version >= 3;
    const std::size_t fixed = v3 ? record3_fixed : record_fixed;
    if (slot < fixed + 8 || std::memcmp(in, record_magic, 8) != 0) return false;
    const std::uint64_t count = get32(in + 40);
    const std::uint64_t next_count = v3 ? get32(in + 96) : 0;
    const std::uint64_t sentinel_count = v3 ? get32(in + 100) : 0;
    if (sentinel_count > journal_sentinel_max ||
        8 * (count + next_count) + 16 * sentinel_count > slot - fixed - 8)
        return false;
    const std::size_t used =
        fixed + static_cast<std::size_t>(8 * (count + next_count) + 16 * sentinel_count);
    if (get64(in + used) != record_checksum(in, used, version)) return false;
    journal_record d;
    d.sequence = get64(in + 8);
    d.zone_start = get64(in + 16);
    d.zone_end = get64(in + 24);
    d.move = get32(in + 32);
    d.reason = get32(in + 36);
    d.tail_length = get32(in + 44);
    if (d.move < MOVE_FORWARD || d.move > MOVE_UNDOING || d.tail_length > tail_capacity ||
        d.zone_end < d.zone_start)
        return false;
    // A tail zone carries its bytes and no checks; any other zone one check per sector. Record
    // 0 (version 3) covers nothing: it holds the first zone's checks as its next zone's.
    const std::uint64_t span = d.zone_end - d.zone_start;
    if (span == 0) {
        if (!v3 || d.sequence != 0 || count != 0 || d.tail_length != 0) return false;
    } else if (d.tail_length != 0 ? (span != d.tail_length || count != 0)
                                  : (count != (span + journal_sector - 1) / journal_sector)) {
        return false;
    }
    std::memcpy(d.tail, in + 48, tail_capacity);
    const std::uint8_t* at = in + fixed;
    d.checks.resize(static_cast<std::size_t>(count));
    for (std::uint64_t& c : d.checks) {
        c = get64(at);
        at += 8;
    }
    if (v3) {
        d.next_start = get64(in + 80);
        d.next_end = get64(in + 88);
        // The next zone: whole sectors (the last one short) or a tail zone's single check.
        const std::uint64_t next_span = d.next_end - d.next_start;
        if (d.next_end < d.next_start ||
            (next_span == 0
                 ? next_count != 0
                 : next_count != std::max<std::uint64_t>(
                                     1, (next_span + journal_sector - 1) / journal_sector)))
            return false;
        d.next_checks.resize(static_cast<std::size_t>(next_count));
        for (std::uint64_t& c : d.next_checks) {
            c = get64(at);
            at += 8;
        }
        d.sentinels.resize(static_cast<std::size_t>(sentinel_count));
        std::uint64_t after = 0;
        for (journal_record::sentinel& t : d.sentinels) {
            t.offset = get64(at);
            t.check = get64(at + 8);
            at += 16;
            // Ascending whole sectors before the range.
            if (t.offset % journal_sector != 0 || t.offset < after ||
                t.offset + journal_sector > d.zone_start)
                return false;
            after = t.offset + journal_sector;
        }
    }
    r = std::move(d);
    return true;
}

platform::journal_create journal_file::create(const std::string& path, const journal_header& h) {
    const std::uint64_t size = journal_bytes_of(h);
    const std::size_t slot = slot_size_of(h);
    std::uint8_t head[journal_header_size];
    encode_header(h, head);
    const platform::journal_create made =
        platform::create_journal_file(path, size, head, sizeof head, handle_, false);
    if (made != platform::journal_create::created) return made;
    start_over(path);
    published_ = false;
    header_ = h;
    buffer_.assign(slot, 0);
    return made;
}

journal_file::read_result journal_file::open(const std::string& path,
                                             const platform::mapped_file* file) {
    close();
    start_over(path);
    switch (platform::open_journal_file(path, handle_)) {
        case platform::journal_open::opened:
            break;
        case platform::journal_open::missing:
            return read_result::missing;
        case platform::journal_open::not_regular:
            return read_result::not_regular;
        case platform::journal_open::failed:
            return platform::journal_held_elsewhere(path) ? read_result::held
                                                          : read_result::unreadable;
    }
    published_ = true;
    if (!platform::hold_journal(handle_)) {
        close();
        return read_result::held;
    }
    trusted_ = platform::journal_trusted(handle_, file);
    std::uint8_t head[journal_header_size];
    std::uint64_t size = 0;
    // A header of zeros is no journal's: the header is durable before the name appears.
    if (!platform::journal_file_size(handle_, size) || size < journal_header_size ||
        !platform::read_journal_at(handle_, 0, head, sizeof head) || !decode_header(head, header_))
        return read_result::unreadable;
    const std::size_t slot = slot_size_of(header_);
    if (size < journal_bytes_of(header_)) return read_result::unreadable;
    buffer_.assign(slot, 0);
    bool found = false;
    int damaged = 0;
    bool first_blank = false;  // slot 1, where a run's first record goes, never written
    for (int i = 0; i < 2; ++i) {
        journal_record r;
        if (!platform::read_journal_at(handle_, journal_header_size + std::uint64_t{slot} * i,
                                       buffer_.data(), slot))
            return read_result::unreadable;
        if (!decode_record(buffer_.data(), slot, r, header_.version)) {
            // A slot of zeros was never written; anything else is a record that cannot be read.
            if (std::any_of(buffer_.begin(), buffer_.end(), [](std::uint8_t b) { return b != 0; }))
                ++damaged;
            else if (i == 1)
                first_blank = true;
            continue;
        }
        if (!found || r.sequence > latest_.sequence) {
            latest_ = std::move(r);
            latest_slot_ = i;
            found = true;
        }
    }
    if (damaged == 2) return read_result::unreadable;
    // Version 3 puts record 0 in slot 0 before the name appears: with slot 1 never written no
    // record of a move was ever durable, whatever became of slot 0.
    if (header_.version >= 3 && first_blank && !found) return read_result::no_record;
    damaged_slot_ = damaged == 1;
    if (!found) return damaged_slot_ ? read_result::unreadable : read_result::no_record;
    for (const journal_record::sentinel& t : latest_.sentinels) sentinels_.push_back(t);
    if (header_.version >= 3 && latest_.sequence == 0) return read_result::no_record;
    return read_result::ok;
}

bool journal_file::commit() {
    // A journal made unpublished gets its name with its first record, whose sync is then the
    // one that makes the header durable too.
    if (published_ ? !platform::sync_journal(handle_)
                   : !platform::publish_journal_file(path_, handle_))
        return false;
    published_ = true;
    return true;
}

void journal_file::start_over(const std::string& path) {
    path_ = path;
    latest_ = journal_record{};
    latest_slot_ = 1;
    damaged_slot_ = false;
    trusted_ = true;
    sentinels_.clear();
    sentinel_stride_ = 1;
}

bool journal_file::write_record_zero(journal_record r) {
    if (!is_open() || !needs_record_zero()) return false;
    r.sequence = 0;
    r.zone_start = r.zone_end = 0;
    r.checks.clear();
    r.sentinels.clear();
    const std::size_t slot = buffer_.size();
    if (!encode_record(r, buffer_.data(), slot, header_.version) ||
        !platform::write_journal_at(handle_, journal_header_size, buffer_.data(), slot))
        return false;
    // A journal not yet under its name makes record 0 durable with the first move's record, in
    // the one sync that publishes both: no block moves before it, and a crash until then leaves
    // only the temporary name, which the next run removes.
    if (published_ && !commit()) return false;
    latest_ = std::move(r);
    latest_slot_ = 0;
    return true;
}

void journal_file::note_sentinels(const journal_record& r) {
    // The zones a record moves toward B join the sentinels; those a record moves back leave.
    if (r.tail_length != 0 || header_.zone_bytes == 0) return;
    if (!moves_toward_b(r.move)) {
        while (!sentinels_.empty() && sentinels_.back().offset + journal_sector > r.zone_start)
            sentinels_.pop_back();
        return;
    }
    for (std::uint64_t z = (r.zone_start + header_.zone_bytes - 1) / header_.zone_bytes;
         z * header_.zone_bytes < r.zone_end; ++z) {
        const std::uint64_t at = z * header_.zone_bytes;
        if (z % sentinel_stride_ != 0) continue;
        if (!sentinels_.empty() && sentinels_.back().offset >= at) continue;
        if (sentinels_.size() == journal_sentinel_max) {
            // Full: every other one goes, and from now on every other zone is taken.
            std::vector<journal_record::sentinel> kept;
            for (std::size_t i = 0; i < sentinels_.size(); i += 2) kept.push_back(sentinels_[i]);
            sentinels_ = std::move(kept);
            sentinel_stride_ *= 2;
            if (z % sentinel_stride_ != 0) continue;
        }
        sentinels_.push_back({at, r.checks[(at - r.zone_start) / journal_sector]});
    }
}

bool journal_file::write_record(const journal_record& record) {
    // A range never spans more than the slots were made for.
    if (!is_open() ||
        record.checks.size() > (record_span(header_) + journal_sector - 1) / journal_sector)
        return false;
    journal_record& r = pending_;
    r = record;
    r.sequence = latest_.sequence + 1;
    if (header_.version >= 3) {
        // The sentinels lie before the range; the zones of this record join them once a later
        // record's range starts after them.
        r.sentinels.clear();
        for (const journal_record::sentinel& t : sentinels_)
            if (t.offset + journal_sector <= r.zone_start) r.sentinels.push_back(t);
    }
    const int slot_index = 1 - latest_slot_;
    const std::size_t slot = buffer_.size();
    if (!encode_record(r, buffer_.data(), slot, header_.version)) return false;
    if (!platform::write_journal_at(handle_, journal_header_size + std::uint64_t{slot} * slot_index,
                                    buffer_.data(), slot))
        return false;
    if (!commit()) return false;
    if (header_.version >= 3) note_sentinels(r);
    std::swap(latest_, pending_);
    latest_slot_ = slot_index;
    return true;
}

bool journal_file::remove(bool durably) {
    // Held until its name is gone.
    const bool ok = path_.empty() ||
                    platform::remove_journal_file(published_ ? path_ : path_ + ".new", durably);
    close();
    path_.clear();
    return ok;
}

std::string journal_path_beside(const char* file_path) {
    std::string folder;
    std::string name;
    if (!platform::resolve_file_place(file_path, folder, name)) return {};
    const std::string journal_name = name + journal_suffix;
    if (journal_name.size() > platform::longest_name_in(folder)) return {};
    if (folder.empty() || folder.back() != platform::path_separator())
        folder += platform::path_separator();
    return folder + journal_name;
}

std::string journal_state_folder(bool create) {
    return platform::state_folder(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"), create);
}

std::string journal_name_in_state_folder(std::uint64_t device, std::uint64_t inode,
                                         std::uint64_t length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string name;
    for (const std::uint64_t v : {device, inode, length}) {
        if (!name.empty()) name += '-';
        for (int s = 60; s >= 0; s -= 4) name += digits[(v >> s) & 15];
    }
    return name + journal_suffix;
}
