#include "gc_completion.h"

#include "agent_state.h"
#include "gc_monitor.h"

#include <cstdint>

namespace {

// Runs inside the collection's pause for GarbageCollectionFinish: no JNI, no allocation, and of
// JVMTI only the raw-monitor functions, which the event allows. All calls go through the
// environment stored at set-up, never the one the callback was handed.
void handleGcCompletion() {
    enterGcMonitor();
    if (agentState.getHeapTotalMemory != nullptr && agentState.getHeapFreeMemory != nullptr) {
        jlong totalMemory = 0;
        jlong freeMemory = 0;
        const jvmtiError totalResult = agentState.getHeapTotalMemory(agentState.jvmti, &totalMemory);
        const jvmtiError freeResult = agentState.getHeapFreeMemory(agentState.jvmti, &freeMemory);
        // A failed call need not have written its out-value: keep the last measured figure
        // rather than publish one computed from an unwritten value.
        if (totalResult == JVMTI_ERROR_NONE && freeResult == JVMTI_ERROR_NONE) {
            // Two's-complement subtraction without clamping; done unsigned so that extreme
            // figures wrap instead of overflowing.
            agentState.lastHeapUsed = static_cast<jlong>(static_cast<std::uint64_t>(totalMemory) -
                                                         static_cast<std::uint64_t>(freeMemory));
        }
    }
    ++agentState.completedCollections;
    agentState.jvmti->RawMonitorNotifyAll(agentState.gcMonitor);
    exitGcMonitor();
}

}  // namespace

// The extension event's own arguments are never read.
void JNICALL gcCycleFinishExtensionCallback(jvmtiEnv* /*callbackJvmti*/, ...) {
    handleGcCompletion();
}

void JNICALL garbageCollectionFinishCallback(jvmtiEnv* /*callbackJvmti*/) {
    handleGcCompletion();
}
