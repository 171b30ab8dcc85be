// SPDX-License-Identifier: MIT
// The varnix encrypted stream: a 16-byte IV, then AES-CBC with ciphertext stealing for a partial
// final block, and a layout of its own for inputs under 16 bytes; always 16 bytes longer than the
// plaintext.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "aes/aes.h"

// How many bytes the procedures read or write at a time (at most): big enough that the calls and
// the pipeline's hand-overs cost little beside the bytes they move. Each hand-over that waits is a
// system call, and under wine a round trip to its server: 128 KiB chunks made varnix.exe 1.45
// (encrypting) and 1.51 (decrypting) times the Linux build on 1 GiB, 1 MiB chunks 1.19 and 1.21,
// and the Linux build itself 0.83 and 0.89 of its time with 128 KiB (tmpfs; docs/PERFORMANCE.md).
inline constexpr std::size_t stream_chunk_bytes = 1024 * 1024;

// Every result of varnix, its command's and its stream procedures': the command returns it as
// the exit status (a negative one shows as 256 + code). The messages are in command.cpp.
enum varnix_result : int {
    VARNIX_OK = 0,
    VARNIX_USAGE = -1,              // wrong argument count or mode letter
    VARNIX_NOT_HEX = -2,            // a key character is not a hexadecimal digit
    VARNIX_KEY_TOO_LONG = -3,       // more than 64 key digits
    VARNIX_BAD_KEY_LENGTH = -4,     // not 32, 48 or 64 key digits
    VARNIX_INPUT_NOT_OPENED = -5,   // the input cannot be opened
    VARNIX_OUTPUT_NOT_OPENED = -6,  // the output cannot be opened, or it is the input itself
    VARNIX_READ_FAILED = -7,        // see the procedures below
    VARNIX_WRITE_FAILED = -8,       // likewise, and a failed final flush or close of the output
};

namespace varnix_ostrel::platform {
class progress_line;
}

// Where the procedures report the bytes they write, for a progress display (platform/
// progress.h); null, the default, for nowhere. Set around a run by the one thread that runs it.
void report_stream_progress(varnix_ostrel::platform::progress_line* line);

// Why the last run's first failed read and first failed write failed: whether one did, and the
// reason (platform/error_text.h) the system gave. Set by the procedures, for the message.
struct stream_failures {
    bool read_failed = false;
    int read_reason = 0;
    bool write_failed = false;
    int write_reason = 0;
};
[[nodiscard]] stream_failures last_stream_failures();

// Both procedures work on streams already open in binary mode (the input at its start), read and
// write strictly in sequence in chunks of up to stream_chunk_bytes, and use a fixed amount of
// memory whatever the length; they neither position nor close the streams. A short read is the end
// of the input unless the stream reports an error. Results (varnix_result):
//    0  the whole input was read and its image written;
//   -7  reading the input failed (ferror), or, for decryption, the input has fewer than 16 bytes,
//       which no encryption produces. What goes out first is what reading block by block would
//       have written: every output block whose successor block was read whole, nothing more;
//   -8  a write took fewer bytes than asked, or the schedule was not built (its round tag is bad);
//       what was written before stays in the output, and nothing after the failed write is
//       offered to it.
// Output is left to the stream's buffering: the caller must flush and check it.
//
// From an input of a few MiB on (its size known for a regular file, else counted as it comes),
// reading, AES and writing overlap on threads of their own, and decryption may spread its chunks
// over up to aes_thread_count() threads (platform/threads.h) where the AES work is slower than the
// I/O. The bytes written, their order and the results are the same either way; only reading may
// run ahead of a failed write by a few chunks. The calls may come from one thread at a time.
// Tests choose smaller chunks and when the threads start through varnix/test_hooks.h.

// Writes IV (16 bytes from fill_iv), then the encrypted input.
[[nodiscard]] int encrypt_stream(std::FILE* infile, std::FILE* outfile,
                                 const aes::enc_schedule* ks);

// Writes the plaintext of an encrypted stream: its length less 16 bytes. Content is not checked;
// the wrong key gives wrong bytes of the right length and result 0.
[[nodiscard]] int decrypt_stream(std::FILE* infile, std::FILE* outfile,
                                 const aes::dec_schedule* ks);
