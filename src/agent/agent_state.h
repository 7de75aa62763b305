// The library's one module-wide record and the set-up status codes.
#ifndef KESTROM_AGENT_STATE_H
#define KESTROM_AGENT_STATE_H

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdint>

// Outcome of set-up, stored in initStatus and returned to Java by init unchanged.
enum SetupStatus : jint {
    SETUP_OK = 0,
    SETUP_PENDING = 1,
    SETUP_ERR_GET_ENV = 2,
    SETUP_ERR_CREATE_RAW_MONITOR = 3,
    SETUP_ERR_GET_EXTENSION_FUNCTIONS = 4,
    SETUP_ERR_GET_EXTENSION_EVENTS = 5,
    SETUP_ERR_SET_EXTENSION_EVENT_CALLBACK = 6,
    SETUP_ERR_ADD_CAPABILITIES = 7,
    SETUP_ERR_SET_EVENT_CALLBACKS = 8,
    SETUP_ERR_SET_EVENT_NOTIFICATION_MODE = 9,
};

// Constant-initialised and trivially destructible: no code of ours runs when the library is
// mapped or unmapped, and the record is never reset.
struct AgentState {
    // Written only by set-up, all before a callback is registered; read without a lock after.
    jvmtiEnv* jvmti = nullptr;
    jrawMonitorID gcMonitor = nullptr;
    jvmtiExtensionFunction getHeapFreeMemory = nullptr;
    jvmtiExtensionFunction getHeapTotalMemory = nullptr;

    // Guarded by gcMonitor. -1 until a collection has been measured.
    jlong lastHeapUsed = -1;

    // Leaves SETUP_PENDING once, when set-up ends. Atomic because init reads it without a lock
    // while another thread's set-up may be storing it.
    std::atomic<jint> initStatus{SETUP_PENDING};

    // Guarded by gcMonitor. Completions seen by the handler, so that a waiter can tell a notify
    // from a spurious return of RawMonitorWait. Unsigned: it may wrap, it is only compared.
    std::uint64_t completedCollections = 0;
};

extern AgentState agentState;

#endif
