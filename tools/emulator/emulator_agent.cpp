// The emulator's own agent: its Agent_OnLoad, the real collection events and the thread that
// reads each collection's figure and sends the vendor's event.
#include <cstdio>
#include <cstring>
#include <string>

#include "collector_beans.h"
#include "emulator_state.h"

EmulatorState* emulator = nullptr;

namespace {

constexpr char kPrefix[] = "kestrom-emulator: ";

// Set at VMInit, before the emulator's thread starts; read only by that thread after.
bool beansFound = false;

// Inside the collection's pause: no JNI, and of JVMTI only the raw-monitor functions. The
// reading of the figure is handed to the emulator's thread, which runs once the pause is over.
void JNICALL onGarbageCollectionFinish(jvmtiEnv* jvmti) {
    ++emulator->collectionsSeen;
    jvmti->RawMonitorEnter(emulator->handOver);
    ++emulator->pendingCollections;
    jvmti->RawMonitorNotifyAll(emulator->handOver);
    jvmti->RawMonitorExit(emulator->handOver);
}

// Recorded before anyone can be told about it: a waiter that the event wakes may read it at once.
HeapSnapshot recordSnapshot(const CollectionFigure& figure, bool fresh) {
    std::lock_guard<std::mutex> guard(emulator->lock);
    const jlong sequence = emulator->snapshotsTaken;
    HeapSnapshot& slot = emulator->ring[sequence % kSnapshotRingSize];
    slot = fresh ? HeapSnapshot{sequence, 1, figure.committed, figure.committed - figure.used,
                                0, 0, 0, figure.collector, figure.gcId, 1}
                 : HeapSnapshot{sequence, 1, 0, 0, 0, 0, 0, -1, -1, 0};
    ++emulator->snapshotsTaken;
    return slot;
}

// An agent thread (a daemon Java thread): JNI is allowed here, unlike in the pause. The vendor's
// VM sends its event at the end of each collection's pause, with the heap as that collection
// left it. This thread runs only after the pause, so it sends one event per pause, in order, and
// gives a figure only where it is certain to be that pause's: the pause was the only one handed
// over, the beans were read with no further pause ending before, during or after the read (up to
// the moment the event is sent), and the read before was as clean, so that the counts that moved
// are this pause's alone. Every other event answers JVMTI_ERROR_NOT_AVAILABLE: no figure rather
// than a neighbour's.
void JNICALL emulatorThread(jvmtiEnv* jvmti, JNIEnv* jni, void* /*arg*/) {
    jlong handled = 0;
    bool previousReadClean = true;
    for (;;) {
        jvmti->RawMonitorEnter(emulator->handOver);
        while (emulator->pendingCollections == 0 && !emulator->dying) {
            if (jvmti->RawMonitorWait(emulator->handOver, 0) != JVMTI_ERROR_NONE) {
                break;
            }
        }
        const jlong pauses = emulator->pendingCollections;
        const bool dying = emulator->dying;
        emulator->pendingCollections = 0;
        jvmti->RawMonitorExit(emulator->handOver);
        if (dying) {
            return;
        }
        if (pauses == 0) {
            continue;
        }
        handled += pauses;
        CollectionFigure moved{-1, -1, 0, 0};
        const bool read = beansFound && readLatestCollection(jni, &moved);
        // Each count and GcInfo read is a call into Java, which waits out a pause in progress:
        // when no pause ended since the hand-over, every value read is as the last pause left it.
        const bool clean = read && emulator->collectionsSeen.load() == handled;
        const bool certain = pauses == 1 && clean && previousReadClean && moved.collector >= 0;
        previousReadClean = clean;
        for (jlong i = 1; i <= pauses; ++i) {
            const bool last = i == pauses;
            // A pause that ended meanwhile would have moved the counts a waiter reads next.
            const bool stillLatest = emulator->collectionsSeen.load() == handled;
            fireCycleFinishEvent(jni, recordSnapshot(moved, last && certain && stillLatest));
        }
    }
}

bool startEmulatorThread(jvmtiEnv* jvmti, JNIEnv* jni) {
    jclass threadClass = jni->FindClass("java/lang/Thread");
    if (threadClass == nullptr) {
        return false;
    }
    jmethodID constructor = jni->GetMethodID(threadClass, "<init>", "(Ljava/lang/String;)V");
    jstring name = jni->NewStringUTF("kestrom-emulator");
    if (constructor == nullptr || name == nullptr) {
        return false;
    }
    jthread thread = jni->NewObject(threadClass, constructor, name);
    return thread != nullptr &&
           jvmti->RunAgentThread(thread, &emulatorThread, nullptr, JVMTI_THREAD_NORM_PRIORITY) ==
               JVMTI_ERROR_NONE;
}

// Finding the beans loads the management classes, which takes a while: done here, before the
// program's main method starts, so that the first collection's event is not delayed by it.
void findCollectorBeans(JNIEnv* jni) {
    std::vector<std::string> names;
    beansFound = lookUpCollectorBeans(jni, &names);
    if (!beansFound) {
        std::fprintf(stderr, "%scannot read the collector beans: no heap figures\n", kPrefix);
    }
    std::lock_guard<std::mutex> guard(emulator->lock);
    emulator->collectorNames = names;
}

void JNICALL onVMInit(jvmtiEnv* jvmti, JNIEnv* jni, jthread /*thread*/) {
    findCollectorBeans(jni);
    if (!startEmulatorThread(jvmti, jni)) {
        if (jni->ExceptionCheck()) {
            jni->ExceptionDescribe();
            jni->ExceptionClear();
        }
        std::fprintf(stderr, "%scannot start its thread: no heap figures, no extension event\n",
                     kPrefix);
    }
}

void JNICALL onVMDeath(jvmtiEnv* jvmti, JNIEnv* /*jni*/) {
    jvmti->RawMonitorEnter(emulator->handOver);
    emulator->dying = true;
    jvmti->RawMonitorNotifyAll(emulator->handOver);
    jvmti->RawMonitorExit(emulator->handOver);
}

jint failOnLoad(const char* what) {
    std::fprintf(stderr, "%s%s\n", kPrefix, what);
    return JNI_ERR;
}

jint setUpEmulator(JavaVM* vm) {
    jvmtiEnv* jvmti = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_2) != JNI_OK ||
        jvmti == nullptr) {
        return failOnLoad("no JVMTI environment");
    }
    emulator->ownJvmti = jvmti;

    jvmtiCapabilities capabilities;
    std::memset(&capabilities, 0, sizeof capabilities);
    capabilities.can_generate_garbage_collection_events = 1;
    if (jvmti->AddCapabilities(&capabilities) != JVMTI_ERROR_NONE) {
        return failOnLoad("the VM refused can_generate_garbage_collection_events");
    }
    if (jvmti->CreateRawMonitor("kestrom_emulator_hand_over", &emulator->handOver) !=
        JVMTI_ERROR_NONE) {
        return failOnLoad("CreateRawMonitor failed");
    }
    jvmtiEventCallbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.VMInit = &onVMInit;
    callbacks.VMDeath = &onVMDeath;
    callbacks.GarbageCollectionFinish = &onGarbageCollectionFinish;
    if (jvmti->SetEventCallbacks(&callbacks, static_cast<jint>(sizeof callbacks)) !=
        JVMTI_ERROR_NONE) {
        return failOnLoad("SetEventCallbacks failed");
    }
    for (jvmtiEvent event :
         {JVMTI_EVENT_VM_INIT, JVMTI_EVENT_VM_DEATH, JVMTI_EVENT_GARBAGE_COLLECTION_FINISH}) {
        if (jvmti->SetEventNotificationMode(JVMTI_ENABLE, event, nullptr) != JVMTI_ERROR_NONE) {
            return failOnLoad("SetEventNotificationMode failed");
        }
    }
    std::string error;
    if (!installEmulatedEnvironment(vm, &error)) {
        return failOnLoad(error.c_str());
    }
    return JNI_OK;
}

}  // namespace

// Must be named before the library under test: only environments created after this returns are
// emulated. Options: see emulator_options.h; anything unknown stops the VM.
extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* /*reserved*/) {
    if (emulator != nullptr) {
        return failOnLoad("named more than once");
    }
    emulator = new EmulatorState();
    std::string error;
    if (!parseEmulatorOptions(options, &emulator->options, &error)) {
        std::fprintf(stderr, "%sbad options: %s\n", kPrefix, error.c_str());
        return JNI_ERR;
    }
    return setUpEmulator(vm);
}
