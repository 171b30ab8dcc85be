// SPDX-License-Identifier: MIT
// The library of the process-end probe: says on standard error when the loader detaches it at
// the end of the process, which ExitProcess does after it has stopped every other thread.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    // A non-null `reserved` at detach: the process is ending, not unloading the library.
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
        static const char said[] = "exit-time code ran after the other threads were stopped\n";
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), said, sizeof said - 1, &written, nullptr);
    }
    return TRUE;
}

extern "C" __declspec(dllexport) void process_end_probe_library() {}
