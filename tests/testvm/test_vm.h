// An in-process stand-in for a Java virtual machine, for driving libKestrom.so through its three
// exports without a JVM: a fake JavaVM, JNIEnv and jvmtiEnv whose every answer a test scripts.
//
// What it offers:
//   - TestVm: the three interfaces, their call log, scripted results and failures, the extension
//     function and event lists (blocks tracked so that every Deallocate is checked), the
//     callbacks the library registers, heap-measuring extension doubles, and real blocking raw
//     monitors with injectable failures, spurious returns and interrupts.
//   - KestromLibrary: a fresh private copy of the built library, loaded for one test; the
//     library's module-wide record is never reset, so each test gets its own copy.
//   - StderrCapture: the process's standard error, redirected at the descriptor level to a
//     temporary file, so that diagnostic lines can be compared byte for byte.
//
// No test framework is used here: a fuzzer links this library as well as the unit tests.
// Everything in TestVm is safe to call from any thread; tests may script, read the log and fire
// callbacks while other threads are blocked inside the library.
#ifndef KESTROM_TEST_VM_H
#define KESTROM_TEST_VM_H

#include "platform.h"

#include <jni.h>
#include <jvmti.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrom::testvm {

// A generous default for every wait on a condition: CI may run on a small, busy machine.
inline constexpr std::chrono::milliseconds kDeadline{30000};

// The identifiers of the vendor extensions the library looks for.
inline constexpr char kHeapTotalMemoryId[] = "com.orvik.GetHeapTotalMemory";
inline constexpr char kHeapFreeMemoryId[] = "com.orvik.GetHeapFreeMemory";
inline constexpr char kCycleFinishEventId[] = "com.orvik.GarbageCollectionCycleFinish";

// Every function of the fake interfaces that is logged.
enum class Fn {
    // JavaVM (invocation interface)
    GetEnv,
    // JNIEnv
    GetJavaVM,
    FindClass,
    GetStaticMethodID,
    CallStaticObjectMethod,  // also the V and A forms
    GetMethodID,
    CallVoidMethod,  // also the V and A forms
    // jvmtiEnv
    CreateRawMonitor,
    DestroyRawMonitor,
    GetExtensionFunctions,
    GetExtensionEvents,
    Deallocate,
    SetExtensionEventCallback,
    AddCapabilities,
    SetEventCallbacks,
    SetEventNotificationMode,
    RawMonitorEnter,
    RawMonitorExit,
    RawMonitorWait,
    RawMonitorNotify,
    RawMonitorNotifyAll,
    // the heap-measuring extension doubles (any slot)
    HeapFunction,
};

const char* fnName(Fn fn);
// GetJavaVM, FindClass, GetStaticMethodID, CallStaticObjectMethod, GetMethodID, CallVoidMethod.
bool isJniFunction(Fn fn);
// The jvmtiEnv functions and the heap-measuring doubles.
bool isJvmtiFunction(Fn fn);

// One logged call. Arguments are kept per function as follows:
//   GetEnv                    ints[0] version
//   CreateRawMonitor          strs[0] name; ptrs[0] the monitor created (null on failure)
//   GetExtensionFunctions/Events  ints[0] the count handed out (0 on failure)
//   Deallocate                ptrs[0] the block; block: its label, "" when it is no block of ours
//   SetExtensionEventCallback ints[0] index; ptrs[0] callback
//   AddCapabilities           bytes: the 16-byte capabilities record (empty for a null pointer)
//   SetEventCallbacks         ints[0] size; bytes: the record, as many bytes as the size names
//                             (at most the JDK's record; empty for a null pointer)
//   SetEventNotificationMode  ints[0] mode; ints[1] event; ptrs[0] thread
//   RawMonitor*               ptrs[0] monitor; Wait: ints[0] millis
//   HeapFunction              heapSlot, heapLabel; monitorHeld; ptrs[0] the out pointer
//   FindClass                 strs[0] name
//   GetStaticMethodID, GetMethodID  ptrs[0] class; strs[0] name; strs[1] signature
//   CallStaticObjectMethod    ptrs[0] class; ptrs[1] method
//   CallVoidMethod            ptrs[0] object; ptrs[1] method
struct Call {
    Fn fn = Fn::GetEnv;
    std::thread::id thread;
    // JVMTI calls and heap doubles: made through the environment that GetEnv hands out, not
    // through the decoy environment that callbacks are given.
    bool viaMainEnv = true;
    jlong ints[2] = {0, 0};
    const void* ptrs[2] = {nullptr, nullptr};
    std::string strs[2];
    std::vector<unsigned char> bytes;
    std::string block;
    int heapSlot = -1;
    std::string heapLabel;
    // HeapFunction: the calling thread owned the library's monitor (the first one created).
    bool monitorHeld = false;
    // What the fake returned: a jvmtiError or jint; for JNI lookups 0 for a reference, 1 for
    // null. Filled when the call returns (a blocked call shows 0 until then).
    jlong result = 0;

