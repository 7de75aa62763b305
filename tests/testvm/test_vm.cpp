/*
 * Plays a JVM for a library under test: function tables whose entries find their TestVm from the
 * interface pointer and pass the call to a handler. Handlers usually go through answer, which logs
 * the call, holds the thread if a test asked for that, then gives a scripted failure or acts.
 * Deallocate and the heap doubles log and hold too, but settle their result themselves. Scripts,
 * log, memory blocks and registrations share mu_, which is not recursive and is never kept while a
 * thread blocks in a raw monitor. Tests script first, let the library call in, then read the log
 * back.
 */
#include "test_vm.h"

#include "raw_monitor.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

namespace kestrom::testvm {

namespace {

// Null is spelled out here because the text that %p gives for it differs between C libraries.
std::string hexPointer(const void* p) {
    if (p == nullptr) {
        return "null";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

// Two hex digits a byte, with a space before every fourth byte but the first, so the five bytes 12
// 34 56 78 9a become "12345678 9a".
std::string hexBytes(const std::vector<unsigned char>& bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02x", bytes[i]);
        if (i > 0 && i % 4 == 0) {
            text += ' ';
        }
        text += byte;
    }
    return text;
}

// Takes a snapshot for the log, since the caller may reuse or free its memory once the call
// returns. All `size` bytes must be readable.
std::vector<unsigned char> copyBytes(const void* from, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(from);
    return std::vector<unsigned char>(p, p + size);
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// new Fn without a name; such a value would print as "?".
const char* fnName(Fn fn) {
    switch (fn) {
        case Fn::GetEnv: return "GetEnv";
        case Fn::GetJavaVM: return "GetJavaVM";
        case Fn::FindClass: return "FindClass";
        case Fn::GetStaticMethodID: return "GetStaticMethodID";
        case Fn::CallStaticObjectMethod: return "CallStaticObjectMethod";
        case Fn::GetMethodID: return "GetMethodID";
        case Fn::CallVoidMethod: return "CallVoidMethod";
        case Fn::CreateRawMonitor: return "CreateRawMonitor";
        case Fn::DestroyRawMonitor: return "DestroyRawMonitor";
        case Fn::GetExtensionFunctions: return "GetExtensionFunctions";
        case Fn::GetExtensionEvents: return "GetExtensionEvents";
        case Fn::Deallocate: return "Deallocate";
        case Fn::SetExtensionEventCallback: return "SetExtensionEventCallback";
        case Fn::AddCapabilities: return "AddCapabilities";
        case Fn::SetEventCallbacks: return "SetEventCallbacks";
        case Fn::SetEventNotificationMode: return "SetEventNotificationMode";
        case Fn::RawMonitorEnter: return "RawMonitorEnter";
        case Fn::RawMonitorExit: return "RawMonitorExit";
        case Fn::RawMonitorWait: return "RawMonitorWait";
        case Fn::RawMonitorNotify: return "RawMonitorNotify";
        case Fn::RawMonitorNotifyAll: return "RawMonitorNotifyAll";
        case Fn::HeapFunction: return "HeapFunction";
    }
    return "?";
}

// answer relies on this list to decide how a scripted failure is logged, so a new JNI function has
// to be added here, or isJvmtiFunction will claim it.
bool isJniFunction(Fn fn) {
    switch (fn) {
        case Fn::GetJavaVM:
        case Fn::FindClass:
        case Fn::GetStaticMethodID:
        case Fn::CallStaticObjectMethod:
        case Fn::GetMethodID:
        case Fn::CallVoidMethod:
            return true;
        default:
            return false;
    }
}

// Defined by exclusion: whatever is neither GetEnv nor on the JNI list counts, the heap doubles
// included.
bool isJvmtiFunction(Fn fn) { return fn != Fn::GetEnv && !isJniFunction(fn); }

// Builds the one-line text that tests compare and dump prints. Each case reads just the slots of
// ints, ptrs and strs that the matching handler fills, so a handler and its case here must change
// together.
std::string Call::describe() const {
    std::ostringstream out;
    switch (fn) {
        case Fn::GetEnv: {
            char version[16];
            // Versions are printed in hex because their parts sit in separate bytes:
            // JNI_VERSION_1_8 reads 0x10008, where decimal would give 65544.
            std::snprintf(version, sizeof version, "0x%llx",
                          static_cast<unsigned long long>(ints[0]));
            out << "GetEnv(version=" << version << ")";
            break;
        }
        case Fn::FindClass:
            out << "FindClass(" << strs[0] << ")";
            break;
        case Fn::GetStaticMethodID:
        case Fn::GetMethodID:
            out << fnName(fn) << "(" << strs[0] << ", " << strs[1] << ")";
            break;
        case Fn::CreateRawMonitor:
            out << "CreateRawMonitor(" << strs[0] << ")";
            break;
        case Fn::Deallocate:
            // A known block shows its label, such as "functions[0].id", which is the same in every
            // run. A null shows as "null", and any other pointer as "?" and its address.
            out << "Deallocate("
                << (!block.empty() ? block : ptrs[0] == nullptr ? "null" : "?" + hexPointer(ptrs[0]))
                << ")";
            break;
        case Fn::SetExtensionEventCallback:
            // Only whether a callback was given is printed, as its address can change from run to
            // run and would spoil comparisons of the text.
            out << "SetExtensionEventCallback(index=" << ints[0]
                << ", callback=" << (ptrs[0] != nullptr ? "set" : "null") << ")";
            break;
        case Fn::AddCapabilities:
            out << "AddCapabilities(" << hexBytes(bytes) << ")";
            break;
        case Fn::SetEventCallbacks:
            out << "SetEventCallbacks(size=" << ints[0] << ")";
            break;
        case Fn::SetEventNotificationMode:
            out << "SetEventNotificationMode(mode=" << ints[0] << ", event=" << ints[1]
                << ", thread=" << (ptrs[0] != nullptr ? "set" : "null") << ")";
            break;
        // The time-out is shown for the wait alone. The other monitor calls fall to the default,
        // which drops the 0 that their thunks pass as millis.
        case Fn::RawMonitorWait:
            out << "RawMonitorWait(" << ints[0] << ")";
            break;
        case Fn::HeapFunction:
            out << "heap:" << heapLabel;
            break;
        default:
            out << fnName(fn) << "()";
            break;
    }
    return out.str();
}

// The functions the tables point at: each finds its TestVm from the interface pointer.
struct Thunks {
    static jint JNICALL getEnv(JavaVM* vm, void** penv, jint version) {
        return TestVm::from(vm)->onGetEnv(penv, version);
    }
    static jint JNICALL getJavaVM(JNIEnv* env, JavaVM** vm) {
        return TestVm::from(env)->onGetJavaVM(vm);
    }
    static jclass JNICALL findClass(JNIEnv* env, const char* name) {
        return TestVm::from(env)->onFindClass(name);
    }
    static jmethodID JNICALL getStaticMethodID(JNIEnv* env, jclass cls, const char* name,
                                               const char* sig) {
        // Static and instance lookups share one handler; the Fn passed along keeps them apart in
        // the log and in the matching of names.
        return TestVm::from(env)->onGetMethodID(Fn::GetStaticMethodID, cls, name, sig);
    }
    static jmethodID JNICALL getMethodID(JNIEnv* env, jclass cls, const char* name,
                                         const char* sig) {
        return TestVm::from(env)->onGetMethodID(Fn::GetMethodID, cls, name, sig);
    }
    static jobject JNICALL callStaticObjectMethod(JNIEnv* env, jclass cls, jmethodID method,
                                                  ...) {
        return TestVm::from(env)->onCallStaticObjectMethod(cls, method);
    }
    // The C++ wrappers in jni.h turn a call with "..." into the V form, while C code may use the
    // table's "..." entry itself. All three forms therefore lead to the same handler. The Java
    // arguments are dropped, since the one method known here takes none.
    static jobject JNICALL callStaticObjectMethodV(JNIEnv* env, jclass cls, jmethodID method,
                                                   va_list) {
        return TestVm::from(env)->onCallStaticObjectMethod(cls, method);
    }
    static jobject JNICALL callStaticObjectMethodA(JNIEnv* env, jclass cls, jmethodID method,
                                                   const jvalue*) {
        return TestVm::from(env)->onCallStaticObjectMethod(cls, method);
    }
    static void JNICALL callVoidMethod(JNIEnv* env, jobject object, jmethodID method, ...) {
        TestVm::from(env)->onCallVoidMethod(object, method);
    }
    static void JNICALL callVoidMethodV(JNIEnv* env, jobject object, jmethodID method, va_list) {
        TestVm::from(env)->onCallVoidMethod(object, method);
    }
    static void JNICALL callVoidMethodA(JNIEnv* env, jobject object, jmethodID method,
                                        const jvalue*) {
        TestVm::from(env)->onCallVoidMethod(object, method);
    }

    static jvmtiError JNICALL createRawMonitor(jvmtiEnv* env, const char* name,
                                               jrawMonitorID* out) {
        return TestVm::from(env)->onCreateRawMonitor(env, name, out);
    }
    static jvmtiError JNICALL destroyRawMonitor(jvmtiEnv* env, jrawMonitorID monitor) {
        return TestVm::from(env)->onDestroyRawMonitor(env, monitor);
    }
    static jvmtiError JNICALL rawMonitorEnter(jvmtiEnv* env, jrawMonitorID monitor) {
        // The five monitor operations meet in onRawMonitor, told apart by Fn. Those without a
        // time-out pass 0, which is also what the log keeps for them.
        return TestVm::from(env)->onRawMonitor(Fn::RawMonitorEnter, env, monitor, 0);
    }
    static jvmtiError JNICALL rawMonitorExit(jvmtiEnv* env, jrawMonitorID monitor) {
        return TestVm::from(env)->onRawMonitor(Fn::RawMonitorExit, env, monitor, 0);
    }
    static jvmtiError JNICALL rawMonitorWait(jvmtiEnv* env, jrawMonitorID monitor, jlong millis) {
        return TestVm::from(env)->onRawMonitor(Fn::RawMonitorWait, env, monitor, millis);
    }
    static jvmtiError JNICALL rawMonitorNotify(jvmtiEnv* env, jrawMonitorID monitor) {
        return TestVm::from(env)->onRawMonitor(Fn::RawMonitorNotify, env, monitor, 0);
    }
    static jvmtiError JNICALL rawMonitorNotifyAll(jvmtiEnv* env, jrawMonitorID monitor) {
        return TestVm::from(env)->onRawMonitor(Fn::RawMonitorNotifyAll, env, monitor, 0);
    }
    static jvmtiError JNICALL getExtensionFunctions(jvmtiEnv* env, jint* count,
                                                    jvmtiExtensionFunctionInfo** list) {
        return TestVm::from(env)->onGetExtensionFunctions(env, count, list);
    }
    static jvmtiError JNICALL getExtensionEvents(jvmtiEnv* env, jint* count,
                                                 jvmtiExtensionEventInfo** list) {
        return TestVm::from(env)->onGetExtensionEvents(env, count, list);
    }
    static jvmtiError JNICALL deallocate(jvmtiEnv* env, unsigned char* memory) {
        return TestVm::from(env)->onDeallocate(env, memory);
    }
    static jvmtiError JNICALL setExtensionEventCallback(jvmtiEnv* env, jint index,
                                                        jvmtiExtensionEvent callback) {
        return TestVm::from(env)->onSetExtensionEventCallback(env, index, callback);
    }
    static jvmtiError JNICALL addCapabilities(jvmtiEnv* env, const jvmtiCapabilities* caps) {
        return TestVm::from(env)->onAddCapabilities(env, caps);
    }
    static jvmtiError JNICALL setEventCallbacks(jvmtiEnv* env,
                                                const jvmtiEventCallbacks* callbacks, jint size) {
        return TestVm::from(env)->onSetEventCallbacks(env, callbacks, size);
    }
    static jvmtiError JNICALL setEventNotificationMode(jvmtiEnv* env, jvmtiEventMode mode,
                                                       jvmtiEvent event, jthread thread, ...) {
        // The variadic tail is reserved by JVMTI and is not read.
        return TestVm::from(env)->onSetEventNotificationMode(env, mode, event, thread);
    }

    // The heap doubles have the extension-function form: the environment, then one jlong*.
    template <int Slot>
    static jvmtiError JNICALL heapFunction(jvmtiEnv* env, ...) {
        // An extension function is not told under which entry it was found, so the slot number is
        // built into the code: each instantiation is a function of its own address. The caller
        // must pass exactly one jlong* after env, as va_arg reads that type unchecked.
        va_list args;
        va_start(args, env);
        jlong* out = va_arg(args, jlong*);
        va_end(args);
        return TestVm::from(env)->onHeapFunction(Slot, env, out);
    }
};

namespace {

// Entry i must be the instantiation for slot i, or a call would be answered from another slot. If
// kMaxHeapSlots grows, the entries have to be added here too, since missing ones are silently
// null.
constexpr jvmtiExtensionFunction kHeapFunctions[TestVm::kMaxHeapSlots] = {
    &Thunks::heapFunction<0>, &Thunks::heapFunction<1>, &Thunks::heapFunction<2>,
    &Thunks::heapFunction<3>, &Thunks::heapFunction<4>, &Thunks::heapFunction<5>,
    &Thunks::heapFunction<6>, &Thunks::heapFunction<7>,
};

}  // namespace

// The interface structures keep pointers to the tables inside this object and to the object
// itself. The VM must therefore stay at one address while the library holds any of them; a
// bytewise copy would still lead back to the original.
TestVm::TestVm() {
    invokeTable_.GetEnv = &Thunks::getEnv;

    jniTable_.GetJavaVM = &Thunks::getJavaVM;
    jniTable_.FindClass = &Thunks::findClass;
    jniTable_.GetStaticMethodID = &Thunks::getStaticMethodID;
    jniTable_.GetMethodID = &Thunks::getMethodID;
    // Each of the three calling forms needs its entry, because the caller's language and wrapper
    // decide which one is used.
    jniTable_.CallStaticObjectMethod = &Thunks::callStaticObjectMethod;
    jniTable_.CallStaticObjectMethodV = &Thunks::callStaticObjectMethodV;
    jniTable_.CallStaticObjectMethodA = &Thunks::callStaticObjectMethodA;
    jniTable_.CallVoidMethod = &Thunks::callVoidMethod;
    jniTable_.CallVoidMethodV = &Thunks::callVoidMethodV;
    jniTable_.CallVoidMethodA = &Thunks::callVoidMethodA;

    jvmtiTable_.CreateRawMonitor = &Thunks::createRawMonitor;
    jvmtiTable_.DestroyRawMonitor = &Thunks::destroyRawMonitor;
    jvmtiTable_.RawMonitorEnter = &Thunks::rawMonitorEnter;
    jvmtiTable_.RawMonitorExit = &Thunks::rawMonitorExit;
    jvmtiTable_.RawMonitorWait = &Thunks::rawMonitorWait;
    jvmtiTable_.RawMonitorNotify = &Thunks::rawMonitorNotify;
    jvmtiTable_.RawMonitorNotifyAll = &Thunks::rawMonitorNotifyAll;
    jvmtiTable_.GetExtensionFunctions = &Thunks::getExtensionFunctions;
    jvmtiTable_.GetExtensionEvents = &Thunks::getExtensionEvents;
    jvmtiTable_.Deallocate = &Thunks::deallocate;
    jvmtiTable_.SetExtensionEventCallback = &Thunks::setExtensionEventCallback;
    jvmtiTable_.AddCapabilities = &Thunks::addCapabilities;
    jvmtiTable_.SetEventCallbacks = &Thunks::setEventCallbacks;
    jvmtiTable_.SetEventNotificationMode = &Thunks::setEventNotificationMode;

    // A JavaVM or JNIEnv is a structure whose `functions` member leads to the table. The owner is
    // stored next to it, where from() finds it again.
    javaVm_.vm.functions = &invokeTable_;
    javaVm_.owner = this;
    jniEnv_.env.functions = &jniTable_;
    jniEnv_.owner = this;
    mainEnv_.env.functions = &jvmtiTable_;
    mainEnv_.owner = this;
    mainEnv_.decoy = false;
    // The decoy shares the main environment's table, so calls through it work the same and land in
    // the same log. Only the flag tells them apart, which shows whether the library used the
    // environment it got from GetEnv or another one.
    decoyEnv_.env.functions = &jvmtiTable_;
    decoyEnv_.owner = this;
    decoyEnv_.decoy = true;

    // The position in heapSlots_ is the slot number, so this order has to agree with kTotalSlot
    // and kFreeSlot. addHeapFunction appends after these two.
    heapSlots_.push_back(HeapSlot{"total", HeapResponse{}, {}});
    heapSlots_.push_back(HeapSlot{"free", HeapResponse{}, {}});
}

// Blocks the library has released are freed only here as well, so no pointer from an extension
// list may be used after the VM is gone.
TestVm::~TestVm() {
    for (Block& block : blocks_) {
        std::free(block.memory);
    }
}

// The casts in these four functions hold only while the JNI or JVMTI structure is the first member
// of its Fake wrapper, so that both have the same address. They also need a pointer that a TestVm
// handed out; any other would be read as a wrapper it is not.
TestVm* TestVm::from(JavaVM* vm) { return reinterpret_cast<FakeJavaVm*>(vm)->owner; }
TestVm* TestVm::from(JNIEnv* env) { return reinterpret_cast<FakeJniEnv*>(env)->owner; }
TestVm* TestVm::from(jvmtiEnv* env) { return reinterpret_cast<FakeJvmtiEnv*>(env)->owner; }
bool TestVm::isDecoy(jvmtiEnv* env) { return reinterpret_cast<FakeJvmtiEnv*>(env)->decoy; }

JavaVM* TestVm::javaVm() { return &javaVm_.vm; }
JNIEnv* TestVm::jniEnv() { return &jniEnv_.env; }
jvmtiEnv* TestVm::jvmti() { return &mainEnv_.env; }
// The environment completeStandardCollection passes to the callback when the test names none.
jvmtiEnv* TestVm::decoyJvmti() { return &decoyEnv_.env; }
// Given out by reference so that a test can change or clear entries. A change applies to the main
// and the decoy environment alike, as they share the table.
jvmtiInterface_1_& TestVm::jvmtiTable() { return jvmtiTable_; }
JNINativeInterface_& TestVm::jniTable() { return jniTable_; }

// ---- Scripting ----

void TestVm::failNext(Fn fn, jint result, int times) {
    // Each entry is used up by one call, in the order queued. A result of 0 is an entry too and
    // lets one call succeed: queue 0 and then an error, and the first call works while the second
    // fails. It also shields that one call from failAlways.
    std::lock_guard<std::mutex> lock(mu_);
    for (int i = 0; i < times; ++i) {
        failNext_[fn].push_back(Scripted{result, std::nullopt});
    }
}

void TestVm::failNextOn(std::thread::id thread, Fn fn, jint result) {
    // Goes into the same queue as failNext. Calls from other threads pass over the entry and leave
    // it waiting for its thread.
    std::lock_guard<std::mutex> lock(mu_);
    failNext_[fn].push_back(Scripted{result, thread});
}

void TestVm::failAlways(Fn fn, jint result) {
    std::lock_guard<std::mutex> lock(mu_);
    // Zero means success, so it lifts the standing failure instead of storing one. Entries queued
    // by failNext are untouched.
    if (result == 0) {
        failAlways_.erase(fn);
    } else {
        failAlways_[fn] = result;
    }
}

void TestVm::scriptGetEnv(jint result, Out out) {
    // The result and what happens to the out-pointer are set apart from each other, so a test can
    // pair success with a null environment, or an error with a written one. Unlike a one-time
    // failure from failNext, this stays until it is set again.
    std::lock_guard<std::mutex> lock(mu_);
    getEnvResult_ = result;
    getEnvOut_ = out;
}

void TestVm::scriptGetJavaVM(jint result, Out out) {
    // Works as scriptGetEnv does, for the JavaVM pointer.
    std::lock_guard<std::mutex> lock(mu_);
    getJavaVmResult_ = result;
    getJavaVmOut_ = out;
}

void TestVm::holdCalls(Fn fn) {
    // Every later call of the function stops, on whichever thread, until releaseHeldCalls. The
    // call is already in the log when it stops, but has not acted yet.
    std::lock_guard<std::mutex> lock(mu_);
    hold_[fn] = true;
}

void TestVm::holdAfterNextOn(std::thread::id thread, Fn fn) {
    // One thread for each function: a second request replaces the first. It takes effect in
    // onRawMonitor, once the monitor call has done its work and before it returns to the library.
    std::lock_guard<std::mutex> lock(mu_);
    holdAfter_[fn] = thread;
}

void TestVm::releaseHeldCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    // Clearing the requests lets later calls through, and the new generation frees the threads
    // stopped already. Both happen under one lock, so no thread can stop on an old request after
    // the release.
    hold_.clear();
    holdAfter_.clear();
    ++holdGeneration_;
    heldChanged_.notify_all();
}

// Counts the threads stopped at this moment, whichever function they are in and whether held
// before or after its work. False means the deadline passed with fewer than n.
bool TestVm::awaitHeldCalls(std::size_t n, std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    return heldChanged_.wait_for(lock, deadline, [&] { return heldNow_ >= n; });
}

// The caller passes its lock on mu_, which the wait gives up, so other threads can go on calling
// in while this one stands still.
void TestVm::holdUntilReleased(std::unique_lock<std::mutex>& lock) {
    // Waiting for a new generation rather than for the request to vanish means a quick new
    // holdCalls cannot trap this thread again: stopped at generation 4, it leaves once the count
    // is 5, even if the function is on hold once more by the time it wakes.
    const std::uint64_t generation = holdGeneration_;
    ++heldNow_;
    // Wakes awaitHeldCalls, which shares this condition variable with the held threads. For that
    // reason notify_all is needed: a single wake-up could go to a thread that still has to wait.
    heldChanged_.notify_all();
    heldChanged_.wait(lock, [&] { return holdGeneration_ != generation; });
    --heldNow_;
    heldChanged_.notify_all();
}

void TestVm::holdIfAsked(Fn fn) {
    std::unique_lock<std::mutex> lock(mu_);
    const auto found = hold_.find(fn);
    // The request is left in place, so the function's next call is held too.
    if (found == hold_.end() || !found->second) {
        return;
    }
    holdUntilReleased(lock);
}

void TestVm::holdAfterIfAsked(Fn fn) {
    std::unique_lock<std::mutex> lock(mu_);
    const auto found = holdAfter_.find(fn);
    // Other threads pass and leave the request for the thread it names.
    if (found == holdAfter_.end() || found->second != std::this_thread::get_id()) {
        return;
    }
    // Removed before the stop, so it holds one return only. `found` must not be used after the
    // wait anyway, as releaseHeldCalls clears the map.
    holdAfter_.erase(found);
    holdUntilReleased(lock);
}

// Gives the failure to report for this call, or 0 to go on with the real work. It uses up a queued
// entry, so it must run exactly once for a call.
jint TestVm::scripted(Fn fn) {
    // Comes before the lock because it takes mu_ itself. As the script is read after the hold, a
    // failure queued while the thread stands here still applies to this very call.
    holdIfAsked(fn);
    std::lock_guard<std::mutex> lock(mu_);
    auto queued = failNext_.find(fn);
    if (queued != failNext_.end()) {
        const std::thread::id self = std::this_thread::get_id();
        for (auto it = queued->second.begin(); it != queued->second.end(); ++it) {
            // The first entry that fits the calling thread wins, not simply the front. With {5 for
            // thread A} and {7 for any} queued, a call on B takes 7 and leaves A's entry in place.
            if (!it->thread || *it->thread == self) {
                const jint result = it->result;
                // The result is copied out first, and the loop ends at once, since erasing
                // invalidates the iterator.
                queued->second.erase(it);
                return result;
            }
        }
    }
    const auto always = failAlways_.find(fn);
    return always != failAlways_.end() ? always->second : 0;
}

// ---- Log ----

std::size_t TestVm::begin(Call call, jvmtiEnv* env) {
    // The entry is written when the call arrives, not when it ends, so a thread held or waiting in
    // a monitor already shows in the log.
    call.thread = std::this_thread::get_id();
    // Calls through the JavaVM or JNIEnv pass a null env and keep the default of viaMainEnv.
    if (env != nullptr) {
        call.viaMainEnv = !isDecoy(env);
    }
    std::lock_guard<std::mutex> lock(mu_);
    log_.push_back(std::move(call));
    // An index, not a reference: other threads append while this call runs, and the vector may
    // move its entries.
    return log_.size() - 1;
}

// The position stays right because the log is only ever appended to. Until this runs, the entry
// carries the default result.
void TestVm::finish(std::size_t position, jlong result) {
    std::lock_guard<std::mutex> lock(mu_);
    log_[position].result = result;
}

// The common path of a call: log it, hold it, then either fail it or run act, and log the result.
// act runs without mu_ and must lock it for shared state, because some acts block in a monitor. It
// gets the log position so it can add details known only later. After a scripted failure act does
// not run, so out-parameters and state stay as they were.
template <typename Act>
jint TestVm::answer(Call call, jvmtiEnv* env, Act act) {
    // Read now, since call is moved into the log on the next line.
    const Fn fn = call.fn;
    const std::size_t position = begin(std::move(call), env);
    const jint failure = scripted(fn);
    jint result = failure;
    if (failure == 0) {
        result = static_cast<jint>(act(position));
    } else if (isJniFunction(fn) && fn != Fn::GetJavaVM) {
        // The JNI calls that hand back a reference (CallVoidMethod: nothing) answer null for a
        // scripted failure and log it as 1, as they log every null.
        result = 1;
    }
    finish(position, result);
    return result;
}

// For calls that return a reference instead of an error code. The reference leaves through the
// captured variable, while answer sees 0 for a found one and 1 for null. When a failure is
// scripted, act never runs and the null set at the start is returned.
template <typename Ref, typename Act>
Ref TestVm::answerReference(Call call, Act act) {
    Ref reference = nullptr;
    answer(std::move(call), nullptr, [&](std::size_t) {
        reference = act();
        return reference != nullptr ? 0 : 1;
    });
    return reference;
}

// Returns a copy, so the caller can walk it while other threads go on logging.
std::vector<Call> TestVm::calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
}

std::size_t TestVm::callCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return log_.size();
}

std::size_t TestVm::callCount(Fn fn) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t n = 0;
    for (const Call& call : log_) {
        n += call.fn == fn ? 1 : 0;
    }
    return n;
}

