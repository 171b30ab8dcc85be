// Whether a path names a file that is already open, judged by device and inode, so that a link
// or another spelling of the same path is recognised too.
#pragma once

#include <cstdio>

#include "platform/platform_namespace.h"

namespace varnix_ostrel::platform {

// True when `path` resolves (following symbolic links, as opening it would) to the same regular
// file as the open stream `open_file`. False when the path does not exist, when either cannot be
// examined, or when the file is not a regular file (a device or pipe is not truncated by opening
// it for writing, so sharing one is harmless). Windows: `path` is UTF-8, as for open_file_stream.
[[nodiscard]] bool is_same_regular_file(std::FILE* open_file, const char* path);

}  // namespace varnix_ostrel::platform
