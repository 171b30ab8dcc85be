// SPDX-License-Identifier: MIT
// The varnix stream format: exact layout for every length against a model built on libcrypto's
// raw AES-ECB, round trips, read and write failures, and streams too short to decrypt; lengths and
// failures around the procedures' chunk boundaries; the same bytes when reading, AES and writing
// overlap on threads, for any thread count, around every ring boundary, with the threads started
// at the first chunk or later, from a file and from a pipe; every case on every AES
// implementation path.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "aes/aes.h"
#include "platform/test_hooks.h"
#include "platform/threads.h"
#include "tests/support/aes_path_util.h"
#include "tests/support/case_names.h"
#include "tests/support/child_launcher.h"
#include "tests/support/crypto_oracle.h"
#include "tests/support/pipe_feed.h"
#include "tests/support/sanitizer_build.h"
#include "tests/support/temp_stream.h"
#include "tests/support/test_bytes.h"
#include "tests/support/test_streams.h"
#include "varnix/chunk_queue.h"
#include "varnix/random_bytes.h"
#include "varnix/stream.h"
#include "varnix/test_hooks.h"

namespace {

// ---- The model: the layout written out with libcrypto's single-block AES ----

// One context for the whole stream, a block at a time.
class EcbOracle {
  public:
    explicit EcbOracle(const bytes& key) : ctx_(false, true, key, {}) {}

    bytes encrypt(const bytes& block) {
        bytes out(32);
        int n = 0;
        EXPECT_EQ(EVP_EncryptUpdate(ctx_.get(), out.data(), &n, block.data(), 16), 1);
        out.resize(16);
        return out;
    }

  private:
    oracle_context ctx_;
};

bytes xor_of(const bytes& a, const bytes& b) {
    bytes out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] ^ b[i];
    return out;
}

bytes slice(const bytes& b, std::size_t from, std::size_t len) {
    return bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(from + len));
}

void append(bytes& to, const bytes& what) {
    to.insert(to.end(), what.begin(), what.end());
}

bytes model_stream(const bytes& key, const bytes& iv, const bytes& p) {
    EcbOracle aes(key);
    const std::size_t len = p.size();
    bytes out;
    if (len < 16) {
        // IV[0..L-1] in the clear, then E(IV[L..15] || (P ^ IV[0..L-1])).
        append(out, slice(iv, 0, len));
        bytes window = slice(iv, len, 16 - len);
        append(window, xor_of(p, slice(iv, 0, len)));
        append(out, aes.encrypt(window));
        return out;
    }
    const std::size_t n = len / 16;
    const std::size_t r = len % 16;
    std::vector<bytes> c{iv};
    for (std::size_t i = 1; i <= n; ++i)
        c.push_back(aes.encrypt(xor_of(slice(p, 16 * (i - 1), 16), c[i - 1])));
    append(out, iv);
    for (std::size_t i = 1; i < n; ++i) append(out, c[i]);
    if (r == 0) {
        append(out, c[n]);
    } else {
        bytes tail = slice(p, 16 * n, r);
        tail.resize(16, 0);
        append(out, aes.encrypt(xor_of(tail, c[n])));
        append(out, slice(c[n], 0, r));
    }
    return out;
}

// ---- Streams ----

struct run_result {
    int rc;
    bytes output;
};

// One run of a stream procedure over `input` with a schedule built from `key`: `Schedule` and
// the builder and procedure that go with it pick the direction.
// How the input reaches the procedure: a regular file, whose size the procedure knows and which
// the ring reads ahead on a thread of its own; or a pipe fed by a thread of the test, as fast as
// it takes the bytes or throttled, which the procedure reads on its own thread as it goes.
enum class input_kind { file, pipe, slow_pipe };

