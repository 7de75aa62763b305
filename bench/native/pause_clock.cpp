// The bench's own timestamping agent: stamps the start and the finish of every collection's pause
// with CLOCK_MONOTONIC (the clock System.nanoTime reads on Linux) and lets Java read the stamps
// through the natives of com.orvik.nusk.pelq.kestrom.bench.PauseClock.
//
// Name it twice, around the agent under test, so that its two JVMTI environments bracket that
// agent's own GarbageCollectionFinish callback (HotSpot posts an event to environments in the
// order they were created):
//
//   -agentpath:libKestromPauseClock.so=first -agentpath:libKestrom.so
//   -agentpath:libKestromPauseClock.so=last
//
// "first" stamps GarbageCollectionStart and an early finish; "last" stamps a late finish, after
// every callback of the agents named between them. The same file named twice is one copy in the
// process, so both environments write into the same rings.
//
// Two limits to measure a waiter against are read off the same stamps: a Java thread spinning on
// the count of finishes (PauseClock.collections(), the earliest any Java thread can see the pause
// end), and a native thread, which no safepoint holds, woken through a condition variable by the
// late finish callback (the operating system's wake-up).
#include <jni.h>
#include <jvmti.h>

#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr std::uint64_t kRingSize = 1u << 16;
constexpr std::uint64_t kRingMask = kRingSize - 1;
constexpr jlong kNoStamp = INT64_MIN;

// One ring per kind of stamp, each indexed by the count of its own events. Each event of one kind
// is posted by one thread at a time (the thread that runs the pause), so one writer per ring: it
// writes the slot and then publishes the count with release order.
struct StampRing {
    jlong nanos[kRingSize];
    std::atomic<std::uint64_t> count;
};

StampRing starts;
StampRing earlyFinishes;
StampRing lateFinishes;
std::atomic<bool> lateActive{false};
std::atomic<bool> firstActive{false};

jlong monotonicNow() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<jlong>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Inside the pause: no JNI, no allocation, one clock read and two stores.
void stamp(StampRing& ring) {
    const jlong now = monotonicNow();
    const std::uint64_t index = ring.count.load(std::memory_order_relaxed);
    ring.nanos[index & kRingMask] = now;
    ring.count.store(index + 1, std::memory_order_release);
}

// The native waiter's side: the collection it was woken for, and when it woke, per slot. Plain
// pthread objects with static initialisers: nothing destroys them at exit, where a destructor of a
// condition variable that a thread still waits on would block the VM's exit for ever.
pthread_mutex_t wakeMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t wakeSignal = PTHREAD_COND_INITIALIZER;
std::uint64_t finishesSignalled = 0;  // guarded by wakeMutex
std::atomic<bool> wakeThreadStarted{false};
std::atomic<jlong> wakeNanos[kRingSize];
std::atomic<std::uint64_t> wakeFor[kRingSize];

void JNICALL onStart(jvmtiEnv*) { stamp(starts); }
void JNICALL onEarlyFinish(jvmtiEnv*) { stamp(earlyFinishes); }

// Inside the pause as well. The mutex is held by the native waiter only between its waits, for a
// few instructions, so taking it here does not lengthen the pause by more than that.
void JNICALL onLateFinish(jvmtiEnv*) {
    stamp(lateFinishes);
    if (wakeThreadStarted.load(std::memory_order_acquire)) {
        pthread_mutex_lock(&wakeMutex);
        finishesSignalled = lateFinishes.count.load(std::memory_order_relaxed);
        pthread_mutex_unlock(&wakeMutex);
        pthread_cond_signal(&wakeSignal);
    }
}

// A plain native thread: it stamps its wake-up first, then notes which collection woke it.
void* wakeLoop(void*) {
    pthread_mutex_lock(&wakeMutex);
    std::uint64_t seen = finishesSignalled;
    while (true) {
        while (finishesSignalled == seen) {
            pthread_cond_wait(&wakeSignal, &wakeMutex);
        }
        const jlong now = monotonicNow();
        seen = finishesSignalled;
        const std::uint64_t index = seen - 1;
        wakeNanos[index & kRingMask].store(now, std::memory_order_relaxed);
        wakeFor[index & kRingMask].store(index, std::memory_order_release);
    }
}

jlong readStamp(const StampRing& ring, jlong index) {
    const std::uint64_t count = ring.count.load(std::memory_order_acquire);
    if (index < 0 || static_cast<std::uint64_t>(index) >= count ||
        count - static_cast<std::uint64_t>(index) > kRingSize) {
        return kNoStamp;
    }
    return ring.nanos[static_cast<std::uint64_t>(index) & kRingMask];
}

bool check(jvmtiError error, const char* what) {
    if (error != JVMTI_ERROR_NONE) {
        std::fprintf(stderr, "pause-clock: %s failed: %d\n", what, static_cast<int>(error));
        return false;
    }
    return true;
}

