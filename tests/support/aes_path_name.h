// SPDX-License-Identifier: MIT
// The name of an AES implementation path, for test names and benchmark labels; free of the test
// framework, so the benchmarks use it too.
#pragma once

#include "aes/aes.h"

inline const char* aes_path_name(aes::aes_path path) {
    switch (path) {
        case aes::aes_path::portable:
            return "portable";
        case aes::aes_path::aesni:
            return "aesni";
        case aes::aes_path::vaes:
            return "vaes";
        case aes::aes_path::armv8:
            return "armv8";
        case aes::aes_path::bitsliced:
            return "bitsliced";
        case aes::aes_path::vector_permute:
            return "vector_permute";
    }
    return "unknown";
}

// Every path there is, whether or not this processor has it.
inline constexpr aes::aes_path all_aes_paths[] = {
    aes::aes_path::portable, aes::aes_path::bitsliced, aes::aes_path::vector_permute,
    aes::aes_path::aesni,    aes::aes_path::vaes,      aes::aes_path::armv8};