// mark is a callCount() taken earlier. With five calls logged and a mark of 3, the entries at 3
// and 4 come back.
std::vector<Call> TestVm::callsSince(std::size_t mark) const {
    std::lock_guard<std::mutex> lock(mu_);
    // A mark at or past the end gives an empty list; without this test the begin iterator could
    // lie beyond the end.
    if (mark >= log_.size()) {
        return {};
    }
    return std::vector<Call>(log_.begin() + static_cast<std::ptrdiff_t>(mark), log_.end());
}

// The text is made from a copy, so mu_ is not held while formatting.
std::vector<std::string> TestVm::describeCalls(std::size_t mark) const {
    std::vector<std::string> out;
    for (const Call& call : callsSince(mark)) {
        out.push_back(call.describe());
    }
    return out;
}

// Keeps one thread's calls in their order, which is steady even where the mix of several threads
// is not.
std::vector<std::string> TestVm::describeCallsOn(std::thread::id thread, std::size_t mark) const {
    std::vector<std::string> out;
    for (const Call& call : callsSince(mark)) {
        if (call.thread == thread) {
            out.push_back(call.describe());
        }
    }
    return out;
}

// A readable log for a failing test, one line a call, such as "  [t0] RawMonitorWait(0) -> 0".
std::string TestVm::dump() const {
    std::string text;
    const std::vector<Call> all = calls();
    std::map<std::thread::id, int> threads;
    for (const Call& call : all) {
        // Threads are numbered by first appearance, as raw ids mean little to a reader. emplace
        // leaves a known thread's number alone, and the size is taken before the insertion, so
        // calls from A, B, A give t0, t1, t0.
        const int thread = threads.emplace(call.thread, static_cast<int>(threads.size())).first->second;
        text += "  [t" + std::to_string(thread) + "] " + call.describe() +
                (call.viaMainEnv ? "" : " (decoy env)") + " -> " + std::to_string(call.result) +
                "\n";
    }
    return text;
}