template <typename Schedule>
run_result run_stream(int (*expand)(const std::uint8_t*, unsigned, Schedule*),
                      int (*procedure)(std::FILE*, std::FILE*, const Schedule*), const bytes& key,
                      const bytes& input, input_kind kind) {
    Schedule ks{};
    EXPECT_EQ(expand(key.data(), static_cast<unsigned>(key.size()), &ks), 0);
    std::FILE* out = open_temp_stream();
    int rc;
    if (kind == input_kind::file) {
        std::FILE* in = input_with(input);
        rc = procedure(in, out, &ks);
        std::fclose(in);
    } else {
        const pipe_feed feed(input, kind == input_kind::slow_pipe);
        EXPECT_NE(feed.stream(), nullptr);
        rc = feed.stream() != nullptr ? procedure(feed.stream(), out, &ks) : -1000;
    }
    run_result result{rc, contents_of(out)};
    std::fclose(out);
    return result;
}

run_result run_encrypt(const bytes& key, const bytes& plain, input_kind kind = input_kind::file) {
    return run_stream(aes::expand_enc_key, encrypt_stream, key, plain, kind);
}

run_result run_decrypt(const bytes& key, const bytes& stream, input_kind kind = input_kind::file) {
    return run_stream(aes::expand_dec_key, decrypt_stream, key, stream, kind);
}

std::uint32_t test_seed[2];
void chosen_seed(std::uint32_t halves[2]) {
    halves[0] = test_seed[0];
    halves[1] = test_seed[1];
}

// The IV the next encryption will draw: the system's random source is left out and the generator
// reset to a known seed, the IV read off, and the generator reset again so the stream draws the
// same bytes.
bytes next_iv_with_seed(std::uint32_t low, std::uint32_t high) {
    varnix_test_hooks.system_random = nullptr;
    test_seed[0] = low;
    test_seed[1] = high;
    varnix_test_hooks.random_seed = chosen_seed;
    reset_random_bytes();
    bytes iv(16);
    fill_random_bytes(iv.data(), 16);
    varnix_test_hooks.random_seed = chosen_seed;
    reset_random_bytes();
    return iv;
}

// Encryption's chunk boundaries fall at plaintext lengths that are multiples of the chunk,
// decryption's 16 bytes later (its first read also takes the IV and one block).
constexpr std::size_t chunk = stream_chunk_bytes;

class StreamFormat : public ::testing::TestWithParam<std::tuple<std::size_t, aes::aes_path>> {
  protected:
    StreamFormat() : path_(std::get<1>(GetParam())) {}
    bytes key() const {
        const std::size_t len = std::get<0>(GetParam());
        return random_bytes(len, static_cast<std::uint32_t>(len));
    }

  private:
    ScopedAesPath path_;
};

std::vector<std::size_t> interesting_lengths() {
    std::vector<std::size_t> lengths;
    for (std::size_t len = 0; len <= 100; ++len) lengths.push_back(len);
    for (std::size_t len : {4096u, 4096u + 1, (1u << 20) + 7}) lengths.push_back(len);
    // Around the first and second chunk boundaries of both directions: the held block, the
    // stolen tail and the short final read each land on either side of a boundary.
    for (std::size_t base : {chunk, 2 * chunk}) {
        for (int d : {-17, -16, -15, -1, 0, 1, 15, 16, 17, 31, 32, 33})
            lengths.push_back(static_cast<std::size_t>(static_cast<long>(base) + d));
    }
    return lengths;
}

TEST_P(StreamFormat, LayoutMatchesModelAndRoundTrips) {
    const bytes k = key();
    for (std::size_t len : interesting_lengths()) {
        SCOPED_TRACE(len);
        const bytes plain = random_bytes(len, static_cast<std::uint32_t>(len * 7 + 1));
        const bytes iv = next_iv_with_seed(static_cast<std::uint32_t>(len) + 11, 0xC0FFEE);
        const bytes expected = model_stream(k, iv, plain);
        ASSERT_EQ(expected.size(), len + 16);

        const run_result enc = run_encrypt(k, plain);
        ASSERT_EQ(enc.rc, 0);
        ASSERT_EQ(enc.output, expected);

        // Decrypting the model's stream checks decryption independently of our encryption.
        const run_result dec = run_decrypt(k, expected);
        ASSERT_EQ(dec.rc, 0);
        ASSERT_EQ(dec.output, plain);
    }
}