jint setUp(JavaVM* vm, bool late) {
    jvmtiEnv* jvmti = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_0) != JNI_OK) {
        std::fprintf(stderr, "pause-clock: GetEnv failed\n");
        return -1;
    }
    jvmtiCapabilities caps;
    std::memset(&caps, 0, sizeof caps);
    caps.can_generate_garbage_collection_events = 1;
    if (!check(jvmti->AddCapabilities(&caps), "AddCapabilities")) {
        return -1;
    }
    jvmtiEventCallbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    if (late) {
        callbacks.GarbageCollectionFinish = onLateFinish;
    } else {
        callbacks.GarbageCollectionStart = onStart;
        callbacks.GarbageCollectionFinish = onEarlyFinish;
    }
    if (!check(jvmti->SetEventCallbacks(&callbacks, sizeof callbacks), "SetEventCallbacks")) {
        return -1;
    }
    if (!late && !check(jvmti->SetEventNotificationMode(JVMTI_ENABLE,
                                                        JVMTI_EVENT_GARBAGE_COLLECTION_START,
                                                        nullptr),
                        "SetEventNotificationMode(GarbageCollectionStart)")) {
        return -1;
    }
    if (!check(jvmti->SetEventNotificationMode(JVMTI_ENABLE,
                                               JVMTI_EVENT_GARBAGE_COLLECTION_FINISH, nullptr),
               "SetEventNotificationMode(GarbageCollectionFinish)")) {
        return -1;
    }
    (late ? lateActive : firstActive).store(true, std::memory_order_release);
    return 0;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
    const bool late = options != nullptr && std::strcmp(options, "last") == 0;
    if (options == nullptr || (!late && std::strcmp(options, "first") != 0)) {
        std::fprintf(stderr, "pause-clock: options must be \"first\" or \"last\"\n");
        return -1;
    }
    return setUp(vm, late);
}

JNIEXPORT jlong JNICALL Java_com_orvik_nusk_pelq_kestrom_bench_PauseClock_monotonicNanos(JNIEnv*,
                                                                                          jclass) {
    return monotonicNow();
}

// Both environments present: the late finish marks the end of the pause as seen after every other
// agent's callback. With only "first", the early finish stands in.
JNIEXPORT jboolean JNICALL Java_com_orvik_nusk_pelq_kestrom_bench_PauseClock_bracketed(JNIEnv*,
                                                                                        jclass) {
    return firstActive.load(std::memory_order_acquire) && lateActive.load(std::memory_order_acquire)
               ? JNI_TRUE
               : JNI_FALSE;
}

JNIEXPORT jlong JNICALL Java_com_orvik_nusk_pelq_kestrom_bench_PauseClock_collections(JNIEnv*,
                                                                                       jclass) {
    const StampRing& ring = lateActive.load(std::memory_order_acquire) ? lateFinishes : earlyFinishes;
    return static_cast<jlong>(ring.count.load(std::memory_order_acquire));
}

// Starts the native waiter once; later calls do nothing. It runs until the process ends.
JNIEXPORT void JNICALL Java_com_orvik_nusk_pelq_kestrom_bench_PauseClock_startNativeWaiter(JNIEnv*,
                                                                                          jclass) {
    bool expected = false;
    if (!wakeThreadStarted.compare_exchange_strong(expected, true)) {
        return;
    }
    for (std::uint64_t i = 0; i < kRingSize; i++) {
        wakeFor[i].store(UINT64_MAX, std::memory_order_relaxed);
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, wakeLoop, nullptr) != 0) {
        std::fprintf(stderr, "pause-clock: no native waiter: pthread_create failed\n");
        return;
    }
    pthread_detach(thread);
}

// When the native waiter woke for collection `index` (late-finish numbering), or kNoStamp when it
// did not wake for that one (two finishes close together wake it once).
JNIEXPORT jlong JNICALL
Java_com_orvik_nusk_pelq_kestrom_bench_PauseClock_nativeWakeNanos(JNIEnv*, jclass, jlong index) {
    if (index < 0) {
        return kNoStamp;
    }
    const std::uint64_t i = static_cast<std::uint64_t>(index);
    if (wakeFor[i & kRingMask].load(std::memory_order_acquire) != i) {
        return kNoStamp;
    }
    return wakeNanos[i & kRingMask].load(std::memory_order_relaxed);
}

JNIEXPORT jlong JNICALL Java_com_orvik_nusk_pelq_kestrom_bench_PauseClock_startNanos(JNIEnv*, jclass,
                                                                                      jlong index) {
    return readStamp(starts, index);
}

JNIEXPORT jlong JNICALL
Java_com_orvik_nusk_pelq_kestrom_bench_PauseClock_earlyFinishNanos(JNIEnv*, jclass, jlong index) {
    return readStamp(earlyFinishes, index);
}

JNIEXPORT jlong JNICALL
Java_com_orvik_nusk_pelq_kestrom_bench_PauseClock_finishNanos(JNIEnv*, jclass, jlong index) {
    return readStamp(lateActive.load(std::memory_order_acquire) ? lateFinishes : earlyFinishes,
                     index);
}

// CPU time (user and system) of the children this process has waited for, in nanoseconds: the
// start-up runs read it before and after each child they start and wait for.
JNIEXPORT jlong JNICALL
Java_com_orvik_nusk_pelq_kestrom_bench_PauseClock_childrenCpuNanos(JNIEnv*, jclass) {
    rusage usage{};
    if (getrusage(RUSAGE_CHILDREN, &usage) != 0) {
        return kNoStamp;
    }
    const auto nanos = [](const timeval& t) {
        return static_cast<jlong>(t.tv_sec) * 1000000000 + static_cast<jlong>(t.tv_usec) * 1000;
    };
    return nanos(usage.ru_utime) + nanos(usage.ru_stime);
}

}  // extern "C"
