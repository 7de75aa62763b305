// The natives of the test class com.orvik.nusk.pelq.kestrom.emulatortest.EmulatorProbe: what the emulator measured
// and saw, for tests running in the emulated VM. HotSpot binds them from this agent library.
#include <cstring>
#include <string>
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

// The snapshots still in the ring, oldest first, ten longs each: sequence, collections,
// total memory, free memory, event fired (0 or 1), total-memory calls answered on the event's
// thread, and elsewhere, the collector's index (or -1), its collection id, and fresh (0 or 1).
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
                                     s.eventFired, s.servedOnEventThread, s.servedElsewhere, s.collector,
                                     s.gcId, s.fresh});
        }
    }
    jlongArray result = jni->NewLongArray(static_cast<jsize>(flat.size()));
    if (result != nullptr && !flat.empty()) {
        jni->SetLongArrayRegion(result, 0, static_cast<jsize>(flat.size()), flat.data());
    }
    return result;
}

// The collector beans' names, in the order of the snapshots' collector index; empty until the
// emulator's thread has found them.
JNIEXPORT jobjectArray JNICALL
Java_com_orvik_nusk_pelq_kestrom_emulatortest_EmulatorProbe_collectorNames(JNIEnv* jni, jclass) {
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> guard(emulator->lock);
        names = emulator->collectorNames;
    }
    jclass stringClass = jni->FindClass("java/lang/String");
    if (stringClass == nullptr) {
        return nullptr;
    }
    jobjectArray result = jni->NewObjectArray(static_cast<jsize>(names.size()), stringClass, nullptr);
    for (std::size_t i = 0; result != nullptr && i < names.size(); ++i) {
        jstring name = jni->NewStringUTF(names[i].c_str());
        if (name == nullptr) {
            return nullptr;
        }
        jni->SetObjectArrayElement(result, static_cast<jsize>(i), name);
        jni->DeleteLocalRef(name);
    }
    return result;
}

}  // extern "C"