// ---- Extension lists and blocks ----

void TestVm::offerFunctions(std::vector<FunctionEntry> entries, std::optional<jint> count) {
    // A given count is reported in place of the number of entries, while the array still holds
    // just the entries. This lets a test answer with a count that does not match the list. Lists
    // handed out earlier do not change.
    std::lock_guard<std::mutex> lock(mu_);
    functions_ = std::move(entries);
    functionCount_ = count;
}

void TestVm::offerEvents(std::vector<EventEntry> entries, std::optional<jint> count) {
    // As for offerFunctions, with the count of events.
    std::lock_guard<std::mutex> lock(mu_);
    events_ = std::move(entries);
    eventCount_ = count;
}

// Its function is the thunk of the total slot, so a call to it comes back through onHeapFunction
// and is answered by what setHeapFigures stored. The single parameter name makes param_count 1, in
// line with the one jlong* the thunk reads.
FunctionEntry TestVm::totalMemoryEntry() {
    FunctionEntry entry;
    entry.id = kHeapTotalMemoryId;
    entry.func = heapFunction(kTotalSlot);
    entry.paramNames = {"total_memory_ptr"};
    entry.description = "heap total memory";
    return entry;
}

FunctionEntry TestVm::freeMemoryEntry() {
    FunctionEntry entry;
    entry.id = kHeapFreeMemoryId;
    entry.func = heapFunction(kFreeSlot);
    entry.paramNames = {"free_memory_ptr"};
    entry.description = "heap free memory";
    return entry;
}

