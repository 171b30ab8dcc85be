// SPDX-License-Identifier: MIT
// Where varnix's key text comes from when it is not the argument itself: "@FILE" reads it from
// a file, "@-" from standard input, "-" asks for it on the terminal. None of these is a
// hexadecimal key, so no key argument that worked means anything new.
#pragma once

#include <cstddef>
#include <string>

enum class key_form {
    argument,        // the hexadecimal digits themselves
    file,            // @FILE
    standard_input,  // @-
    terminal,        // -
};

[[nodiscard]] key_form key_form_of(const char* argument);

// The most a key file or reply may hold, white space included; any key fits many times over.
inline constexpr std::size_t key_read_capacity = 512;

// Where a read key text lies in the caller's buffer, or why there is none: `result` is 0 or the
// result code of the refusal (varnix_result), with `name` and `reason` for the line that follows
// its message (a system reason when `reason_text` is null).
struct key_read {
    const char* text = nullptr;
    std::size_t length = 0;
    int result = 0;
    std::string name;
    int reason = 0;
    const char* reason_text = nullptr;
};

// Reads the key text of `argument` (not key_form::argument) into `buffer` and, for a confirmed
// terminal reply (`confirm`, when encrypting), `again`; both of key_read_capacity bytes, in the
// caller's secret memory. `input_name` is the input file's, which standard input must not be.
// The text is the file's or reply's one line, its surrounding blanks and line end dropped; the
// caller checks its digits. A key file that others may read gets a warning line on standard error.
[[nodiscard]] key_read read_key_text(const char* argument, const char* input_name, bool confirm,
                                     char* buffer, char* again);
