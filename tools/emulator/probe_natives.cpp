// The natives of the test class com.orvik.nusk.pelq.kestrom.emulatortest.EmulatorProbe: what the emulator measured
// and saw, for tests running in the emulated VM. HotSpot binds them from this agent library.
#include <cstring>
#include <vector>

#include "emulator_state.h"

namespace {

struct NamedCounter {
    const char* name;
    std::atomic<jlong> EmulatorState::*counter;
};

constexpr NamedCounter kCounters[] = {
    {"emulatedEnvironments", &EmulatorState::emulatedEnvironments},
    {"blocksHandedOut", &EmulatorState::blocksHandedOut},
    {"blocksReleased", &EmulatorState::blocksReleased},
    {"releaseErrors", &EmulatorState::releaseErrors},
    {"collectionsSeen", &EmulatorState::collectionsSeen},
    {"eventsFired", &EmulatorState::eventsFired},
    {"totalCallsOnEventThread", &EmulatorState::totalCallsOnEventThread},
    {"totalCallsElsewhere", &EmulatorState::totalCallsElsewhere},
    {"freeCalls", &EmulatorState::freeCalls},
    {"rawMonitorWaiters", &EmulatorState::rawMonitorWaiters},
    {"setExtensionEventCallbackCalls", &EmulatorState::setExtensionEventCallbackCalls},
    {"addCapabilitiesCalls", &EmulatorState::addCapabilitiesCalls},
    {"setEventCallbacksCalls", &EmulatorState::setEventCallbacksCalls},
    {"setEventNotificationModeCalls", &EmulatorState::setEventNotificationModeCalls},
};

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL
Java_com_orvik_nusk_pelq_kestrom_emulatortest_EmulatorProbe_counter(JNIEnv* jni, jclass,
                                                                     jstring name) {
    const char* chars = name == nullptr ? nullptr : jni->GetStringUTFChars(name, nullptr);
    if (chars == nullptr) {
        return -1;  // NullPointerException or OutOfMemoryError pending
    }
    for (const NamedCounter& entry : kCounters) {
        if (std::strcmp(chars, entry.name) == 0) {
            jni->ReleaseStringUTFChars(name, chars);
            return (emulator->*(entry.counter)).load();
        }
    }
    jni->ReleaseStringUTFChars(name, chars);
    jclass illegal = jni->FindClass("java/lang/IllegalArgumentException");
    if (illegal != nullptr) {
        jni->ThrowNew(illegal, "no such emulator counter");
    }
    return -1;
}

// The snapshots still in the ring, oldest first, seven longs each: sequence, collections,
// total memory, free memory, event fired (0 or 1), total-memory calls answered on the event's
// thread, and elsewhere.
JNIEXPORT jlongArray JNICALL
Java_com_orvik_nusk_pelq_kestrom_emulatortest_EmulatorProbe_snapshots(JNIEnv* jni, jclass) {
    std::vector<jlong> flat;
    {
        std::lock_guard<std::mutex> guard(emulator->lock);
        const jlong taken = emulator->snapshotsTaken;
        const jlong first = taken > static_cast<jlong>(kSnapshotRingSize)
                                ? taken - static_cast<jlong>(kSnapshotRingSize)
                                : 0;
        for (jlong sequence = first; sequence < taken; ++sequence) {
            const HeapSnapshot& s = emulator->ring[sequence % kSnapshotRingSize];
            flat.insert(flat.end(), {s.sequence, s.collections, s.totalMemory, s.freeMemory,
                                     s.eventFired, s.servedOnEventThread, s.servedElsewhere});
        }
    }
    jlongArray result = jni->NewLongArray(static_cast<jsize>(flat.size()));
    if (result != nullptr && !flat.empty()) {
        jni->SetLongArrayRegion(result, 0, static_cast<jsize>(flat.size()), flat.data());
    }
    return result;
}

}  // extern "C"