// The test picks the index, which need not match the entry's place in the list.
// extensionEventCallback looks a registration up by this same number.
EventEntry TestVm::cycleFinishEntry(jint index) {
    EventEntry entry;
    entry.id = kCycleFinishEventId;
    entry.index = index;
    entry.paramNames = {"jni_env", "cycle"};
    entry.description = "collection cycle finished";
    return entry;
}

// Called with mu_ held. Blocks stay allocated until the VM is destroyed, so an address is never
// handed out twice and a second release of a block is always recognised.
void* TestVm::allocateBlock(std::size_t size, bool isString, std::string label) {
    // An empty list or array still gets a block of one byte, so it has an address of its own that
    // the library must release. Zeroed memory leaves any field that is not filled in null or 0.
    void* memory = std::calloc(size > 0 ? size : 1, 1);
    if (memory == nullptr) {
        // Running out of memory ends the test run here, so callers need no null check.
        std::abort();
    }
    // The index is taken before push_back, when the size is exactly the place the new block will
    // get.
    blockIndex_[memory] = blocks_.size();
    blocks_.push_back(Block{memory, size > 0 ? size : 1, isString, std::move(label), 0, false});
    return memory;
}

// The extra byte is for the terminator, which c_str() supplies and the copy includes. Marking the
// block as a string makes onDeallocate keep that terminator. Needs mu_ held, like allocateBlock.
char* TestVm::allocateString(const std::string& text, std::string label) {
    char* memory = static_cast<char*>(allocateBlock(text.size() + 1, true, std::move(label)));
    std::memcpy(memory, text.c_str(), text.size() + 1);
    return memory;
}

