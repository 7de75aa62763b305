/*
 * Locks and unlocks gcMonitor through the stored environment; set-up must have stored both first.
 */
#include "gc_monitor.h"

#include "agent_state.h"
#include "diagnostics.h"

void enterGcMonitor() {
    const jvmtiError result = agentState.jvmti->RawMonitorEnter(agentState.gcMonitor);
    if (result != JVMTI_ERROR_NONE) {
        reportError("PELQ: kestrom: error entering monitor: %d\n", static_cast<int>(result));
    }
}

// After a failed enter this normally fails too, since the thread isn't the owner.
void exitGcMonitor() {
    const jvmtiError result = agentState.jvmti->RawMonitorExit(agentState.gcMonitor);
    if (result != JVMTI_ERROR_NONE) {
        reportError("PELQ: kestrom: error exiting monitor: %d\n", static_cast<int>(result));
    }
}