    // A stable, readable form, e.g. "SetEventNotificationMode(mode=1, event=82, thread=null)",
    // "Deallocate(functions[0].id)", "heap:total", "FindClass(java/lang/Thread)".
    std::string describe() const;
};

// How a call that hands back a pointer treats its out-parameter.
enum class Out {
    Write,      // writes the real thing (environment, JavaVM)
    Null,       // writes null
    Untouched,  // leaves it as it was
};

// The answer of one heap-measuring extension call.
struct HeapResponse {
    jvmtiError result = JVMTI_ERROR_NONE;
    bool writes = true;  // false: the out-value is left unwritten
    jlong figure = 0;
};

// An entry of the extension function list that GetExtensionFunctions hands out.
struct FunctionEntry {
    std::string id;
    jvmtiExtensionFunction func = nullptr;
    std::vector<std::string> paramNames;
    std::optional<jint> paramCount;  // reported param_count; default paramNames.size()
    jint errorCount = 1;             // entries of the errors array
    std::string description = "an extension function";
};

// An entry of the extension event list that GetExtensionEvents hands out.
struct EventEntry {
    std::string id;
    jint index = 0;
    std::vector<std::string> paramNames;
    std::optional<jint> paramCount;
    std::string description = "an extension event";
};

class RawMonitor;

class TestVm {
public:
    // Slots 0 and 1 of the heap doubles, made at construction, labelled "total" and "free".
    static constexpr int kTotalSlot = 0;
    static constexpr int kFreeSlot = 1;
    static constexpr int kMaxHeapSlots = 8;

    TestVm();
    ~TestVm();
    TestVm(const TestVm&) = delete;
    TestVm& operator=(const TestVm&) = delete;

    // ---- The interfaces ----
    JavaVM* javaVm();
    // One JNIEnv serves every thread; the log tells the threads apart.
    JNIEnv* jniEnv();
    // The environment GetEnv hands out.
    jvmtiEnv* jvmti();
    // A second environment over the same table, given to callbacks; calls through it are logged
    // with viaMainEnv false.
    jvmtiEnv* decoyJvmti();
    // The tables, for a test that wants to replace single entries.
    jvmtiInterface_1_& jvmtiTable();
    JNINativeInterface_& jniTable();