// The array and each name are separate blocks, to be released one by one. The labels tell them
// apart: the second name of the first function is "functions[0].params[1].name". Needs mu_ held.
jvmtiParamInfo* TestVm::allocateParams(const std::vector<std::string>& names,
                                       const std::string& at, jvmtiParamKind kind,
                                       jvmtiParamTypes baseType) {
    auto* params = static_cast<jvmtiParamInfo*>(
        allocateBlock(names.size() * sizeof(jvmtiParamInfo), false, at + ".params"));
    for (std::size_t j = 0; j < names.size(); ++j) {
        params[j].name = allocateString(names[j], at + ".params[" + std::to_string(j) + "].name");
        params[j].kind = kind;
        params[j].base_type = baseType;
        params[j].null_ok = JNI_FALSE;
    }
    return params;
}

// Builds the list the way JVMTI hands it out, with every string and array a separate allocation
// for the library to release. A list of one entry with one parameter makes six blocks: the list,
// the id, the description, the parameters, the parameter's name and the errors.
jvmtiError TestVm::onGetExtensionFunctions(jvmtiEnv* env, jint* count,
                                           jvmtiExtensionFunctionInfo** list) {
    Call call;
    call.fn = Fn::GetExtensionFunctions;
    return static_cast<jvmtiError>(answer(std::move(call), env, [&](std::size_t position) {
        // Tested before anything is counted or allocated, so a refused call leaves no blocks to
        // release.
        if (count == nullptr || list == nullptr) {
            return JVMTI_ERROR_NULL_POINTER;
        }
        std::lock_guard<std::mutex> lock(mu_);
        ++functionLists_;
        // The first list is labelled "functions" and the second "functions#2", so a block never
        // released can be traced to the call that made it.
        const std::string kind =
            functionLists_ == 1 ? "functions" : "functions#" + std::to_string(functionLists_);
        auto* array = static_cast<jvmtiExtensionFunctionInfo*>(
            allocateBlock(functions_.size() * sizeof(jvmtiExtensionFunctionInfo), false, kind));
        for (std::size_t i = 0; i < functions_.size(); ++i) {
            const FunctionEntry& entry = functions_[i];
            const std::string at = kind + "[" + std::to_string(i) + "]";
            jvmtiExtensionFunctionInfo& info = array[i];
            info.func = entry.func;
            info.id = allocateString(entry.id, at + ".id");
            info.short_description = allocateString(entry.description, at + ".short_description");
            // An entry can claim a parameter count of its own; the params array still has one
            // element for each name.
            info.param_count = entry.paramCount.value_or(static_cast<jint>(entry.paramNames.size()));
            info.params = allocateParams(entry.paramNames, at, JVMTI_KIND_OUT, JVMTI_TYPE_JLONG);
            info.error_count = entry.errorCount;
            // A negative errorCount is reported as it stands but allocates as if it were 0, which
            // keeps the size below from turning into a huge unsigned number.
            const std::size_t errors = entry.errorCount > 0 ? entry.errorCount : 0;
            info.errors = static_cast<jvmtiError*>(
                allocateBlock(errors * sizeof(jvmtiError), false, at + ".errors"));
            for (std::size_t j = 0; j < errors; ++j) {
                info.errors[j] = JVMTI_ERROR_NULL_POINTER;
            }
        }
        const jint reported = functionCount_.value_or(static_cast<jint>(functions_.size()));
        *count = reported;
        *list = array;
        // Known only now, after the call was logged, which is why act is given the log position.
        log_[position].ints[0] = reported;
        return JVMTI_ERROR_NONE;
    }));
}

// Follows onGetExtensionFunctions, with its own list counter and without an errors block, so an
// event with one parameter makes five blocks with the list.
jvmtiError TestVm::onGetExtensionEvents(jvmtiEnv* env, jint* count,
                                        jvmtiExtensionEventInfo** list) {
    Call call;
    call.fn = Fn::GetExtensionEvents;
    return static_cast<jvmtiError>(answer(std::move(call), env, [&](std::size_t position) {
        if (count == nullptr || list == nullptr) {
            return JVMTI_ERROR_NULL_POINTER;
        }
        std::lock_guard<std::mutex> lock(mu_);
        ++eventLists_;
        const std::string kind =
            eventLists_ == 1 ? "events" : "events#" + std::to_string(eventLists_);
        auto* array = static_cast<jvmtiExtensionEventInfo*>(
            allocateBlock(events_.size() * sizeof(jvmtiExtensionEventInfo), false, kind));
        for (std::size_t i = 0; i < events_.size(); ++i) {
            const EventEntry& entry = events_[i];
            const std::string at = kind + "[" + std::to_string(i) + "]";
            jvmtiExtensionEventInfo& info = array[i];
            // This number, not the position in the array, is what the library has to pass to
            // SetExtensionEventCallback.
            info.extension_event_index = entry.index;
            info.id = allocateString(entry.id, at + ".id");
            info.short_description = allocateString(entry.description, at + ".short_description");
            info.param_count = entry.paramCount.value_or(static_cast<jint>(entry.paramNames.size()));
            info.params = allocateParams(entry.paramNames, at, JVMTI_KIND_IN, JVMTI_TYPE_JINT);
        }
        const jint reported = eventCount_.value_or(static_cast<jint>(events_.size()));
        *count = reported;
        *list = array;
        log_[position].ints[0] = reported;
        return JVMTI_ERROR_NONE;
    }));
}

