#include "agent_setup.h"

#include "agent_state.h"
#include "diagnostics.h"
#include "gc_completion.h"
#include "library_pin.h"

#include <jvmti.h>

#include <cstddef>
#include <cstring>

namespace {

constexpr char kMonitorName[] = "pelq_kestrom_monitor";
constexpr char kHeapFreeMemoryId[] = "com.orvik.GetHeapFreeMemory";
constexpr char kHeapTotalMemoryId[] = "com.orvik.GetHeapTotalMemory";
constexpr char kCycleFinishEventId[] = "com.orvik.GarbageCollectionCycleFinish";

// The JVMTI 1.0 callbacks record: events 50 to 84. Later JDKs accept the shorter record and
// treat the events beyond it as unset.
constexpr jint kJvmti10EventCallbacksSize = 280;
static_assert(offsetof(jvmtiEventCallbacks, GarbageCollectionFinish) == 256,
              "GarbageCollectionFinish is the 33rd entry of the JVMTI 1.0 record");
static_assert(sizeof(jvmtiEventCallbacks) >= kJvmti10EventCallbacksSize,
              "the JDK's record holds at least the JVMTI 1.0 entries");
static_assert(sizeof(jvmtiCapabilities) == 16, "the standard capabilities record");

jint failSetUp(SetupStatus code, const char* functionName) {
    reportFailedCall(functionName);
    agentState.initStatus.store(code, std::memory_order_release);
    return JNI_ERR;
}

// Exact, case-sensitive equality of the whole identifier.
bool isId(const char* id, const char* wanted) {
    return id != nullptr && std::strcmp(id, wanted) == 0;
}

void deallocate(const void* block) {
    // Deallocate's result is not examined: nothing could be done about it.
    agentState.jvmti->Deallocate(static_cast<unsigned char*>(const_cast<void*>(block)));
}

void releaseParams(jint paramCount, jvmtiParamInfo* params) {
    for (jint i = 0; i < paramCount; ++i) {
        deallocate(params[i].name);
    }
    deallocate(params);
}

void releaseFunctionEntry(const jvmtiExtensionFunctionInfo& entry) {
    deallocate(entry.id);
    deallocate(entry.short_description);
    releaseParams(entry.param_count, entry.params);
    deallocate(entry.errors);
}

void releaseEventList(jint eventCount, jvmtiExtensionEventInfo* events) {
    for (jint i = 0; i < eventCount; ++i) {
        deallocate(events[i].id);
        deallocate(events[i].short_description);
        releaseParams(events[i].param_count, events[i].params);
    }
    deallocate(events);
}

// Picks up the two heap-measuring functions, releasing each entry as soon as it is compared.
// A repeated identifier stores again, so the last entry wins.
jvmtiError pickUpExtensionFunctions() {
    jint functionCount = 0;
    jvmtiExtensionFunctionInfo* functions = nullptr;
    const jvmtiError result = agentState.jvmti->GetExtensionFunctions(&functionCount, &functions);
    if (result != JVMTI_ERROR_NONE) {
        return result;
    }
    for (jint i = 0; i < functionCount; ++i) {
        const jvmtiExtensionFunctionInfo& entry = functions[i];
        if (isId(entry.id, kHeapFreeMemoryId)) {
            agentState.getHeapFreeMemory = entry.func;
        } else if (isId(entry.id, kHeapTotalMemoryId)) {
            agentState.getHeapTotalMemory = entry.func;
        }
        releaseFunctionEntry(entry);
    }
    deallocate(functions);
    return JVMTI_ERROR_NONE;
}

jint registerStandardGcFinish() {
    jvmtiCapabilities capabilities;
    std::memset(&capabilities, 0, sizeof capabilities);
    capabilities.can_generate_garbage_collection_events = 1;
    if (agentState.jvmti->AddCapabilities(&capabilities) != JVMTI_ERROR_NONE) {
        return failSetUp(SETUP_ERR_ADD_CAPABILITIES, "AddCapabilities");
    }

    jvmtiEventCallbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.GarbageCollectionFinish = &garbageCollectionFinishCallback;
    pinLibraryInProcess();
    if (agentState.jvmti->SetEventCallbacks(&callbacks, kJvmti10EventCallbacksSize) !=
        JVMTI_ERROR_NONE) {
        return failSetUp(SETUP_ERR_SET_EVENT_CALLBACKS, "SetEventCallbacks");
    }

    // A null thread enables the event for all threads.
    if (agentState.jvmti->SetEventNotificationMode(
            JVMTI_ENABLE, JVMTI_EVENT_GARBAGE_COLLECTION_FINISH, nullptr) != JVMTI_ERROR_NONE) {
        return failSetUp(SETUP_ERR_SET_EVENT_NOTIFICATION_MODE, "SetEventNotificationMode");
    }
    agentState.initStatus.store(SETUP_OK, std::memory_order_release);
    return JNI_OK;
}

}  // namespace

// Every handle the handler reads is stored before a callback is registered: the handler may run
// on a VM thread as soon as registration returns, before initStatus says SETUP_OK. The library
// is pinned just before each registration, since the VM never lets go of a callback.
jint setUpAgent(JavaVM* vm) {
    if (vm->GetEnv(reinterpret_cast<void**>(&agentState.jvmti), JVMTI_VERSION_1_0) != JNI_OK ||
        agentState.jvmti == nullptr) {
        return failSetUp(SETUP_ERR_GET_ENV, "GetEnv");
    }
    if (agentState.jvmti->CreateRawMonitor(kMonitorName, &agentState.gcMonitor) !=
        JVMTI_ERROR_NONE) {
        return failSetUp(SETUP_ERR_CREATE_RAW_MONITOR, "CreateRawMonitor");
    }
    if (pickUpExtensionFunctions() != JVMTI_ERROR_NONE) {
        return failSetUp(SETUP_ERR_GET_EXTENSION_FUNCTIONS, "GetExtensionFunctions");
    }

    jint eventCount = 0;
    jvmtiExtensionEventInfo* events = nullptr;
    if (agentState.jvmti->GetExtensionEvents(&eventCount, &events) != JVMTI_ERROR_NONE) {
        return failSetUp(SETUP_ERR_GET_EXTENSION_EVENTS, "GetExtensionEvents");
    }
    // The first matching event is used; setting its callback is all it takes to enable it.
    bool eventMatched = false;
    jvmtiError callbackResult = JVMTI_ERROR_NONE;
    for (jint i = 0; i < eventCount && !eventMatched; ++i) {
        if (isId(events[i].id, kCycleFinishEventId)) {
            eventMatched = true;
            pinLibraryInProcess();
            callbackResult = agentState.jvmti->SetExtensionEventCallback(
                events[i].extension_event_index, &gcCycleFinishExtensionCallback);
        }
    }
    releaseEventList(eventCount, events);
    if (!eventMatched) {
        return registerStandardGcFinish();
    }
    if (callbackResult != JVMTI_ERROR_NONE) {
        return failSetUp(SETUP_ERR_SET_EXTENSION_EVENT_CALLBACK, "SetExtensionEventCallback");
    }
    agentState.initStatus.store(SETUP_OK, std::memory_order_release);
    return JNI_OK;
}

// The options string and the reserved pointer are never read.
JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* /*options*/, void* /*reserved*/) {
    return setUpAgent(vm);
}
