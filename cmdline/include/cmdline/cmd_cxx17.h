// SPDX-License-Identifier: MIT
// The argument library's headers need C++17. An older language stops the compile here, at once
// and with one message, instead of with a page of template errors further down.
#pragma once

#if !defined(__cplusplus) || __cplusplus < 201703L
// A missing header ends the compile on the spot with every compiler (#error lets it go on), so
// its name is the message.
#include "ostrelargs needs C++17 or later: compile with -std=c++17 or newer"
#endif
