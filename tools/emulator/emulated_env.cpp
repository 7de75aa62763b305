// The emulated JVMTI environment: the VM's own function table with the vendor's extensions added.
//
// HotSpot finds its environment record from the jvmtiEnv pointer itself, so a wrapper object
// would need a forwarding stub for each of the 150-odd functions. Instead every environment that
// GetEnv creates after the emulator's Agent_OnLoad is a real one whose function-table pointer is
// switched to a copy of the VM's table in which a few entries are replaced. All other calls reach
// the VM unchanged, with the environment the VM made, and callbacks receive that same pointer.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "emulator_state.h"

namespace {

constexpr char kTotalMemoryId[] = "com.orvik.GetHeapTotalMemory";
constexpr char kFreeMemoryId[] = "com.orvik.GetHeapFreeMemory";
constexpr char kCycleFinishId[] = "com.orvik.GarbageCollectionCycleFinish";

// What a refused call returns: any non-zero code is a failure to the library.
constexpr jvmtiError kRefused = JVMTI_ERROR_INTERNAL;

// True on the emulator's thread while it sends the extension event, so that the heap functions
// can tell the event path from a call made inside the pause of the standard event.
thread_local bool sendingEvent = false;

// With report=calls: one line per registration call, in the order the calls are made.
void traceCall(const char* name, jvmtiError result) {
    if (emulator->options.reportCalls) {
        std::fprintf(stderr, "kestrom-emulator: %s returned %d\n", name, static_cast<int>(result));
    }
}

bool refuses(FailingCall call) { return emulator->options.failingCall == call; }

const jvmtiInterface_1_& real() { return emulator->realFunctions; }

// Every block of a list handed out is recorded, so that the tests can see that each one the
// library releases reaches the VM's Deallocate.
void handOut(const void* block) {
    if (block == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(emulator->lock);
    if (emulator->outstandingBlocks.insert(block).second) {
        ++emulator->blocksHandedOut;
    }
}

template <typename T>
T* allocate(jvmtiEnv* env, std::size_t count) {
    unsigned char* block = nullptr;
    if (real().Allocate(env, static_cast<jlong>(count * sizeof(T)), &block) != JVMTI_ERROR_NONE) {
        return nullptr;
    }
    if (block != nullptr) {
        std::memset(block, 0, count * sizeof(T));
    }
    handOut(block);
    return reinterpret_cast<T*>(block);
}

char* copyString(jvmtiEnv* env, const char* text) {
    char* copy = allocate<char>(env, std::strlen(text) + 1);
    if (copy != nullptr) {
        std::strcpy(copy, text);
    }
    return copy;
}

bool fillParam(jvmtiEnv* env, jvmtiParamInfo* param, const char* name, jvmtiParamKind kind,
               jvmtiParamTypes type) {
    param->name = copyString(env, name);
    param->kind = kind;
    param->base_type = type;
    param->null_ok = JNI_FALSE;
    return param->name != nullptr;
}

// The blocks of the VM's own entries pass to the caller inside the merged list.
void handOutParams(jint count, const jvmtiParamInfo* params) {
    for (jint i = 0; i < count; ++i) {
        handOut(params[i].name);
    }
    handOut(params);
}

// The heap functions answer from the latest snapshot. They may be called inside a collection's
// pause (the standard event), where JNI is forbidden, so they never measure themselves.
jvmtiError serveSnapshot(va_list args, bool total) {
    jlong* figure = va_arg(args, jlong*);
    if (figure == nullptr) {
        return JVMTI_ERROR_NULL_POINTER;
    }
    std::lock_guard<std::mutex> guard(emulator->lock);
    if (emulator->snapshotsTaken == 0) {
        return JVMTI_ERROR_NOT_AVAILABLE;
    }
    HeapSnapshot& latest = emulator->ring[(emulator->snapshotsTaken - 1) % kSnapshotRingSize];
    if (total) {
        if (sendingEvent) {
            ++latest.servedOnEventThread;
            ++emulator->totalCallsOnEventThread;
        } else {
            ++latest.servedElsewhere;
            ++emulator->totalCallsElsewhere;
        }
    } else {
        ++emulator->freeCalls;
    }
    if (latest.collector < 0) {
        return JVMTI_ERROR_NOT_AVAILABLE;
    }
    // A refused heap call fails for every second snapshot only, so that one run shows both what
    // follows a failed call and that the next one measures again.
    if (refuses(total ? FailingCall::GetHeapTotalMemory : FailingCall::GetHeapFreeMemory) &&
        latest.sequence % 2 == 1) {
        return kRefused;
    }
    *figure = total ? latest.totalMemory : latest.freeMemory;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL getHeapTotalMemory(jvmtiEnv* env, ...) {
    va_list args;
    va_start(args, env);
    const jvmtiError result = serveSnapshot(args, true);
    va_end(args);
    return result;
}

jvmtiError JNICALL getHeapFreeMemory(jvmtiEnv* env, ...) {
    va_list args;
    va_start(args, env);
    const jvmtiError result = serveSnapshot(args, false);
    va_end(args);
    return result;
}

bool fillFunctionEntry(jvmtiEnv* env, jvmtiExtensionFunctionInfo* entry,
                       jvmtiExtensionFunction func, const char* id, const char* description,
                       const char* paramName) {
    entry->func = func;
    entry->id = copyString(env, id);
    entry->short_description = copyString(env, description);
    entry->param_count = 1;
    entry->params = allocate<jvmtiParamInfo>(env, 1);
    entry->error_count = 2;
    entry->errors = allocate<jvmtiError>(env, 2);
    if (entry->id == nullptr || entry->short_description == nullptr || entry->params == nullptr ||
        entry->errors == nullptr) {
        return false;
    }
    entry->errors[0] = JVMTI_ERROR_NOT_AVAILABLE;  // before the first collection with a figure
    entry->errors[1] = kRefused;                   // with fail= naming the function
    return fillParam(env, &entry->params[0], paramName, JVMTI_KIND_OUT, JVMTI_TYPE_JLONG);
}

// The VM's list followed by the vendor's functions that the options offer. On an allocation
// failure the blocks taken so far are not given back: test support, and the VM is then in trouble
// anyway.
jvmtiError JNICALL emulatedGetExtensionFunctions(jvmtiEnv* env, jint* countPtr,
                                                 jvmtiExtensionFunctionInfo** listPtr) {
    if (refuses(FailingCall::GetExtensionFunctions)) {
        return kRefused;
    }
    if (countPtr == nullptr || listPtr == nullptr) {
        return JVMTI_ERROR_NULL_POINTER;
    }
    jint vmCount = 0;
    jvmtiExtensionFunctionInfo* vmList = nullptr;
    const jvmtiError result = real().GetExtensionFunctions(env, &vmCount, &vmList);
    if (result != JVMTI_ERROR_NONE) {
        return result;
    }
    const EmulatorOptions& options = emulator->options;
    const jint count =
        vmCount + (options.offerTotalMemory ? 1 : 0) + (options.offerFreeMemory ? 1 : 0);
    jvmtiExtensionFunctionInfo* list = allocate<jvmtiExtensionFunctionInfo>(env, count);
    if (list == nullptr) {
        return JVMTI_ERROR_OUT_OF_MEMORY;
    }
    for (jint i = 0; i < vmCount; ++i) {
        list[i] = vmList[i];
        handOut(list[i].id);
        handOut(list[i].short_description);
        handOutParams(list[i].param_count, list[i].params);
        handOut(list[i].errors);
    }
    // The entries now live in the merged array; only the VM's array itself is ours to release.
    real().Deallocate(env, reinterpret_cast<unsigned char*>(vmList));
    jint next = vmCount;
    if (options.offerTotalMemory &&
        !fillFunctionEntry(env, &list[next++], &getHeapTotalMemory, kTotalMemoryId,
                           "Heap committed after the latest measured collection (emulated)",
                           "total_memory")) {
        return JVMTI_ERROR_OUT_OF_MEMORY;
    }
    if (options.offerFreeMemory &&
        !fillFunctionEntry(env, &list[next++], &getHeapFreeMemory, kFreeMemoryId,
                           "Heap committed minus used after the latest measured collection (emulated)",
                           "free_memory")) {
        return JVMTI_ERROR_OUT_OF_MEMORY;
    }
    *countPtr = count;
    *listPtr = list;
    return JVMTI_ERROR_NONE;
}

// The event's arguments after the environment: the JNI environment of the sending thread, the
// snapshot's sequence number and its two figures. The library under test reads none of them.
constexpr struct {
    const char* name;
    jvmtiParamKind kind;
    jvmtiParamTypes type;
} kEventParams[] = {
    {"jni_env", JVMTI_KIND_IN_PTR, JVMTI_TYPE_JNIENV},
    {"cycle", JVMTI_KIND_IN, JVMTI_TYPE_JLONG},
    {"total_memory", JVMTI_KIND_IN, JVMTI_TYPE_JLONG},
    {"free_memory", JVMTI_KIND_IN, JVMTI_TYPE_JLONG},
};
constexpr jint kEventParamCount = sizeof kEventParams / sizeof kEventParams[0];

jvmtiError JNICALL emulatedGetExtensionEvents(jvmtiEnv* env, jint* countPtr,
                                              jvmtiExtensionEventInfo** listPtr) {
    if (refuses(FailingCall::GetExtensionEvents)) {
        return kRefused;
    }
    if (countPtr == nullptr || listPtr == nullptr) {
        return JVMTI_ERROR_NULL_POINTER;
    }
    jint vmCount = 0;
    jvmtiExtensionEventInfo* vmList = nullptr;
    const jvmtiError result = real().GetExtensionEvents(env, &vmCount, &vmList);
    if (result != JVMTI_ERROR_NONE) {
        return result;
    }
    const bool offer = emulator->options.offerCycleFinishEvent;
    const jint count = vmCount + (offer ? 1 : 0);
    jvmtiExtensionEventInfo* list = allocate<jvmtiExtensionEventInfo>(env, count);
    if (list == nullptr) {
        return JVMTI_ERROR_OUT_OF_MEMORY;
    }
    for (jint i = 0; i < vmCount; ++i) {
        list[i] = vmList[i];
        handOut(list[i].id);
        handOut(list[i].short_description);
        handOutParams(list[i].param_count, list[i].params);
    }
    real().Deallocate(env, reinterpret_cast<unsigned char*>(vmList));
    if (offer) {
        jvmtiExtensionEventInfo& entry = list[vmCount];
        entry.extension_event_index = emulator->cycleFinishEventIndex;
        entry.id = copyString(env, kCycleFinishId);
        entry.short_description =
            copyString(env, "A garbage collection cycle has completed (emulated)");
        entry.param_count = kEventParamCount;
        entry.params = allocate<jvmtiParamInfo>(env, kEventParamCount);
        if (entry.id == nullptr || entry.short_description == nullptr || entry.params == nullptr) {
            return JVMTI_ERROR_OUT_OF_MEMORY;
        }
        for (jint i = 0; i < kEventParamCount; ++i) {
            if (!fillParam(env, &entry.params[i], kEventParams[i].name, kEventParams[i].kind,
                           kEventParams[i].type)) {
                return JVMTI_ERROR_OUT_OF_MEMORY;
            }
        }
    }
    *countPtr = count;
    *listPtr = list;
    return JVMTI_ERROR_NONE;
}

// Extension-event callbacks belong to an environment, as JVMTI has it; the vendor's index is kept
// here, every other index goes to the VM.
jvmtiError JNICALL emulatedSetExtensionEventCallback(jvmtiEnv* env, jint index,
                                                     jvmtiExtensionEvent callback) {
    ++emulator->setExtensionEventCallbackCalls;
    if (index != emulator->cycleFinishEventIndex || !emulator->options.offerCycleFinishEvent) {
        const jvmtiError result = real().SetExtensionEventCallback(env, index, callback);
        traceCall("SetExtensionEventCallback", result);
        return result;
    }
    if (refuses(FailingCall::SetExtensionEventCallback)) {
        traceCall("SetExtensionEventCallback", kRefused);
        return kRefused;
    }
    traceCall("SetExtensionEventCallback", JVMTI_ERROR_NONE);
    std::lock_guard<std::mutex> guard(emulator->lock);
    EventRegistration* freeSlot = nullptr;
    for (EventRegistration& slot : emulator->registrations) {
        if (slot.env == env) {
            slot.callback = callback;
            return JVMTI_ERROR_NONE;
        }
        if (slot.env == nullptr && freeSlot == nullptr) {
            freeSlot = &slot;
        }
    }
    if (callback == nullptr) {
        return JVMTI_ERROR_NONE;
    }
    if (freeSlot == nullptr) {
        return JVMTI_ERROR_OUT_OF_MEMORY;
    }
    freeSlot->env = env;
    freeSlot->callback = callback;
    return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL emulatedDeallocate(jvmtiEnv* env, unsigned char* block) {
    bool listed = false;
    bool drained = false;
    if (block != nullptr) {
        std::lock_guard<std::mutex> guard(emulator->lock);
        listed = emulator->outstandingBlocks.erase(block) > 0;
        drained = listed && emulator->outstandingBlocks.empty();
    }
    const jvmtiError result = real().Deallocate(env, block);
    if (listed) {
        ++emulator->blocksReleased;
        if (result != JVMTI_ERROR_NONE) {
            ++emulator->releaseErrors;
        }
    }
    if (drained && emulator->options.reportCalls) {
        std::fprintf(stderr,
                     "kestrom-emulator: all list blocks released: handed out %lld, released %lld, "
                     "release errors %lld\n",
                     static_cast<long long>(emulator->blocksHandedOut.load()),
                     static_cast<long long>(emulator->blocksReleased.load()),
                     static_cast<long long>(emulator->releaseErrors.load()));
    }
    return result;
}

jvmtiError JNICALL emulatedCreateRawMonitor(jvmtiEnv* env, const char* name,
                                            jrawMonitorID* monitor) {
    if (refuses(FailingCall::CreateRawMonitor)) {
        return kRefused;
    }
    return real().CreateRawMonitor(env, name, monitor);
}

// Counts the threads inside a wait, so that a test can start a collection only once all its
// waiters are waiting: the count goes up while the caller still owns its monitor, so no notify
// can fall between the count and the wait.
jvmtiError JNICALL emulatedRawMonitorWait(jvmtiEnv* env, jrawMonitorID monitor, jlong millis) {
    ++emulator->rawMonitorWaiters;
    const jvmtiError result = real().RawMonitorWait(env, monitor, millis);
    --emulator->rawMonitorWaiters;
    return result;
}

jvmtiError JNICALL emulatedAddCapabilities(jvmtiEnv* env, const jvmtiCapabilities* capabilities) {
    ++emulator->addCapabilitiesCalls;
    const jvmtiError result = refuses(FailingCall::AddCapabilities)
                                  ? kRefused
                                  : real().AddCapabilities(env, capabilities);
    traceCall("AddCapabilities", result);
    return result;
}

jvmtiError JNICALL emulatedSetEventCallbacks(jvmtiEnv* env, const jvmtiEventCallbacks* callbacks,
                                             jint size) {
    ++emulator->setEventCallbacksCalls;
    const jvmtiError result = refuses(FailingCall::SetEventCallbacks)
                                  ? kRefused
                                  : real().SetEventCallbacks(env, callbacks, size);
    traceCall("SetEventCallbacks", result);
    return result;
}

// No standard event takes arguments beyond the thread.
jvmtiError JNICALL emulatedSetEventNotificationMode(jvmtiEnv* env, jvmtiEventMode mode,
                                                    jvmtiEvent event, jthread thread, ...) {
    ++emulator->setEventNotificationModeCalls;
    const jvmtiError result = refuses(FailingCall::SetEventNotificationMode)
                                  ? kRefused
                                  : real().SetEventNotificationMode(env, mode, event, thread);
    traceCall("SetEventNotificationMode", result);
    return result;
}

// Every JVMTI environment asked for after the emulator's Agent_OnLoad, through the invocation
// interface or through JNI GetJavaVM (which hands out the same JavaVM), is an emulated one, as it
// would be on the vendor's VM. JNI versions go to the VM untouched.
jint JNICALL emulatedGetEnv(JavaVM* vm, void** penv, jint version) {
    if ((version & JVMTI_VERSION_MASK_INTERFACE_TYPE) != JVMTI_VERSION_INTERFACE_JVMTI ||
        penv == nullptr) {
        return emulator->realInvoke.GetEnv(vm, penv, version);
    }
    if (refuses(FailingCall::GetEnv)) {
        *penv = nullptr;
        return JNI_EVERSION;
    }
    const jint result = emulator->realInvoke.GetEnv(vm, penv, version);
    if (result == JNI_OK && *penv != nullptr) {
        static_cast<jvmtiEnv*>(*penv)->functions = &emulator->emulatedFunctions;
        ++emulator->emulatedEnvironments;
    }
    return result;
}

// An index for the vendor's event that the VM's own extension events do not use.
jint pickEventIndex(jvmtiEnv* own) {
    jint count = 0;
    jvmtiExtensionEventInfo* events = nullptr;
    jint index = JVMTI_MIN_EVENT_TYPE_VAL - 1;
    if (real().GetExtensionEvents(own, &count, &events) != JVMTI_ERROR_NONE) {
        return index;
    }
    for (jint i = 0; i < count; ++i) {
        if (events[i].extension_event_index <= index) {
            index = events[i].extension_event_index - 1;
        }
        real().Deallocate(own, reinterpret_cast<unsigned char*>(events[i].id));
        real().Deallocate(own, reinterpret_cast<unsigned char*>(events[i].short_description));
        for (jint p = 0; p < events[i].param_count; ++p) {
            real().Deallocate(own, reinterpret_cast<unsigned char*>(events[i].params[p].name));
        }
        real().Deallocate(own, reinterpret_cast<unsigned char*>(events[i].params));
    }
    real().Deallocate(own, reinterpret_cast<unsigned char*>(events));
    return index;
}

}  // namespace

bool installEmulatedEnvironment(JavaVM* vm, std::string* error) {
    EmulatorState& state = *emulator;
    state.realFunctions = *state.ownJvmti->functions;
    state.cycleFinishEventIndex = pickEventIndex(state.ownJvmti);

    jvmtiInterface_1_& table = state.emulatedFunctions;
    table = state.realFunctions;
    table.GetExtensionFunctions = &emulatedGetExtensionFunctions;
    table.GetExtensionEvents = &emulatedGetExtensionEvents;
    table.SetExtensionEventCallback = &emulatedSetExtensionEventCallback;
    table.Deallocate = &emulatedDeallocate;
    table.CreateRawMonitor = &emulatedCreateRawMonitor;
    table.RawMonitorWait = &emulatedRawMonitorWait;
    table.AddCapabilities = &emulatedAddCapabilities;
    table.SetEventCallbacks = &emulatedSetEventCallbacks;
    table.SetEventNotificationMode = &emulatedSetEventNotificationMode;

    // The VM's JavaVM record is writable process data that every GetEnv and GetJavaVM goes
    // through; pointing it at a copy of its table reaches agents named after this one and JNI
    // libraries loaded later alike. Done in the OnLoad phase, before any other thread runs.
    if (vm->functions == nullptr) {
        *error = "the JavaVM has no invocation interface";
        return false;
    }
    state.realInvoke = *vm->functions;
    state.emulatedInvoke = state.realInvoke;
    state.emulatedInvoke.GetEnv = &emulatedGetEnv;
    vm->functions = &state.emulatedInvoke;
    return true;
}

void fireCycleFinishEvent(JNIEnv* jni, const HeapSnapshot& snapshot) {
    EventRegistration registrations[kMaxEventEnvironments];
    {
        std::lock_guard<std::mutex> guard(emulator->lock);
        std::memcpy(registrations, emulator->registrations, sizeof registrations);
        bool any = false;
        for (const EventRegistration& registration : registrations) {
            any = any || (registration.env != nullptr && registration.callback != nullptr);
        }
        if (!any) {
            return;
        }
        // Marked before sending: a waiter that the event wakes may read the ring at once.
        emulator->ring[snapshot.sequence % kSnapshotRingSize].eventFired = 1;
        ++emulator->eventsFired;
    }
    // Outside every lock of ours: the callback takes its own monitor and may call the heap
    // functions, which take ours.
    sendingEvent = true;
    for (const EventRegistration& registration : registrations) {
        if (registration.env != nullptr && registration.callback != nullptr) {
            registration.callback(registration.env, jni, snapshot.sequence, snapshot.totalMemory,
                                  snapshot.freeMemory);
        }
    }
    sendingEvent = false;
}