    // ---- Scripting ----
    // The next `times` calls of fn return `result` and do nothing else: no monitor is entered,
    // nothing is written, registered or released. For JNI functions any non-zero result makes
    // the call return null (CallVoidMethod: it is logged as failed and does nothing).
    // A jvmtiError result must lie in the enum's range, 0 to 127: a value outside it is no
    // jvmtiError in C++, and UBSan rightly reports the library's load of it.
    void failNext(Fn fn, jint result, int times = 1);
    // The same for the next call of fn made on one thread only.
    void failNextOn(std::thread::id thread, Fn fn, jint result);
    // Every later call of fn fails so; 0 ends it.
    void failAlways(Fn fn, jint result);
    // GetEnv's answer when no failure is scripted (default JNI_OK, Out::Write). A non-zero
    // result with Out::Write writes the environment anyway.
    void scriptGetEnv(jint result, Out out);
    // GetJavaVM's answer likewise (default JNI_OK, Out::Write).
    void scriptGetJavaVM(jint result, Out out);
    // Calls of fn block, once logged, until releaseHeldCalls(); for forcing an overlap.
    void holdCalls(Fn fn);
    // The next call of a raw-monitor function fn on that thread blocks once it has taken effect
    // (an exit has given the monitor back), before it returns to the library, until
    // releaseHeldCalls(); for stopping a thread between a call and what it does next.
    void holdAfterNextOn(std::thread::id thread, Fn fn);
    void releaseHeldCalls();
    // Waits until n calls are blocked by holdCalls or holdAfterNextOn. False at the deadline.
    bool awaitHeldCalls(std::size_t n, std::chrono::milliseconds deadline = kDeadline);

    // ---- Extension lists ----
    // The lists the next GetExtensionFunctions / GetExtensionEvents calls hand out (each call
    // allocates fresh blocks). `count` is the count reported; default the number of entries.
    void offerFunctions(std::vector<FunctionEntry> entries, std::optional<jint> count = {});
    void offerEvents(std::vector<EventEntry> entries, std::optional<jint> count = {});
    // The usual entries: the two heap functions on slots 0 and 1, and the cycle-finish event.
    FunctionEntry totalMemoryEntry();
    FunctionEntry freeMemoryEntry();
    static EventEntry cycleFinishEntry(jint index);

    // ---- Block accounting ----
    // Every block handed out has a label: "functions", "functions[i].id",
    // "functions[i].short_description", "functions[i].params", "functions[i].params[j].name",
    // "functions[i].errors", and the same under "events" (no errors). A second list of the same
    // kind gets "#2" after its kind ("functions#2[0].id").
    // Problems found so far, one line each: a block released twice, a pointer released that is
    // no block of ours (null included), a block a failing Deallocate was asked for, and every
    // block not released yet. Empty when the accounting balances.
    std::vector<std::string> deallocationProblems() const;
    // Labels of the blocks released, in order of release.
    std::vector<std::string> releasedBlocks() const;
    std::size_t blocksHandedOut() const;

    // ---- Heap-measuring extension doubles ----
    // A new double with its own slot; returns the slot.
    int addHeapFunction(const std::string& label);
    jvmtiExtensionFunction heapFunction(int slot) const;
    // The answer of every call of the slot (default: NONE, writes, figure 0) ...
    void setHeapResponse(int slot, HeapResponse response);
    // ... unless one is queued: each call takes the oldest queued answer first.
    void queueHeapResponse(int slot, HeapResponse response);
    // Shorthand: every later call of total and free writes these figures and succeeds.
    void setHeapFigures(jlong total, jlong free);

    // ---- Registrations ----
    // The GarbageCollectionFinish entry of the record of the last successful SetEventCallbacks
    // (null when none, or when the record's size did not reach the entry).
    jvmtiEventGarbageCollectionFinish gcFinishCallback() const;
    // GarbageCollectionFinish enabled for all threads by a successful SetEventNotificationMode.
    bool gcFinishEnabled() const;
    // The callback a successful SetExtensionEventCallback registered for the index, or null.
    jvmtiExtensionEvent extensionEventCallback(jint index) const;
    std::size_t extensionEventCallbackCount() const;
    // The capabilities that successful AddCapabilities calls added, as a 16-byte record.
    std::vector<unsigned char> capabilities() const;

    // ---- Completing a collection (on the calling thread) ----
    // Runs the registered GarbageCollectionFinish callback with the given environment
    // (default: the decoy). False when none is registered.
    bool completeStandardCollection(jvmtiEnv* env = nullptr);
    // Runs the extension event callback registered for index with env and the extra arguments.
    template <typename... Extra>
    bool completeExtensionCollection(jint index, jvmtiEnv* env, Extra... extra) {
        const jvmtiExtensionEvent callback = extensionEventCallback(index);
        if (callback == nullptr) {
            return false;
        }
        callback(env != nullptr ? env : decoyJvmti(), extra...);
        return true;
    }
    bool completeExtensionCollection(jint index) {
        return completeExtensionCollection(index, nullptr);
    }

