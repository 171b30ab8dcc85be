// SPDX-License-Identifier: MIT
// The folder a path names its entry in, and making that folder's entries durable: shared by the
// output sync and the journal file. Private to the POSIX layer.
#pragma once

#include <string>

#include "platform/platform_namespace.h"

namespace varnix_ostrel::platform {

// The folder part of `path`: "." for a bare name, "/" for a name right below the root.
[[nodiscard]] std::string folder_of(const std::string& path);

// fsync of `folder`, so the names in it survive a power cut; on false, errno says why.
[[nodiscard]] bool sync_folder(const std::string& folder);

}  // namespace varnix_ostrel::platform