jvmtiError TestVm::onDeallocate(jvmtiEnv* env, unsigned char* memory) {
    Call call;
    call.fn = Fn::Deallocate;
    call.ptrs[0] = memory;
    {
        // The label is looked up before logging, because begin moves the call away. The lock ends
        // with this scope, since begin and scripted each take mu_ themselves.
        std::lock_guard<std::mutex> lock(mu_);
        const auto found = blockIndex_.find(memory);
        if (found != blockIndex_.end()) {
            call.block = blocks_[found->second].label;
        }
    }
    // A failing Deallocate is still accounted for, so it takes its failure without answer().
    const std::size_t position = begin(std::move(call), env);
    const jint failure = scripted(Fn::Deallocate);
    std::lock_guard<std::mutex> lock(mu_);
    // Looked up afresh, as the lock was dropped in between and the map may have changed while the
    // call was held.
    const auto found = blockIndex_.find(memory);
    if (found == blockIndex_.end()) {
        // A null or unknown pointer goes on the list of problems but does not change what the call
        // answers; only a scripted failure does.
        unknownReleases_.push_back(memory == nullptr ? std::string("Deallocate(null)")
                                                     : "Deallocate of a pointer that is no block: " +
                                                           hexPointer(memory));
    } else {
        Block& block = blocks_[found->second];
        if (failure != 0) {
            // The release is not counted, so unless a later call succeeds, deallocationProblems
            // lists this block twice: as never released and as given to a failing Deallocate.
            block.failedRelease = true;
        } else {
            // A repeated release only raises the count. The block is still allocated, so
            // overwriting it again does no harm.
            ++block.releases;
            released_.push_back(block.label);
            // Overwrite released memory, so that a later read of it shows in the test: a
            // released identifier no longer matches anything.
            std::memset(block.memory, 0xa5, block.size);
            // Keeps a late read of the string inside the block: an "abcd" of five bytes becomes
            // four filler bytes and the terminator, so strlen still stops at 4.
            if (block.isString) {
                static_cast<char*>(block.memory)[block.size - 1] = '\0';
            }
        }
    }
    log_[position].result = failure;
    return static_cast<jvmtiError>(failure);
}

// An empty list means that every block was released exactly once and no release failed or named a
// foreign pointer. Ask once the library is done, since a block still in use counts as never
// released.
std::vector<std::string> TestVm::deallocationProblems() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> problems = unknownReleases_;
    for (const Block& block : blocks_) {
        if (block.releases == 0) {
            problems.push_back("never released: " + block.label);
        } else if (block.releases > 1) {
            problems.push_back("released " + std::to_string(block.releases) +
                               " times: " + block.label);
        }
        if (block.failedRelease) {
            problems.push_back("a failing Deallocate was asked to release: " + block.label);
        }
    }
    return problems;
}

// Labels in the order of release; a block released twice appears twice.
std::vector<std::string> TestVm::releasedBlocks() const {
    std::lock_guard<std::mutex> lock(mu_);
    return released_;
}

std::size_t TestVm::blocksHandedOut() const {
    std::lock_guard<std::mutex> lock(mu_);
    return blocks_.size();
}

// ---- Heap doubles ----

int TestVm::addHeapFunction(const std::string& label) {
    std::lock_guard<std::mutex> lock(mu_);
    // There is one compiled thunk for each slot, so a slot past the limit would have no function
    // to stand for it. The test run stops instead.
    if (heapSlots_.size() >= static_cast<std::size_t>(kMaxHeapSlots)) {
        std::abort();
    }
    heapSlots_.push_back(HeapSlot{label, HeapResponse{}, {}});
    // The number to pass to heapFunction and the response setters. Two slots exist from the start,
    // so the first added gets 2.
    return static_cast<int>(heapSlots_.size() - 1);
}

// The range checked is that of the thunk table, not of the slots added so far.
jvmtiExtensionFunction TestVm::heapFunction(int slot) const {
    return slot >= 0 && slot < kMaxHeapSlots ? kHeapFunctions[slot] : nullptr;
}

// The standing answer, used whenever nothing is queued for the slot. A slot that was never added
// makes at() throw std::out_of_range; a negative one does too, as the cast turns it into a very
// large index.
void TestVm::setHeapResponse(int slot, HeapResponse response) {
    std::lock_guard<std::mutex> lock(mu_);
    heapSlots_.at(static_cast<std::size_t>(slot)).response = response;
}

void TestVm::queueHeapResponse(int slot, HeapResponse response) {
    // Each queued response serves one call and goes before the standing one. With 100 standing and
    // 7 and 8 queued, the calls get 7, 8, 100, 100.
    std::lock_guard<std::mutex> lock(mu_);
    heapSlots_.at(static_cast<std::size_t>(slot)).queued.push_back(response);
}

// Sets the standing answers only, so queued responses are still served first. The two slots are
// locked one after the other; for a matching pair, set them while no call is reading.
void TestVm::setHeapFigures(jlong total, jlong free) {
    setHeapResponse(kTotalSlot, HeapResponse{JVMTI_ERROR_NONE, true, total});
    setHeapResponse(kFreeSlot, HeapResponse{JVMTI_ERROR_NONE, true, free});
}

jvmtiError TestVm::onHeapFunction(int slot, jvmtiEnv* env, jlong* out) {
    Call call;
    call.fn = Fn::HeapFunction;
    call.heapSlot = slot;
    call.ptrs[0] = out;
    // Asked before the block below, since library() locks mu_ itself. The log then shows whether
    // the calling thread owned the first monitor created while it asked for a heap figure.
    RawMonitor* monitor = library();
    call.monitorHeld = monitor != nullptr && monitor->ownedBy(std::this_thread::get_id());
    HeapResponse response;
    {
        std::lock_guard<std::mutex> lock(mu_);
        HeapSlot& heap = heapSlots_.at(static_cast<std::size_t>(slot));
        call.heapLabel = heap.label;
        // The response is fixed here, before the call can be held, so one set or queued during the
        // hold goes to a later call.
        if (!heap.queued.empty()) {
            response = heap.queued.front();
            heap.queued.pop_front();
        } else {
            response = heap.response;
        }
    }
    // Its answers are the slot's, never a scripted failure.
    const std::size_t position = begin(std::move(call), env);
    // Held after logging and before the figure is written, so a test can stop the library in the
    // middle of a heap query.
    holdIfAsked(Fn::HeapFunction);
    // Writing and result are independent: a response can report success and leave the figure
    // untouched, or fail and write one all the same.
    if (response.writes && out != nullptr) {
        *out = response.figure;
    }
    finish(position, response.result);
    return response.result;
}

// ---- Registrations ----

jvmtiError TestVm::onSetExtensionEventCallback(jvmtiEnv* env, jint index,
                                               jvmtiExtensionEvent callback) {
    Call call;
    call.fn = Fn::SetExtensionEventCallback;
    call.ints[0] = index;
    call.ptrs[0] = reinterpret_cast<const void*>(callback);
    return static_cast<jvmtiError>(answer(std::move(call), env, [&](std::size_t) {
        std::lock_guard<std::mutex> lock(mu_);
        // A null callback takes the registration away, so extensionEventCallbackCount counts only
        // live ones. Any index is accepted, offered or not, and both environments share the one
        // map.
        if (callback != nullptr) {
            extensionCallbacks_[index] = callback;
        } else {
            extensionCallbacks_.erase(index);
        }
        return JVMTI_ERROR_NONE;
    }));
}

jvmtiError TestVm::onAddCapabilities(jvmtiEnv* env, const jvmtiCapabilities* capabilities) {
    Call call;
    call.fn = Fn::AddCapabilities;
    // A null is still logged, with no bytes, and act then answers it with an error.
    if (capabilities != nullptr) {
        call.bytes = copyBytes(capabilities, sizeof(jvmtiCapabilities));
    }
    return static_cast<jvmtiError>(answer(std::move(call), env, [&](std::size_t) {
        if (capabilities == nullptr) {
            return JVMTI_ERROR_NULL_POINTER;
        }
        std::lock_guard<std::mutex> lock(mu_);
        const auto* added = reinterpret_cast<const unsigned char*>(capabilities);
        for (std::size_t i = 0; i < sizeof capabilities_; ++i) {
            // Capabilities add up over calls, so bits are joined and never cleared: 0x01 followed
            // by 0x04 leaves 0x05.
            capabilities_[i] |= added[i];
        }
        return JVMTI_ERROR_NONE;
    }));
}