    // ---- Raw monitors ----
    std::size_t monitorCount() const;
    const std::string& monitorName(std::size_t i) const;
    // The library's monitor, as a handle for comparing with logged pointers (null when none).
    jrawMonitorID libraryMonitor() const;
    // Waits until n threads are inside RawMonitorWait on the library's monitor and not yet woken.
    bool awaitWaiters(std::size_t n, std::chrono::milliseconds deadline = kDeadline) const;
    // Waits until RawMonitorWait has been entered n times in all on the library's monitor.
    bool awaitWaitsBegun(std::size_t n, std::chrono::milliseconds deadline = kDeadline) const;
    std::size_t waiters() const;
    std::size_t waitsBegun() const;
    // Ends the wait of that thread with JVMTI_ERROR_INTERRUPT (52). False when it isn't waiting.
    bool interruptWaiter(std::thread::id thread);
    // Ends the wait of that thread with JVMTI_ERROR_NONE and no notify. False when not waiting.
    bool spuriousWakeup(std::thread::id thread);
    // The next n waits on the library's monitor return JVMTI_ERROR_NONE at once, without notify
    // (the monitor is released and taken back as in any wait).
    void spuriousReturnNextWaits(int n);
    // Whether the thread owns the library's monitor.
    bool monitorOwnedBy(std::thread::id thread) const;

    // ---- JNI ----
    // What the fake hands back: the java/lang/Thread class, Thread.currentThread()'s result and
    // the method IDs of currentThread and interrupt.
    jclass threadClass() const;
    jobject currentThreadObject() const;
    jmethodID currentThreadMethod() const;
    jmethodID interruptMethod() const;
    // Thread.currentThread().interrupt() invocations that reached the fake (successful
    // CallVoidMethod of interrupt on the current-thread object), optionally on one thread only.
    std::size_t interruptsReasserted() const;
    std::size_t interruptsReassertedOn(std::thread::id thread) const;

    // ---- The log ----
    std::vector<Call> calls() const;
    std::size_t callCount() const;
    std::size_t callCount(Fn fn) const;
    // Calls from position `mark` on (a mark is a callCount() taken earlier).
    std::vector<Call> callsSince(std::size_t mark) const;
    // describe() of each call, from `mark` on, optionally only those made on one thread. The
    // system reuses the id of a thread that has ended: filter by thread only from a mark taken
    // after earlier threads were joined.
    std::vector<std::string> describeCalls(std::size_t mark = 0) const;
    std::vector<std::string> describeCallsOn(std::thread::id thread, std::size_t mark = 0) const;
    // The whole log, one call a line, for failure messages.
    std::string dump() const;

private:
    friend struct Thunks;

    struct FakeJavaVm {
        JavaVM_ vm;
        TestVm* owner;
    };
    struct FakeJniEnv {
        JNIEnv_ env;
        TestVm* owner;
    };
    struct FakeJvmtiEnv {
        _jvmtiEnv env;
        TestVm* owner;
        bool decoy;
    };
    struct Block {
        void* memory;
        std::size_t size;
        bool isString;
        std::string label;
        int releases;
        bool failedRelease;
    };
    struct Scripted {
        jint result;
        std::optional<std::thread::id> thread;
    };
    struct HeapSlot {
        std::string label;
        HeapResponse response;
        std::deque<HeapResponse> queued;
    };

    static TestVm* from(JavaVM* vm);
    static TestVm* from(JNIEnv* env);
    static TestVm* from(jvmtiEnv* env);
    static bool isDecoy(jvmtiEnv* env);