TEST_P(StreamFormat, TwoEncryptionsDifferAndBothDecrypt) {
    const bytes k = key();
    next_iv_with_seed(0x12345678, 0x9ABCDEF0);
    for (std::size_t len : {0u, 5u, 16u, 40u}) {
        SCOPED_TRACE(len);
        const bytes plain = random_bytes(len, 3);
        const run_result first = run_encrypt(k, plain);
        const run_result second = run_encrypt(k, plain);
        ASSERT_EQ(first.rc, 0);
        ASSERT_EQ(second.rc, 0);
        EXPECT_NE(first.output, second.output);
        EXPECT_EQ(run_decrypt(k, first.output).output, plain);
        EXPECT_EQ(run_decrypt(k, second.output).output, plain);
    }
}

INSTANTIATE_TEST_SUITE_P(KeySizes, StreamFormat,
                         ::testing::Combine(::testing::Values(16, 24, 32),
                                            ::testing::ValuesIn(available_aes_paths())),
                         key_size_case_name);

class StreamDecrypt : public OnAesPath {};

TEST_P(StreamDecrypt, WrongKeyGivesRightLengthAndResultZero) {
    const bytes plain = random_bytes(50, 1);
    const run_result enc = run_encrypt(random_bytes(16, 1), plain);
    const run_result dec = run_decrypt(random_bytes(16, 2), enc.output);
    EXPECT_EQ(dec.rc, 0);
    EXPECT_EQ(dec.output.size(), plain.size());
    EXPECT_NE(dec.output, plain);
}

