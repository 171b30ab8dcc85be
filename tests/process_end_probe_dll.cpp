// SPDX-License-Identifier: MIT
// The library of the process-end probe: counts the threads that started and the ones that ended,
// and at the end of the process says on standard error how many were stopped by it instead.
#include <windows.h>

namespace {

LONG started = 0;
LONG ended = 0;

}  // namespace

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_THREAD_ATTACH) InterlockedIncrement(&started);
    if (reason == DLL_THREAD_DETACH) InterlockedIncrement(&ended);
    // A non-null `reserved` at detach: the process is ending, not unloading the library.
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr && started != ended) {
        char said[96];
        const int n = wsprintfA(said, "%ld thread(s) were stopped by the end of the process\n",
                                started - ended);
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), said, static_cast<DWORD>(n), &written, nullptr);
    }
    return TRUE;
}

extern "C" __declspec(dllexport) void process_end_probe_library() {}