    // Logging: begin() appends the call, made on this thread (through env when it is given),
    // and returns its position; finish() stores the result.
    std::size_t begin(Call call, jvmtiEnv* env = nullptr);
    void finish(std::size_t position, jlong result);
    // What every scriptable fake function does: logs the call, holds it if asked, and takes its
    // scripted failure, which is then all the call does: it is logged and returned. Otherwise
    // act(position) does the call's work and answers; that answer is logged and returned.
    template <typename Act>
    jint answer(Call call, jvmtiEnv* env, Act act);
    // The same for a JNI call that hands back a reference: act() answers it, and the call is
    // logged as 0, or as 1 for null.
    template <typename Ref, typename Act>
    Ref answerReference(Call call, Act act);
    // The scripted failure for this call of fn, or 0; then holds the call if asked.
    jint scripted(Fn fn);
    void holdIfAsked(Fn fn);
    void holdAfterIfAsked(Fn fn);
    // Blocks until the next releaseHeldCalls(), counted in heldNow_.
    void holdUntilReleased(std::unique_lock<std::mutex>& lock);
    RawMonitor* findMonitor(jrawMonitorID id) const;
    RawMonitor* library() const;
    void* allocateBlock(std::size_t size, bool isString, std::string label);
    char* allocateString(const std::string& text, std::string label);
    // The params block of one list entry, each parameter's name a block of its own.
    jvmtiParamInfo* allocateParams(const std::vector<std::string>& names, const std::string& at,
                                   jvmtiParamKind kind, jvmtiParamTypes baseType);

    // The fake functions (called through the tables by Thunks).
    jint onGetEnv(void** penv, jint version);
    jint onGetJavaVM(JavaVM** vm);
    jclass onFindClass(const char* name);
    jmethodID onGetMethodID(Fn fn, jclass cls, const char* name, const char* sig);
    jobject onCallStaticObjectMethod(jclass cls, jmethodID method);
    void onCallVoidMethod(jobject object, jmethodID method);
    jvmtiError onCreateRawMonitor(jvmtiEnv* env, const char* name, jrawMonitorID* out);
    jvmtiError onDestroyRawMonitor(jvmtiEnv* env, jrawMonitorID monitor);
    jvmtiError onRawMonitor(Fn fn, jvmtiEnv* env, jrawMonitorID monitor, jlong millis);
    jvmtiError onGetExtensionFunctions(jvmtiEnv* env, jint* count,
                                       jvmtiExtensionFunctionInfo** list);
    jvmtiError onGetExtensionEvents(jvmtiEnv* env, jint* count, jvmtiExtensionEventInfo** list);
    jvmtiError onDeallocate(jvmtiEnv* env, unsigned char* memory);
    jvmtiError onSetExtensionEventCallback(jvmtiEnv* env, jint index,
                                           jvmtiExtensionEvent callback);
    jvmtiError onAddCapabilities(jvmtiEnv* env, const jvmtiCapabilities* capabilities);
    jvmtiError onSetEventCallbacks(jvmtiEnv* env, const jvmtiEventCallbacks* callbacks,
                                   jint size);
    jvmtiError onSetEventNotificationMode(jvmtiEnv* env, jvmtiEventMode mode, jvmtiEvent event,
                                          jthread thread);
    jvmtiError onHeapFunction(int slot, jvmtiEnv* env, jlong* out);

    JNIInvokeInterface_ invokeTable_{};
    JNINativeInterface_ jniTable_{};
    jvmtiInterface_1_ jvmtiTable_{};
    FakeJavaVm javaVm_;
    FakeJniEnv jniEnv_;
    FakeJvmtiEnv mainEnv_;
    FakeJvmtiEnv decoyEnv_;
    // Distinct addresses for the JNI references and IDs the fake hands out.
    char sentinels_[4] = {};