jvmtiError TestVm::onSetEventCallbacks(jvmtiEnv* env, const jvmtiEventCallbacks* callbacks,
                                       jint size) {
    // The number of bytes to take from the caller: none for a null record or a size of 0 or less,
    // else no more than the structure has. The sign is tested before the cast, as -1 would become
    // a huge unsigned number and pass as a full record.
    const std::size_t copied =
        callbacks == nullptr || size <= 0
            ? 0
            : std::min(static_cast<std::size_t>(size), sizeof(jvmtiEventCallbacks));
    Call call;
    call.fn = Fn::SetEventCallbacks;
    // Logs the size as the library gave it, not the clamped one.
    call.ints[0] = size;
    if (copied > 0) {
        call.bytes = copyBytes(callbacks, copied);
    }
    return static_cast<jvmtiError>(answer(std::move(call), env, [&](std::size_t) {
        // A new record replaces every callback; entries beyond its size are unset.
        std::lock_guard<std::mutex> lock(mu_);
        std::memset(&eventCallbacks_, 0, sizeof eventCallbacks_);
        if (copied > 0) {
            std::memcpy(&eventCallbacks_, callbacks, copied);
        }
        return JVMTI_ERROR_NONE;
    }));
}

jvmtiError TestVm::onSetEventNotificationMode(jvmtiEnv* env, jvmtiEventMode mode,
                                              jvmtiEvent event, jthread thread) {
    Call call;
    call.fn = Fn::SetEventNotificationMode;
    call.ints[0] = mode;
    call.ints[1] = event;
    call.ptrs[0] = thread;
    return static_cast<jvmtiError>(answer(std::move(call), env, [&](std::size_t) {
        // Only a switch for all threads (a null thread) changes the flag. Other events, and
        // requests for a single thread, are logged and answered with success but leave no state.
        if (event == JVMTI_EVENT_GARBAGE_COLLECTION_FINISH && thread == nullptr) {
            std::lock_guard<std::mutex> lock(mu_);
            gcFinishEnabled_ = mode == JVMTI_ENABLE;
        }
        return JVMTI_ERROR_NONE;
    }));
}

// Says what is registered, not whether the event is switched on; gcFinishEnabled tells that. Null
// when no record was set or the last one left this entry unset.
jvmtiEventGarbageCollectionFinish TestVm::gcFinishCallback() const {
    std::lock_guard<std::mutex> lock(mu_);
    return eventCallbacks_.GarbageCollectionFinish;
}

bool TestVm::gcFinishEnabled() const {
    std::lock_guard<std::mutex> lock(mu_);
    return gcFinishEnabled_;
}

jvmtiExtensionEvent TestVm::extensionEventCallback(jint index) const {
    std::lock_guard<std::mutex> lock(mu_);
    const auto found = extensionCallbacks_.find(index);
    return found != extensionCallbacks_.end() ? found->second : nullptr;
}

std::size_t TestVm::extensionEventCallbackCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return extensionCallbacks_.size();
}

std::vector<unsigned char> TestVm::capabilities() const {
    std::lock_guard<std::mutex> lock(mu_);
    return std::vector<unsigned char>(capabilities_, capabilities_ + sizeof capabilities_);
}

// Plays the end of a collection on the calling thread. It does not look at gcFinishEnabled, so a
// test that cares must check that itself. False means no callback is registered.
bool TestVm::completeStandardCollection(jvmtiEnv* env) {
    const jvmtiEventGarbageCollectionFinish callback = gcFinishCallback();
    if (callback == nullptr) {
        return false;
    }
    // gcFinishCallback has given mu_ back by now, which matters because the callback may call in
    // through the tables and lock it again. With the decoy as the default, calls the library makes
    // through this argument stand out in the log.
    callback(env != nullptr ? env : decoyJvmti());
    return true;
}

// ---- Raw monitors ----

jvmtiError TestVm::onCreateRawMonitor(jvmtiEnv* env, const char* name, jrawMonitorID* out) {
    Call call;
    call.fn = Fn::CreateRawMonitor;
    // A std::string cannot be made from a null pointer, so the null is logged as text and refused
    // inside act.
    call.strs[0] = name != nullptr ? name : "(null)";
    return static_cast<jvmtiError>(answer(std::move(call), env, [&](std::size_t position) {
        if (name == nullptr || out == nullptr) {
            return JVMTI_ERROR_NULL_POINTER;
        }
        std::lock_guard<std::mutex> lock(mu_);
        // The monitor's address serves as its id. Each one is a separate heap object, so ids stay
        // good when the vector grows.
        monitors_.push_back(std::make_unique<RawMonitor>(name));
        *out = reinterpret_cast<jrawMonitorID>(monitors_.back().get());
        log_[position].ptrs[0] = *out;
        return JVMTI_ERROR_NONE;
    }));
}

jvmtiError TestVm::onDestroyRawMonitor(jvmtiEnv* env, jrawMonitorID monitor) {
    Call call;
    call.fn = Fn::DestroyRawMonitor;
    call.ptrs[0] = monitor;
    // Monitors live as long as the VM, so a use after destruction is still well defined here;
    // the log shows the destruction.
    return static_cast<jvmtiError>(answer(std::move(call), env, [&](std::size_t) {
        // Only the id is checked. A monitor that is owned or waited on is accepted as well, and a
        // second destruction succeeds again.
        return findMonitor(monitor) != nullptr ? JVMTI_ERROR_NONE : JVMTI_ERROR_INVALID_MONITOR;
    }));
}

// Carries out the five monitor operations. A scripted failure leaves the monitor as it was, so
// after a failed exit the thread still owns it.
jvmtiError TestVm::onRawMonitor(Fn fn, jvmtiEnv* env, jrawMonitorID id, jlong millis) {
    Call call;
    call.fn = fn;
    call.ptrs[0] = id;
    call.ints[0] = millis;
    const jint result = answer(std::move(call), env, [&](std::size_t) {
        // findMonitor locks mu_ only for the search. The operation itself must run without it: a
        // thread blocked in enter or wait with mu_ held would stop every other call, including the
        // exit or notify it is waiting for.
        RawMonitor* monitor = findMonitor(id);
        if (monitor == nullptr) {
            return JVMTI_ERROR_INVALID_MONITOR;
        }
        switch (fn) {
            case Fn::RawMonitorEnter: return monitor->enter();
            case Fn::RawMonitorExit: return monitor->exit();
            case Fn::RawMonitorWait: return monitor->wait(millis);
            case Fn::RawMonitorNotify: return monitor->notify();
            case Fn::RawMonitorNotifyAll: return monitor->notifyAll();
            // Cannot be reached from Thunks, which pass just the five operations above.
            default: std::abort();
        }
    });
    // A failed call is held after as well: the thread stops where the call returns, whatever it
    // answered.
    holdAfterIfAsked(fn);
    return static_cast<jvmtiError>(result);
}

// Compares addresses and never follows the id, so a null or stray id simply finds nothing. The
// pointer may be used after the lock is gone, since monitors are not removed.
RawMonitor* TestVm::findMonitor(jrawMonitorID id) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& monitor : monitors_) {
        if (reinterpret_cast<jrawMonitorID>(monitor.get()) == id) {
            return monitor.get();
        }
    }
    return nullptr;
}

// The first monitor created is taken to be the library's own, and the waiting and interrupt
// helpers below act on it. Null until a CreateRawMonitor has succeeded.
RawMonitor* TestVm::library() const {
    std::lock_guard<std::mutex> lock(mu_);
    return monitors_.empty() ? nullptr : monitors_.front().get();
}

std::size_t TestVm::monitorCount() const {
    std::lock_guard<std::mutex> lock(mu_);
    return monitors_.size();
}

