// SPDX-License-Identifier: MIT
// What a terminal was shown of a progress line, as the tools' tests judge it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

// Whether what a terminal was shown ends with the progress line erased: a carriage return,
// spaces over as many columns as the widest line drawn covered, and a carriage return.
inline bool ends_with_the_line_erased(const std::string& shown) {
    if (shown.size() < 3 || shown.back() != '\r') return false;
    const std::size_t start = shown.rfind('\r', shown.size() - 2);
    if (start == std::string::npos) return false;
    const std::size_t blanks = shown.size() - 2 - start;
    if (blanks == 0 || shown.find_first_not_of(' ', start + 1) != shown.size() - 1) return false;
    std::size_t widest = 0;
    for (std::size_t at = 0; at < start;) {
        const std::size_t end = std::min(shown.find('\r', at + 1), start);
        if (shown[at] == '\r') widest = std::max(widest, end - at - 1);
        at = end;
    }
    return blanks == widest;
}
