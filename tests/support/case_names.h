// SPDX-License-Identifier: MIT
// Names for the cases of parameterised suites: the case's number, then a few words that say what
// it is. Only letters, digits and '_', short, and the same in every build, so that ctest lists
// them readably and -R or --gtest_filter can pick one out.
#pragma once

#include <cstddef>
#include <string>

// The case's number `index`, then the words of `summary` after a '_' each: runs of letters and
// digits, and punctuation spelt out (so "-" and "+" stay apart); at most about 48 characters.
inline std::string numbered_case_name(std::size_t index, const std::string& summary) {
    struct spelling {
        char c;
        const char* word;
    };
    static const spelling spelt[] = {
        {'-', "dash"},  {'+', "plus"},  {'!', "bang"}, {'^', "caret"}, {'~', "tilde"},
        {'[', "open"},  {']', "close"}, {'.', "dot"},  {'=', "eq"},    {':', "colon"},
        {';', "semi"},  {'/', "slash"}, {'\\', "bs"},  {'|', "or"},    {'"', "quote"},
        {'?', "query"}, {'\t', "tab"},  {'\n', "lf"},
    };
    std::string name = std::to_string(index);
    bool in_word = false;
    for (const char c : summary) {
        if (name.size() >= 48) break;
        const bool letter =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (letter) {
            if (!in_word) name += '_';
            name += c;
            in_word = true;
            continue;
        }
        in_word = false;
        for (const spelling& s : spelt) {
            if (s.c == c) {
                name += '_';
                name += s.word;
            }
        }
    }
    return name;
}

// A text that may be null, for a summary.
inline std::string text_or_null(const char* text) {
    if (text == nullptr) return "null";
    return *text == '\0' ? "empty" : text;
}