    mutable std::mutex mu_;  // guards everything below
    std::condition_variable heldChanged_;
    std::vector<Call> log_;
    std::map<Fn, std::deque<Scripted>> failNext_;
    std::map<Fn, jint> failAlways_;
    jint getEnvResult_ = JNI_OK;
    Out getEnvOut_ = Out::Write;
    jint getJavaVmResult_ = JNI_OK;
    Out getJavaVmOut_ = Out::Write;
    std::map<Fn, bool> hold_;
    std::map<Fn, std::thread::id> holdAfter_;
    std::size_t heldNow_ = 0;
    std::uint64_t holdGeneration_ = 0;
    std::vector<FunctionEntry> functions_;
    std::optional<jint> functionCount_;
    std::vector<EventEntry> events_;
    std::optional<jint> eventCount_;
    int functionLists_ = 0;
    int eventLists_ = 0;
    std::vector<Block> blocks_;
    std::map<const void*, std::size_t> blockIndex_;
    std::vector<std::string> released_;
    std::vector<std::string> unknownReleases_;
    std::vector<HeapSlot> heapSlots_;
    jvmtiEventCallbacks eventCallbacks_{};
    bool gcFinishEnabled_ = false;
    std::map<jint, jvmtiExtensionEvent> extensionCallbacks_;
    unsigned char capabilities_[sizeof(jvmtiCapabilities)] = {};
    std::vector<std::unique_ptr<RawMonitor>> monitors_;
};

// The libKestrom.so (Kestrom.dll) that the build produced (a compile definition of this library).
const char* builtLibraryPath();

// A private copy of the built library: copied to a file of a unique name, loaded (dlopen with
// RTLD_NOW | RTLD_LOCAL; LoadLibrary on Windows), its three exports looked up; unloaded and
// removed on destruction. Only the exports are used, so the copy is exercised exactly as a JVM
// would exercise it. The library is never unmapped once set-up has registered a callback (linked
// so on Linux, pinned on Windows), so such a copy stays loaded, its record alive, until the
// process ends, whatever the destructor does: load few of them in one process.
// Destroy it only once no thread runs inside it and nothing will call its callbacks again.
class KestromLibrary {
public:
    explicit KestromLibrary(const std::string& builtPath = builtLibraryPath());
    ~KestromLibrary();
    KestromLibrary(const KestromLibrary&) = delete;
    KestromLibrary& operator=(const KestromLibrary&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    // Why loading failed (empty when loaded).
    const std::string& error() const { return error_; }
    // The temporary copy in use.
    const std::string& path() const { return path_; }

    // The exports. The class reference passed to the native methods is a dummy that must not be
    // used; calling any of them on a library that failed to load aborts.
    jint agentOnLoad(JavaVM* vm, char* options = nullptr, void* reserved = nullptr) const;
    jint init(JNIEnv* env) const;
    jlong waitForGCCompletion(JNIEnv* env) const;
    // Where the copy's Agent_OnLoad lies, for checking whether the copy is still mapped.
    const void* agentOnLoadAddress() const { return reinterpret_cast<const void*>(agentOnLoad_); }

private:
    using AgentOnLoadFn = jint(JNICALL*)(JavaVM*, char*, void*);
    using InitFn = jint(JNICALL*)(JNIEnv*, jclass);
    using WaitFn = jlong(JNICALL*)(JNIEnv*, jclass);

    std::string path_;
    std::string error_;
    void* handle_ = nullptr;
    AgentOnLoadFn agentOnLoad_ = nullptr;
    InitFn init_ = nullptr;
    WaitFn wait_ = nullptr;
};

// Redirects file descriptor 2 to a temporary file for its lifetime, so that every byte the
// library writes to standard error can be read back. Sanitizer reports keep going to the real
// standard error. One capture at a time per process.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    bool active() const { return savedFd_ >= 0; }
    const std::string& error() const { return error_; }
    // Everything written so far (stderr's stdio buffer flushed first).
    std::string text() const;
    // Restores the real standard error; text() still answers afterwards.
    void stop();

private:
    int savedFd_ = -1;
    platform::CaptureFile file_;
    std::string error_;
    mutable std::string stopped_;
    bool stoppedSet_ = false;
};

}  // namespace kestrom::testvm

#endif
