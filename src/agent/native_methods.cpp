// The native methods of com.orvik.nusk.pelq.kestrom.JvmtiGlobalGCDetector.
#include "agent_state.h"
#include "gc_monitor.h"

#include <jni.h>
#include <jvmti.h>

#include <mutex>

namespace {

// Serialises first calls of init on the JNI road, so that set-up runs once. Constant-initialised
// and trivially destructible, like the record.
std::mutex setUpOnceLock;

// RawMonitorWait cleared the thread's interrupt status when it returned JVMTI_ERROR_INTERRUPT;
// set it again so that the Java caller still sees the interrupt. Called after RawMonitorExit:
// these JNI calls may reach a safepoint, which must never happen with the raw monitor held.
// If a lookup fails its exception stays pending and is thrown on return to Java.
void reassertInterrupt(JNIEnv* env) {
    jclass threadClass = env->FindClass("java/lang/Thread");
    if (threadClass == nullptr) {
        return;
    }
    jmethodID currentThread =
        env->GetStaticMethodID(threadClass, "currentThread", "()Ljava/lang/Thread;");
    if (currentThread == nullptr) {
        return;
    }
    jobject thread = env->CallStaticObjectMethod(threadClass, currentThread);
    if (thread == nullptr) {
        return;
    }
    jmethodID interrupt = env->GetMethodID(threadClass, "interrupt", "()V");
    if (interrupt == nullptr) {
        return;
    }
    env->CallVoidMethod(thread, interrupt);
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_orvik_nusk_pelq_kestrom_JvmtiGlobalGCDetector_init(JNIEnv* env,
                                                                                 jclass) {
    // After set-up on either road this is the whole call: no JNI, no JVMTI, no output.
    const jint status = agentState.initStatus.load(std::memory_order_acquire);
    if (status != SETUP_PENDING) {
        return status;
    }

    // JNI road: the library was not named as an agent. The first caller runs set-up in the live
    // phase; callers arriving meanwhile wait for its outcome and return the same code.
    std::lock_guard<std::mutex> guard(setUpOnceLock);
    if (agentState.initStatus.load(std::memory_order_acquire) == SETUP_PENDING) {
        JavaVM* vm = nullptr;
        if (env->GetJavaVM(&vm) != JNI_OK || vm == nullptr) {
            // No VM to ask for an environment: fail as GetEnv would, without running set-up.
            agentState.initStatus.store(SETUP_ERR_GET_ENV, std::memory_order_release);
        } else {
            Agent_OnLoad(vm, nullptr, nullptr);
        }
    }
    return agentState.initStatus.load(std::memory_order_acquire);
}

JNIEXPORT jlong JNICALL
Java_com_orvik_nusk_pelq_kestrom_JvmtiGlobalGCDetector_waitForGCCompletion(JNIEnv* env, jclass) {
    // Without a successful set-up there may be no environment or monitor to call through, and no
    // completion would ever be notified: answer "no figure" at once instead of blocking for good.
    if (agentState.initStatus.load(std::memory_order_acquire) != SETUP_OK) {
        return -1;
    }

    enterGcMonitor();
    // RawMonitorWait may return JVMTI_ERROR_NONE with no notify: wait again until the handler
    // has counted a completion since this call began. Any error ends the wait at once.
    const std::uint64_t completionsBefore = agentState.completedCollections;
    jvmtiError waitResult;
    do {
        waitResult = agentState.jvmti->RawMonitorWait(agentState.gcMonitor, 0);
    } while (waitResult == JVMTI_ERROR_NONE &&
             agentState.completedCollections == completionsBefore);
    const jlong heapUsed = agentState.lastHeapUsed;
    exitGcMonitor();

    if (waitResult == JVMTI_ERROR_INTERRUPT) {
        reassertInterrupt(env);
    }
    return heapUsed;
}

}  // extern "C"