// Fewer than 16 bytes is no encrypted stream: nothing is written and the result is -7.
TEST_P(StreamDecrypt, InputShorterThanOneBlockIsRejected) {
    for (std::size_t len = 0; len < 16; ++len) {
        SCOPED_TRACE(len);
        const run_result dec = run_decrypt(random_bytes(32, 5), random_bytes(len, 9));
        EXPECT_EQ(dec.rc, -7);
        EXPECT_TRUE(dec.output.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, StreamDecrypt, ::testing::ValuesIn(available_aes_paths()),
                         aes_path_param_name);

class StreamSchedule : public OnAesPath {};

TEST_P(StreamSchedule, UnbuiltScheduleWritesNoPlaintext) {
    const aes::enc_schedule enc{};
    const aes::dec_schedule dec{};
    for (std::size_t len : std::vector<std::size_t>{5, 20, 40, chunk + 40}) {
        SCOPED_TRACE(len);
        const bytes data = random_bytes(len, 4);
        std::FILE* in = input_with(data);
        std::FILE* out = open_temp_stream();
        EXPECT_EQ(encrypt_stream(in, out, &enc), -8);
        // At most the IV, which is public, may have gone out.
        EXPECT_LE(contents_of(out).size(), 16u);
        std::fclose(in);
        std::fclose(out);

        in = input_with(data);
        out = open_temp_stream();
        EXPECT_EQ(decrypt_stream(in, out, &dec), len < 16 ? -7 : -8);
        EXPECT_TRUE(contents_of(out).empty());
        std::fclose(in);
        std::fclose(out);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, StreamSchedule, ::testing::ValuesIn(available_aes_paths()),
                         aes_path_param_name);

// ---- Reading, AES and writing overlapped ----

// AES_THREADS set to `value`, or unset for null, for its lifetime.
class ScopedAesThreads {
  public:
    explicit ScopedAesThreads(const char* value) {
        const char* old = std::getenv("AES_THREADS");
        had_ = old != nullptr;
        if (had_) saved_ = old;
        if (value != nullptr) {
            EXPECT_EQ(setenv("AES_THREADS", value, 1), 0);
        } else {
            unsetenv("AES_THREADS");
        }
    }
    ~ScopedAesThreads() {
        if (had_) {
            setenv("AES_THREADS", saved_.c_str(), 1);
        } else {
            unsetenv("AES_THREADS");
        }
    }
    ScopedAesThreads(const ScopedAesThreads&) = delete;
    ScopedAesThreads& operator=(const ScopedAesThreads&) = delete;

  private:
    bool had_ = false;
    std::string saved_;
};

// Small chunks, and the threads started once `after` whole chunks have gone by one after the
// other, for its lifetime; so small inputs reach every boundary of the chunks and of the ring,
// also when the ring starts in the middle of the input, as it does for a pipe.
class ScopedOverlap {
  public:
    explicit ScopedOverlap(std::size_t chunk_bytes, std::size_t after = 0)
        : saved_(varnix_test_hooks.stream) {
        varnix_test_hooks.stream.chunk_bytes = chunk_bytes;
        varnix_test_hooks.stream.overlap_after_chunks = after;
    }
    ~ScopedOverlap() { varnix_test_hooks.stream = saved_; }
    ScopedOverlap(const ScopedOverlap&) = delete;
    ScopedOverlap& operator=(const ScopedOverlap&) = delete;

  private:
    stream_seam saved_;
};

// The Windows and Arm legs run every test under an emulator, and the ThreadSanitizer build checks
// every memory access: both run many times slower than natively, and there the tables below keep
// to a subset of their rows.

bool full_tables() {
#ifdef _WIN32
    return false;
#else
    return !children_run_under_emulator() && !under_thread_sanitizer;
#endif
}

// Lengths on either side of the chunk boundaries of both directions (decryption's lie 16 bytes
// later) at the start, where the ring starts after `after` chunks, and where it wraps round for
// the first and second time from there: 8 slots, or four more than the AES workers of decryption
// (7, and the default of at most 16).
std::vector<std::size_t> ring_lengths(std::size_t chunk_bytes, std::size_t after, bool reduced) {
    std::vector<std::size_t> counts = {0, 1, 2, 3, after, after + 1, after + 2};
    for (const std::size_t slots :
         {ring_slots, std::size_t{7 + 4}, std::size_t{platform::default_thread_limit + 4}}) {
        for (const std::size_t k :
             {slots - 1, slots, slots + 1, 2 * slots - 1, 2 * slots, 2 * slots + 1})
            counts.push_back(after + k);
    }
    std::sort(counts.begin(), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    const std::vector<int> all_offsets = {-17, -1, 0, 1, 15, 16, 17, 31, 32, 33};
    const std::vector<int> few_offsets = {-1, 0, 17, 33};
    std::vector<std::size_t> lengths;
    for (const std::size_t k : counts) {
        for (const int d : reduced ? few_offsets : all_offsets) {
            const long len = static_cast<long>(k * chunk_bytes) + d;
            if (len >= 0) lengths.push_back(static_cast<std::size_t>(len));
        }
    }
    return lengths;
}

struct thread_case {
    const char* aes_threads;  // null: unset, the default
    int start_budget;         // threads that may start; negative: no limit
};

// clang-format off
const thread_case every_thread_case[] = {
    {"1", -1}, {"2", -1}, {"3", -1}, {"7", -1}, {"16", -1}, {nullptr, -1},
    {"7", 0}, {"7", 1}, {"7", 3},
};
const thread_case few_thread_cases[] = {{"2", -1}, {"16", -1}, {nullptr, -1}, {"7", 1}};
// clang-format on

std::string describe(const thread_case& c) {
    return std::string("AES_THREADS ") + (c.aes_threads ? c.aes_threads : "unset") + " budget " +
           std::to_string(c.start_budget);
}

// Each direction of `plain` against the model, with the thread case in force.
void expect_model_both_ways(const bytes& k, const bytes& plain, const thread_case& c,
                            input_kind kind, std::uint32_t iv_seed) {
    const bytes iv = next_iv_with_seed(iv_seed, 0xBEEF);
    const bytes expected = model_stream(k, iv, plain);
    platform::test_hooks.thread_start_budget = c.start_budget;
    const run_result enc = run_encrypt(k, plain, kind);
    platform::test_hooks.thread_start_budget = c.start_budget;
    const run_result dec = run_decrypt(k, expected, kind);
    platform::test_hooks.thread_start_budget = -1;
    EXPECT_EQ(enc.rc, 0);
    EXPECT_TRUE(enc.output == expected) << "encryption differs from the model";
    EXPECT_EQ(dec.rc, 0);
    EXPECT_TRUE(dec.output == plain) << "decryption differs from the plaintext";
}

std::string kind_name(input_kind kind) {
    switch (kind) {
        case input_kind::file:
            return "file";
        case input_kind::pipe:
            return "pipe";
        case input_kind::slow_pipe:
            return "slow_pipe";
    }
    return "?";
}

using overlap_param = std::tuple<aes::aes_path, std::size_t, input_kind>;

class StreamOverlap : public ::testing::TestWithParam<overlap_param> {
  protected:
    StreamOverlap() : path_(std::get<0>(GetParam())) {}
    std::size_t after() const { return std::get<1>(GetParam()); }
    input_kind kind() const { return std::get<2>(GetParam()); }

  private:
    ScopedAesPath path_;
};

std::string overlap_param_name(const ::testing::TestParamInfo<overlap_param>& info) {
    return std::string(aes_path_name(std::get<0>(info.param))) + "_after" +
           std::to_string(std::get<1>(info.param)) + "_" + kind_name(std::get<2>(info.param));
}

// Whatever the number of AES threads, when threads cannot be started (then fewer do the work,
// down to none), wherever in the input the threads start and whatever the input is, the stream is
// the model's byte for byte in both directions. A ring that started late once handed its AES
// workers stale chunk numbers, and they decrypted live slots twice.
TEST_P(StreamOverlap, SameBytesForEveryThreadCount) {
    constexpr std::size_t small_chunk = 256;
    const ScopedOverlap overlap(small_chunk, after());
    const bytes k = random_bytes(32, 77);
    // A throttled pipe takes its time: a few lengths suffice to let reads wait mid-chunk.
    const bool reduced = !full_tables() || kind() == input_kind::slow_pipe;
    std::vector<thread_case> cases(std::begin(every_thread_case), std::end(every_thread_case));
    if (reduced) cases.assign(std::begin(few_thread_cases), std::end(few_thread_cases));
    const std::vector<std::size_t> lengths = ring_lengths(small_chunk, after(), reduced);
    for (const thread_case& c : cases) {
        const ScopedAesThreads threads(c.aes_threads);
        for (const std::size_t len : lengths) {
            SCOPED_TRACE(testing::Message() << describe(c) << " len " << len);
            const bytes plain = random_bytes(len, static_cast<std::uint32_t>(len + 5));
            expect_model_both_ways(k, plain, c, kind(), static_cast<std::uint32_t>(len));
            if (HasFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, StreamOverlap,
                         ::testing::Combine(::testing::ValuesIn(available_aes_paths()),
                                            ::testing::Values(0, 1, 5),
                                            ::testing::Values(input_kind::file, input_kind::pipe,
                                                              input_kind::slow_pipe)),
                         overlap_param_name);

class StreamFullChunks : public OnAesPath {};

// The full-size chunks overlap as well once the input is large enough, without the seam: 9 MiB
// is past the point where both directions start their threads, at once for a file, after 4 MiB
// for a pipe, whose size is not known beforehand.
TEST_P(StreamFullChunks, LargeInputFromAFileAndAPipe) {
    const bytes k = random_bytes(16, 78);
    const bytes plain = random_bytes((9u << 20) + 5, 79);
    std::vector<thread_case> cases = {{"2", -1}, {"16", -1}, {nullptr, -1}};
    if (full_tables()) cases.push_back({"1", -1});
    for (const input_kind kind : {input_kind::file, input_kind::pipe}) {
        for (const thread_case& c : cases) {
            SCOPED_TRACE(testing::Message() << kind_name(kind) << " " << describe(c));
            const ScopedAesThreads threads(c.aes_threads);
            expect_model_both_ways(k, plain, c, kind, 3);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, StreamFullChunks, ::testing::ValuesIn(available_aes_paths()),
                         aes_path_param_name);

// ---- Failing streams, made with glibc's custom streams ----

#if defined(__GLIBC__)  // the only C library with them; see tests/support/cookie_streams.h

// Output limits to try for a stream of `size` bytes: every one for a short stream, and for a long
// one the starts, a stretch around each chunk boundary and the end.
std::vector<std::size_t> refusal_points(std::size_t size, std::size_t chunk_bytes) {
    std::vector<std::size_t> limits;
    for (std::size_t at = 0; at < size; ++at) {
        const std::size_t in_chunk = at % chunk_bytes;
        const bool near_boundary = in_chunk < 40 || in_chunk + 40 > chunk_bytes;
        if (size <= 200 || at < 100 || near_boundary || at + 40 > size) limits.push_back(at);
    }
    return limits;
}

// The failure cases run twice: one chunk after the other as a sequential procedure reads them,
// and with small chunks overlapped on threads (3 AES threads for decryption), where the reader
// runs ahead and the writer behind, and a ring of 8 slots wraps round twice.
enum class io_mode { sequential, overlapped };

class StreamFailure : public ::testing::TestWithParam<std::tuple<aes::aes_path, io_mode>> {
  protected:
    StreamFailure() : path_(std::get<0>(GetParam())) {
        if (overlapped()) {
            overlap_ = std::make_unique<ScopedOverlap>(small_chunk);
            threads_ = std::make_unique<ScopedAesThreads>("3");
        }
    }
    bool overlapped() const { return std::get<1>(GetParam()) == io_mode::overlapped; }
    std::size_t chunk_size() const { return overlapped() ? small_chunk : chunk; }
    // The given short lengths, then one past two chunks, and when overlapped one past the second
    // wrap of the ring.
    std::vector<std::size_t> lengths(std::vector<std::size_t> short_ones, std::size_t extra) const {
        short_ones.push_back(2 * chunk_size() + extra);
        if (overlapped()) short_ones.push_back((2 * ring_slots + 1) * chunk_size() + extra);
        return short_ones;
    }
    std::vector<std::size_t> refusal_points(std::size_t size) const {
        return ::refusal_points(size, chunk_size());
    }

  private:
    static constexpr std::size_t small_chunk = 64;
    ScopedAesPath path_;
    std::unique_ptr<ScopedOverlap> overlap_;
    std::unique_ptr<ScopedAesThreads> threads_;
};

std::string failure_param_name(
    const ::testing::TestParamInfo<std::tuple<aes::aes_path, io_mode>>& info) {
    return std::string(aes_path_name(std::get<0>(info.param))) +
           (std::get<1>(info.param) == io_mode::overlapped ? "_overlapped" : "_sequential");
}

#define FAILURE_PARAMS                                             \
    ::testing::Combine(::testing::ValuesIn(available_aes_paths()), \
                       ::testing::Values(io_mode::sequential, io_mode::overlapped))

class StreamWriteFailure : public StreamFailure {};

// Refusals in the short layout, at the IV, mid-chain, at the stolen block and at the tail, and on
// either side of every chunk boundary of a long stream: -8, and the output holds exactly the bytes
// accepted before the refusal.
TEST_P(StreamWriteFailure, ReturnsMinus8AndKeepsWhatWasWritten) {
    const bytes k = random_bytes(24, 8);
    aes::enc_schedule ks{};
    ASSERT_EQ(aes::expand_enc_key(k.data(), 24, &ks), 0);
    for (std::size_t len : lengths({5, 16, 40, 64, 77}, 21)) {
        const bytes plain = random_bytes(len, 21);
        const bytes iv = next_iv_with_seed(99, 100);
        const bytes expected = model_stream(k, iv, plain);
        for (std::size_t limit : refusal_points(expected.size())) {
            SCOPED_TRACE(testing::Message() << "len " << len << " limit " << limit);
            next_iv_with_seed(99, 100);
            refusing_sink sink{limit, {}};
            std::FILE* in = input_with(plain);
            std::FILE* out = open_sink(&sink);
            EXPECT_EQ(encrypt_stream(in, out, &ks), -8);
            std::fclose(out);
            std::fclose(in);
            ASSERT_EQ(sink.accepted, slice(expected, 0, limit));
        }
    }
}

TEST_P(StreamWriteFailure, DecryptionReturnsMinus8) {
    const bytes k = random_bytes(16, 8);
    aes::dec_schedule ks{};
    ASSERT_EQ(aes::expand_dec_key(k.data(), 16, &ks), 0);
    for (std::size_t len : lengths({77}, 21)) {
        const bytes plain = random_bytes(len, 2);
        const bytes stream = model_stream(k, random_bytes(16, 3), plain);
        for (std::size_t limit : refusal_points(plain.size())) {
            SCOPED_TRACE(testing::Message() << "len " << len << " limit " << limit);
            refusing_sink sink{limit, {}};
            std::FILE* in = input_with(stream);
            std::FILE* out = open_sink(&sink);
            EXPECT_EQ(decrypt_stream(in, out, &ks), -8);
            std::fclose(out);
            std::fclose(in);
            ASSERT_EQ(sink.accepted, slice(plain, 0, limit));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, StreamWriteFailure, FAILURE_PARAMS, failure_param_name);

// Input limits after which the source fails: every one up to and including the end for a short
// input, and around the chunk boundaries for a long one.
class StreamReadFailure : public StreamFailure {
  protected:
    std::vector<std::size_t> failure_points(std::size_t size) const {
        std::vector<std::size_t> limits = refusal_points(size);
        limits.push_back(size);
        return limits;
    }
};

// A read error is not the end of the input: the procedure stops with -7 and writes nothing more,
// instead of closing the stream as if the input had ended there. What did go out is what reading
// block by block would have written: each cipher block once the next whole block was read.
TEST_P(StreamReadFailure, EncryptionStopsWithMinus7) {
    const bytes k = random_bytes(32, 6);
    aes::enc_schedule ks{};
    ASSERT_EQ(aes::expand_enc_key(k.data(), 32, &ks), 0);
    for (std::size_t len : lengths({100}, 9)) {
        const bytes plain = random_bytes(len, 12);
        const bytes iv = next_iv_with_seed(1, 2);
        const bytes expected = model_stream(k, iv, plain);
        for (std::size_t limit : failure_points(len)) {
            SCOPED_TRACE(testing::Message() << "len " << len << " limit " << limit);
            next_iv_with_seed(1, 2);
            failing_source src{&plain, limit};
            std::FILE* in = open_source(&src);
            std::FILE* out = open_temp_stream();
            EXPECT_EQ(encrypt_stream(in, out, &ks), -7);
            ASSERT_EQ(contents_of(out), slice(expected, 0, limit / 16 * 16));
            std::fclose(out);
            std::fclose(in);
        }
    }
}

TEST_P(StreamReadFailure, DecryptionStopsWithMinus7) {
    const bytes k = random_bytes(16, 6);
    aes::dec_schedule ks{};
    ASSERT_EQ(aes::expand_dec_key(k.data(), 16, &ks), 0);
    for (std::size_t len : lengths({100}, 9)) {
        const bytes plain = random_bytes(len, 13);
        const bytes stream = model_stream(k, random_bytes(16, 4), plain);
        for (std::size_t limit : failure_points(stream.size())) {
            SCOPED_TRACE(testing::Message() << "len " << len << " limit " << limit);
            failing_source src{&stream, limit};
            std::FILE* in = open_source(&src);
            std::FILE* out = open_temp_stream();
            EXPECT_EQ(decrypt_stream(in, out, &ks), -7);
            const std::size_t blocks = limit / 16;
            ASSERT_EQ(contents_of(out), slice(plain, 0, blocks >= 2 ? (blocks - 2) * 16 : 0));
            std::fclose(out);
            std::fclose(in);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, StreamReadFailure, FAILURE_PARAMS, failure_param_name);

#endif  // __GLIBC__

}  // namespace
