// An independent witness for the tests: a second JVMTI agent that counts GarbageCollectionFinish
// events in its own environment, and hands the count to Java through a native method.
//
// Named on the command line before libKestrom, its environment is created first, and HotSpot
// posts an event to environments in the order they were created: every completion is counted
// here before Kestrom's handler wakes the waiters. So a waiter that read the count before it
// started waiting and reads it again after it was woken must see it grown.
#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstring>

namespace {

std::atomic<jlong> finishedCollections{0};

// Runs inside the collection's pause: no JNI, only an atomic increment.
void JNICALL onGarbageCollectionFinish(jvmtiEnv*) {
    finishedCollections.fetch_add(1, std::memory_order_seq_cst);
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char*, void*) {
    jvmtiEnv* jvmti = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_0) != JNI_OK) {
        return JNI_ERR;
    }
    jvmtiCapabilities capabilities;
    std::memset(&capabilities, 0, sizeof capabilities);
    capabilities.can_generate_garbage_collection_events = 1;
    if (jvmti->AddCapabilities(&capabilities) != JVMTI_ERROR_NONE) {
        return JNI_ERR;
    }
    jvmtiEventCallbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.GarbageCollectionFinish = &onGarbageCollectionFinish;
    if (jvmti->SetEventCallbacks(&callbacks, sizeof callbacks) != JVMTI_ERROR_NONE ||
        jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_GARBAGE_COLLECTION_FINISH,
                                        nullptr) != JVMTI_ERROR_NONE) {
        return JNI_ERR;
    }
    return JNI_OK;
}

JNIEXPORT jlong JNICALL
Java_com_orvik_nusk_pelq_kestrom_witness_GcWitness_finishedCollections(JNIEnv*, jclass) {
    return finishedCollections.load(std::memory_order_seq_cst);
}

}  // extern "C"
