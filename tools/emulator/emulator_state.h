// The extension emulator's one record: what it offers, what it has measured, what it has seen.
//
// The emulator is test support: a JVMTI agent named before the library under test, which makes a
// standard VM look like the vendor's VM that offers "com.orvik.GetHeapTotalMemory",
// "com.orvik.GetHeapFreeMemory" and "com.orvik.GarbageCollectionCycleFinish".
#ifndef KESTROM_EMULATOR_STATE_H
#define KESTROM_EMULATOR_STATE_H

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "emulator_options.h"

// What the heap functions answer while the extension event of one pause is sent, recorded before
// it is sent. The figure is that of the collection the pause ended, where the emulator is certain
// of it (fresh 1); otherwise (a pause no bean counts with a figure, such as G1's Remark and
// Cleanup on JDK 17 or any pause of ZGC and Shenandoah; pauses that came too close together to
// be told apart) there is none (collector -1) and the functions answer JVMTI_ERROR_NOT_AVAILABLE.
struct HeapSnapshot {
    jlong sequence;     // 0, 1, ... in hand-over order
    jlong collections;  // GarbageCollectionFinish events this snapshot answers: always 1
    jlong totalMemory;  // committed in the heap pools after the collection
    jlong freeMemory;   // committed minus used
    jlong eventFired;           // 1 when the extension event was sent for this snapshot
    jlong servedOnEventThread;  // GetHeapTotalMemory calls answered while the event was sent
    jlong servedElsewhere;      // GetHeapTotalMemory calls answered on any other thread
    jlong collector;            // index into collectorNames of the bean, or -1
    jlong gcId;                 // that bean's GcInfo.getId()
    jlong fresh;                // 1 when the figure's collection came with this hand-over
};

constexpr std::size_t kSnapshotRingSize = 4096;
constexpr std::size_t kMaxEventEnvironments = 16;

struct EventRegistration {
    jvmtiEnv* env;
    jvmtiExtensionEvent callback;
};

struct EmulatorState {
    EmulatorOptions options;

    // The emulator's own environment, with the VM's unchanged function table.
    jvmtiEnv* ownJvmti = nullptr;
    // The VM's function table as it was, and the copy with the emulated entries that every
    // environment handed out after the emulator's Agent_OnLoad uses.
    jvmtiInterface_1_ realFunctions{};
    jvmtiInterface_1_ emulatedFunctions{};
    JNIInvokeInterface_ realInvoke{};
    JNIInvokeInterface_ emulatedInvoke{};
    jint cycleFinishEventIndex = 0;

    // The real GarbageCollectionFinish hands over to the emulator's thread through this monitor.
    jrawMonitorID handOver = nullptr;
    jlong pendingCollections = 0;  // guarded by handOver
    bool dying = false;            // guarded by handOver

    // The snapshot ring, registrations of the extension event and the list blocks handed out.
    std::mutex lock;
    HeapSnapshot ring[kSnapshotRingSize]{};
    jlong snapshotsTaken = 0;  // also the next sequence number
    // The collector beans' names, set once the emulator's thread has found them.
    std::vector<std::string> collectorNames;
    EventRegistration registrations[kMaxEventEnvironments]{};
    std::unordered_set<const void*> outstandingBlocks;

    // Counters for the tests; see counterByName in probe_natives.cpp.
    std::atomic<jlong> emulatedEnvironments{0};
    std::atomic<jlong> blocksHandedOut{0};
    std::atomic<jlong> blocksReleased{0};
    std::atomic<jlong> releaseErrors{0};
    std::atomic<jlong> collectionsSeen{0};
    std::atomic<jlong> eventsFired{0};
    std::atomic<jlong> totalCallsOnEventThread{0};
    std::atomic<jlong> totalCallsElsewhere{0};
    std::atomic<jlong> freeCalls{0};
    std::atomic<jlong> rawMonitorWaiters{0};
    std::atomic<jlong> setExtensionEventCallbackCalls{0};
    std::atomic<jlong> addCapabilitiesCalls{0};
    std::atomic<jlong> setEventCallbacksCalls{0};
    std::atomic<jlong> setEventNotificationModeCalls{0};
};

// Allocated once in Agent_OnLoad and never freed: VM threads may still call in while the process
// exits, so no destructor of ours may run.
extern EmulatorState* emulator;

// emulated_env.cpp: prepares the emulated tables from the emulator's own environment and
// redirects the VM's GetEnv so that every later JVMTI environment uses them.
bool installEmulatedEnvironment(JavaVM* vm, std::string* error);

// emulated_env.cpp: sends the extension event to every environment that set a callback for it.
void fireCycleFinishEvent(JNIEnv* jni, const HeapSnapshot& snapshot);

#endif
