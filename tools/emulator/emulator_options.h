// Agent options of the extension emulator: what the emulated VM offers and which call fails.
#ifndef KESTROM_EMULATOR_OPTIONS_H
#define KESTROM_EMULATOR_OPTIONS_H

#include <string>

// A JVMTI (or invocation) call that the emulated VM can be told to refuse.
enum class FailingCall {
    None,
    GetEnv,
    CreateRawMonitor,
    GetExtensionFunctions,
    GetExtensionEvents,
    SetExtensionEventCallback,
    AddCapabilities,
    SetEventCallbacks,
    SetEventNotificationMode,
    // The heap functions, which are called for every collection: refused for every second
    // snapshot (sequence 1, 3, ...), answered as usual for the others.
    GetHeapTotalMemory,
    GetHeapFreeMemory,
};

struct EmulatorOptions {
    bool offerTotalMemory = true;
    bool offerFreeMemory = true;
    bool offerCycleFinishEvent = true;
    FailingCall failingCall = FailingCall::None;
    // Trace on standard error each registration call made through an emulated environment, and
    // the block counts each time every list block handed out has been released: for runs in
    // which the VM never starts, so that no Java code can ask.
    bool reportCalls = false;
};

// Parses "key=value,key=value". Keys and values come from fixed vocabularies and each key may be
// given once; anything else is refused with a message in *error. A null or empty string gives the
// defaults: both functions and the event offered, nothing fails.
bool parseEmulatorOptions(const char* text, EmulatorOptions* options, std::string* error);

// The JVMTI name of a failing call, as the library's diagnostic line spells it.
const char* failingCallName(FailingCall call);

#endif
