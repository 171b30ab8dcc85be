# SPDX-License-Identifier: MIT
# The fuzz targets, each the body in fuzz/<name>_fuzz.cpp, and the libraries each one reaches.
# Read by fuzz/CMakeLists.txt and by the regression test in tests/.
set(FUZZ_TARGETS parser declarations stream_decrypt stream_roundtrip ostrel_transform)
set(FUZZ_LIBS_parser cmdline)
set(FUZZ_LIBS_declarations cmdline)
set(FUZZ_LIBS_stream_decrypt varnix_lib)
set(FUZZ_LIBS_stream_roundtrip varnix_lib)
set(FUZZ_LIBS_ostrel_transform ostrel_lib)
