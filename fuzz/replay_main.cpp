// SPDX-License-Identifier: MIT
// A main() for a fuzz target built without libFuzzer: runs the target once on every file named
// on the command line, and on every file inside a named directory, so that a corpus or a crashing
// input can be replayed with any compiler.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

bool replay_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.string().c_str());
        return false;
    }
    const std::vector<char> content((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    std::vector<std::uint8_t> data(content.begin(), content.end());
    // A copy of exactly the input's length, so the sanitizers see a read past its end.
    (void)LLVMFuzzerTestOneInput(data.data(), data.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int replayed = 0;
    bool all_read = true;
    for (int i = 1; i < argc; ++i) {
        const fs::path arg(argv[i]);
        std::error_code ec;
        // A folder of regression inputs exists only once a target has broken; none is no fault.
        if (!fs::exists(arg, ec)) {
            std::printf("no inputs at %s\n", arg.string().c_str());
            continue;
        }
        if (fs::is_directory(arg, ec)) {
            for (const auto& entry : fs::directory_iterator(arg, ec)) {
                if (!entry.is_regular_file()) continue;
                all_read = replay_file(entry.path()) && all_read;
                ++replayed;
            }
        } else {
            all_read = replay_file(arg) && all_read;
            ++replayed;
        }
    }
    std::printf("replayed %d inputs\n", replayed);
    return all_read ? 0 : 1;
}
