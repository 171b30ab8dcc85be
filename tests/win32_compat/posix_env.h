// SPDX-License-Identifier: MIT
// setenv and unsetenv for the tests on Windows, whose C runtime offers only _putenv_s; the build
// includes this ahead of every test source there, so the tests keep the POSIX calls.
#pragma once

#ifdef _WIN32
#include <cstdlib>

// The runtime cannot hold an empty variable: _putenv_s with "" removes it. So an empty value is
// refused (-1) rather than silently turned into an unset one.
inline int setenv(const char* name, const char* value, int overwrite) {
    if (*value == '\0') return -1;
    if (overwrite == 0 && std::getenv(name) != nullptr) return 0;
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) {
    return _putenv_s(name, "") == 0 ? 0 : -1;
}
#endif