// The reference outlives the lock because the name is const and its monitor stays until the VM is
// destroyed. An index out of range throws.
const std::string& TestVm::monitorName(std::size_t i) const {
    std::lock_guard<std::mutex> lock(mu_);
    return monitors_.at(i)->name();
}

jrawMonitorID TestVm::libraryMonitor() const {
    return reinterpret_cast<jrawMonitorID>(library());
}

// Without a monitor this is false at once, with no wait for one to be made, so the library must
// have created it first. The wait itself runs without mu_, so the threads it waits for can still
// call in.
bool TestVm::awaitWaiters(std::size_t n, std::chrono::milliseconds deadline) const {
    RawMonitor* monitor = library();
    return monitor != nullptr && monitor->awaitWaiting(n, deadline);
}

bool TestVm::awaitWaitsBegun(std::size_t n, std::chrono::milliseconds deadline) const {
    RawMonitor* monitor = library();
    return monitor != nullptr && monitor->awaitWaitsBegun(n, deadline);
}

std::size_t TestVm::waiters() const {
    RawMonitor* monitor = library();
    return monitor != nullptr ? monitor->waiting() : 0;
}

std::size_t TestVm::waitsBegun() const {
    RawMonitor* monitor = library();
    return monitor != nullptr ? monitor->waitsBegun() : 0;
}

// False if there is no monitor yet, else whatever the monitor answers for that thread.
bool TestVm::interruptWaiter(std::thread::id thread) {
    RawMonitor* monitor = library();
    return monitor != nullptr && monitor->interrupt(thread);
}

bool TestVm::spuriousWakeup(std::thread::id thread) {
    RawMonitor* monitor = library();
    return monitor != nullptr && monitor->spuriousWakeup(thread);
}

void TestVm::spuriousReturnNextWaits(int n) {
    RawMonitor* monitor = library();
    // Before the monitor exists the request is dropped, not kept for later.
    if (monitor != nullptr) {
        monitor->spuriousReturnNextWaits(n);
    }
}

bool TestVm::monitorOwnedBy(std::thread::id thread) const {
    RawMonitor* monitor = library();
    return monitor != nullptr && monitor->ownedBy(thread);
}

// ---- JavaVM and JNI ----

jint TestVm::onGetEnv(void** penv, jint version) {
    Call call;
    call.fn = Fn::GetEnv;
    call.ints[0] = version;
    // What scriptGetEnv set applies only here. A failure from failNext or failAlways skips this
    // part, so then *penv is not touched whatever the script says.
    return answer(std::move(call), nullptr, [&](std::size_t) {
        std::lock_guard<std::mutex> lock(mu_);
        // The environment handed out is the main one, whichever version was asked for; the version
        // is only logged. An Out value other than Write and Null leaves *penv as the caller had
        // it, which shows whether the library relies on it after an error.
        if (penv != nullptr && getEnvOut_ == Out::Write) {
            *penv = jvmti();
        } else if (penv != nullptr && getEnvOut_ == Out::Null) {
            *penv = nullptr;
        }
        return getEnvResult_;
    });
}

jint TestVm::onGetJavaVM(JavaVM** vm) {
    Call call;
    call.fn = Fn::GetJavaVM;
    // Same scheme as onGetEnv, with the scripted result logged as it is.
    return answer(std::move(call), nullptr, [&](std::size_t) {
        std::lock_guard<std::mutex> lock(mu_);
        if (vm != nullptr && getJavaVmOut_ == Out::Write) {
            *vm = javaVm();
        } else if (vm != nullptr && getJavaVmOut_ == Out::Null) {
            *vm = nullptr;
        }
        return getJavaVmResult_;
    });
}

// This and the next three hand out addresses of separate bytes in this object as handles. They are
// only compared, never read through, and each VM has its own, so a handle from another VM does not
// match. The cast away from const is needed because JNI handles are not const.
jclass TestVm::threadClass() const {
    return reinterpret_cast<jclass>(const_cast<char*>(&sentinels_[0]));
}
jobject TestVm::currentThreadObject() const {
    return reinterpret_cast<jobject>(const_cast<char*>(&sentinels_[1]));
}
jmethodID TestVm::currentThreadMethod() const {
    return reinterpret_cast<jmethodID>(const_cast<char*>(&sentinels_[2]));
}
jmethodID TestVm::interruptMethod() const {
    return reinterpret_cast<jmethodID>(const_cast<char*>(&sentinels_[3]));
}

jclass TestVm::onFindClass(const char* name) {
    Call call;
    call.fn = Fn::FindClass;
    call.strs[0] = name != nullptr ? name : "(null)";
    return answerReference<jclass>(std::move(call), [&]() -> jclass {
        // JNI names classes with slashes, so "java.lang.Thread" would not be found.
        const bool known = name != nullptr && std::strcmp(name, "java/lang/Thread") == 0;
        return known ? threadClass() : nullptr;
    });
}

jmethodID TestVm::onGetMethodID(Fn fn, jclass cls, const char* name, const char* sig) {
    Call call;
    call.fn = fn;
    call.ptrs[0] = cls;
    call.strs[0] = name != nullptr ? name : "(null)";
    call.strs[1] = sig != nullptr ? sig : "(null)";
    return answerReference<jmethodID>(std::move(call), [&]() -> jmethodID {
        // Comes first, since strcmp below must not see a null.
        if (cls != threadClass() || name == nullptr || sig == nullptr) {
            return nullptr;
        }
        // Name, signature and kind of lookup must all fit: asking for currentThread through
        // GetMethodID gives null, as JNI does for a static method.
        if (fn == Fn::GetStaticMethodID && std::strcmp(name, "currentThread") == 0 &&
            std::strcmp(sig, "()Ljava/lang/Thread;") == 0) {
            return currentThreadMethod();
        }
        if (fn == Fn::GetMethodID && std::strcmp(name, "interrupt") == 0 &&
            std::strcmp(sig, "()V") == 0) {
            return interruptMethod();
        }
        return nullptr;
    });
}

jobject TestVm::onCallStaticObjectMethod(jclass cls, jmethodID method) {
    Call call;
    call.fn = Fn::CallStaticObjectMethod;
    call.ptrs[0] = cls;
    call.ptrs[1] = method;
    return answerReference<jobject>(std::move(call), [&]() -> jobject {
        // The method must be the one from the static lookup on this class; any other pair gives
        // null, which is logged as 1.
        const bool known = cls == threadClass() && method == currentThreadMethod();
        return known ? currentThreadObject() : nullptr;
    });
}

void TestVm::onCallVoidMethod(jobject object, jmethodID method) {
    Call call;
    call.fn = Fn::CallVoidMethod;
    call.ptrs[0] = object;
    call.ptrs[1] = method;
    // Logged as 0 when it reached Thread.interrupt, else as failed (1).
    answer(std::move(call), nullptr, [&](std::size_t) {
        return object == currentThreadObject() && method == interruptMethod() ? 0 : 1;
    });
}

// Counts the calls that reached Thread.interrupt. A call on another object or method is logged as
// 1, and so is a scripted failure, so neither is counted.
std::size_t TestVm::interruptsReasserted() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t n = 0;
    for (const Call& call : log_) {
        n += call.fn == Fn::CallVoidMethod && call.result == 0 ? 1 : 0;
    }
    return n;
}

// The same count for one thread, to show that the interrupt was set again on the very thread that
// was interrupted.
std::size_t TestVm::interruptsReassertedOn(std::thread::id thread) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t n = 0;
    for (const Call& call : log_) {
        n += call.fn == Fn::CallVoidMethod && call.result == 0 && call.thread == thread ? 1 : 0;
    }
    return n;
}

}  // namespace kestrom::testvm
