#include "library_pin.h"

#include "agent_state.h"
#include "diagnostics.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// The JDK calls FreeLibrary when the class loader that loaded the DLL is collected. A pinned
// module stays loaded until the process ends, whatever FreeLibrary calls follow. Any address
// inside the DLL names it; the module-wide record is one. The module handle needs no release:
// a pinned module ignores it.
void pinLibraryInProcess() {
    HMODULE self = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCWSTR>(&agentState), &self) == 0) {
        // Set-up goes on: the library works for as long as its class loader lives, which on
        // the agent road is the life of the VM.
        reportError("PELQ: kestrom: cannot pin the library in the process: %d\n",
                    static_cast<int>(GetLastError()));
    }
}
