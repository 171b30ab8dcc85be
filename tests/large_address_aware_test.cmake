# SPDX-License-Identifier: MIT
# A 32-bit Windows program is marked large-address-aware: bit 0x0020 of the Characteristics in
# its PE file header, so it gets the whole 4 GiB of address space that 64-bit Windows offers.
# Run as: cmake -DEXE=<program.exe> -P <this>

cmake_minimum_required(VERSION 3.25)

# The unsigned little-endian value of SIZE bytes at OFFSET of the file.
function(read_le offset size out)
  file(READ "${EXE}" hex OFFSET ${offset} LIMIT ${size} HEX)
  string(LENGTH "${hex}" got)
  math(EXPR want "2 * ${size}")
  if(NOT got EQUAL want)
    message(FATAL_ERROR "${EXE}: too short for a PE header (${size} bytes at ${offset})")
  endif()
  set(value "")
  foreach(i RANGE 0 ${got} 2)
    if(i LESS got)
      string(SUBSTRING "${hex}" ${i} 2 byte)
      set(value "${byte}${value}")
    endif()
  endforeach()
  math(EXPR value "0x${value}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

read_le(0 2 dos_magic)  # "MZ"
if(NOT dos_magic EQUAL 0x5A4D)
  message(FATAL_ERROR "${EXE}: not an MZ executable")
endif()
read_le(60 4 pe_offset)  # e_lfanew
read_le(${pe_offset} 4 pe_magic)  # "PE\0\0"
if(NOT pe_magic EQUAL 0x4550)
  message(FATAL_ERROR "${EXE}: no PE signature at ${pe_offset}")
endif()
# The file header follows the signature: Machine, NumberOfSections, TimeDateStamp,
# PointerToSymbolTable, NumberOfSymbols, SizeOfOptionalHeader (18 bytes), then Characteristics.
math(EXPR characteristics_offset "${pe_offset} + 4 + 18")
read_le(${characteristics_offset} 2 characteristics)
math(EXPR large_address_aware "${characteristics} & 0x20")
math(EXPR characteristics "${characteristics}" OUTPUT_FORMAT HEXADECIMAL)
if(large_address_aware EQUAL 0)
  message(FATAL_ERROR "${EXE}: not large-address-aware (Characteristics ${characteristics})")
endif()
message(STATUS "${EXE}: large-address-aware (Characteristics ${characteristics})")
