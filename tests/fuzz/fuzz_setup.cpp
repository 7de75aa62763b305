// Fuzz target of set-up: the fuzzer's bytes become a virtual machine (the in-process test VM)
// with extension-function and extension-event lists of any shape and a failure at any set-up
// call; set-up runs against it, and its whole course is checked against a small model of the
// rules:
//   - the result of Agent_OnLoad, the status code left in the record, and the one diagnostic
//     line (or none);
//   - the exact sequence of calls into the VM, Deallocate of each block by name included: the
//     function list's blocks entry by entry, then the event list's, each block exactly once,
//     never a block the VM did not hand out, and nothing after the failing call but releases of
//     a list already obtained;
//   - which heap-function entry points were kept (the last entry with the exact identifier wins),
//     which event entry was registered (the first exact match), and that exactly one completion
//     callback was registered on success;
//   - on success, that the registered callback runs the handler: monitor entered, the kept
//     functions called (total, then free) with the monitor held, the figure stored only when both
//     calls succeeded, all waiters notified, monitor exited, all through the environment that
//     set-up obtained; with a failing enter or exit, its one line and an unchanged course.
//
// The library's sources are compiled into this binary, so the record is reset in place between
// inputs (state_reset.cpp); a share of the inputs also runs through a freshly loaded copy of
// libKestrom.so, and the two courses must agree.
#include "fuzz_setup.h"

#include "agent_state.h"
#include "state_reset.h"
#include "test_vm.h"

#include <jni.h>
#include <jvmti.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using kestrom::testvm::EventEntry;
using kestrom::testvm::Fn;
using kestrom::testvm::FunctionEntry;
using kestrom::testvm::KestromLibrary;
using kestrom::testvm::Out;
using kestrom::testvm::StderrCapture;
using kestrom::testvm::TestVm;
namespace testvm = kestrom::testvm;

namespace {

constexpr char kMonitorName[] = "pelq_kestrom_monitor";
constexpr jint kNoSlot = -1;  // an entry whose func is null

// Reads the input front to back; past its end every read gives zero.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() {
        if (size_ == 0) {
            return 0;
        }
        --size_;
        return *data_++;
    }
    jint int32() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            value = value << 8 | byte();
        }
        return static_cast<jint>(value);
    }
    // A value below `bound` (0 when bound is 0).
    std::size_t below(std::size_t bound) { return bound == 0 ? 0 : byte() % bound; }
    jint negative() { return static_cast<jint>(static_cast<std::uint32_t>(int32()) | 0x80000000u); }
    jint nonZero() {
        const jint value = int32();
        return value != 0 ? value : JNI_ERR;
    }
    // A failing jvmtiError: any code, 1 to 127. JVMTI's codes run to 116, and a value outside the
    // enumeration's range (0 to 127) cannot be a jvmtiError at all in C++.
    jint jvmtiFailure() { return 1 + static_cast<jint>(below(127)); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

const char* const kVendorIds[] = {testvm::kHeapFreeMemoryId, testvm::kHeapTotalMemoryId,
                                  testvm::kCycleFinishEventId};

// An identifier near `wanted`: equal, a prefix, an extension, a different case, another vendor
// identifier, empty or arbitrary bytes (a NUL inside cuts the C string short).
std::string identifier(Bytes& in, const char* wanted) {
    std::string id = wanted;
    switch (in.below(9)) {
    case 0:
    case 1:
    case 2:
        return id;
    case 3:
        return id.substr(0, in.below(id.size()));
    case 4: {
        const std::size_t extra = 1 + in.below(3);
        for (std::size_t i = 0; i < extra; ++i) {
            id.push_back(static_cast<char>(in.byte()));
        }
        return id;
    }
    case 5: {
        // Flip the case of one letter (there are several in every identifier).
        std::size_t at = in.below(id.size());
        while (!((id[at] >= 'a' && id[at] <= 'z') || (id[at] >= 'A' && id[at] <= 'Z'))) {
            at = (at + 1) % id.size();
        }
        id[at] = static_cast<char>(id[at] ^ 0x20);
        return id;
    }
    case 6:
        return kVendorIds[in.below(3)];
    case 7:
        return std::string();
    default: {
        std::string text;
        const std::size_t length = in.below(48);
        for (std::size_t i = 0; i < length; ++i) {
            text.push_back(static_cast<char>(in.byte()));
        }
        return text;
    }
    }
}

// A reported count: the true one, zero, negative, or smaller than the true one.
std::optional<jint> reportedCount(Bytes& in, std::size_t actual) {
    switch (in.below(6)) {
    case 0:
        return jint{0};
    case 1:
        return in.negative();
    case 2:
        return static_cast<jint>(in.below(actual + 1));
    default:
        return std::nullopt;
    }
}

std::vector<std::string> paramNames(Bytes& in) {
    std::vector<std::string> names(in.below(4));
    for (std::size_t j = 0; j < names.size(); ++j) {
        names[j] = "p" + std::to_string(j);
    }
    return names;
}

// The set-up calls a failure can be scripted at, in call order after GetEnv.
const Fn kFailable[] = {Fn::CreateRawMonitor,          Fn::GetExtensionFunctions,
                        Fn::GetExtensionEvents,        Fn::SetExtensionEventCallback,
                        Fn::AddCapabilities,           Fn::SetEventCallbacks,
                        Fn::SetEventNotificationMode};

struct FunctionSpec {
    FunctionEntry entry;
    jint slot;  // heap double whose entry point it carries, or kNoSlot
};

struct Scenario {
    int getEnvMode = 0;  // 0 ok, 1 fails untouched, 2 ok but null, 3 fails but writes
    jint getEnvCode = 0;
    std::optional<Fn> failAt;
    jint failCode = 0;
    int deallocateFailures = 0;
    jint deallocateCode = 0;
    bool withOptions = false;
    std::vector<FunctionSpec> functions;
    std::optional<jint> functionCount;
    std::vector<EventEntry> events;
    std::optional<jint> eventCount;
    jint extraEventArgument = 0;
    // The completed collection after a successful set-up.
    jint enterFailure = 0;  // RawMonitorEnter fails with it (0: succeeds)
    jint exitFailure = 0;
    testvm::HeapResponse total;
    testvm::HeapResponse free;
};

testvm::HeapResponse heapResponse(Bytes& in) {
    testvm::HeapResponse response;
    if (in.below(5) == 0) {
        response.result = static_cast<jvmtiError>(in.jvmtiFailure());
        response.writes = in.below(2) == 0;  // a failed call need not write its out-value
    }
    const std::uint64_t high = static_cast<std::uint32_t>(in.int32());
    response.figure = static_cast<jlong>(high << 32 | static_cast<std::uint32_t>(in.int32()));
    return response;
}

Scenario decode(Bytes& in) {
    Scenario s;
    switch (in.below(8)) {
    case 5:
        s.getEnvMode = 1;
        s.getEnvCode = in.nonZero();
        break;
    case 6:
        s.getEnvMode = 2;
        break;
    case 7:
        s.getEnvMode = 3;
        s.getEnvCode = in.nonZero();
        break;
    default:
        break;
    }
    const std::size_t failure = in.below(2 * (sizeof kFailable / sizeof kFailable[0]));
    if (failure < sizeof kFailable / sizeof kFailable[0]) {
        s.failAt = kFailable[failure];
        s.failCode = in.jvmtiFailure();
    }
    if (in.below(8) == 0) {
        s.deallocateFailures = 1 + static_cast<int>(in.below(4));
        s.deallocateCode = in.jvmtiFailure();
    }
    s.withOptions = in.below(2) == 1;

    const std::size_t functionCount = in.below(9);
    for (std::size_t i = 0; i < functionCount; ++i) {
        FunctionSpec drawn;
        drawn.entry.id = identifier(in, kVendorIds[in.below(3)]);
        const std::size_t slot = in.below(TestVm::kMaxHeapSlots + 2);
        drawn.slot = slot < TestVm::kMaxHeapSlots ? static_cast<jint>(slot) : kNoSlot;
        drawn.entry.paramNames = paramNames(in);
        drawn.entry.paramCount = reportedCount(in, drawn.entry.paramNames.size());
        drawn.entry.errorCount = static_cast<jint>(in.below(4)) - 1;
        s.functions.push_back(drawn);
    }
    s.functionCount = reportedCount(in, s.functions.size());

    const std::size_t eventCount = in.below(9);
    for (std::size_t i = 0; i < eventCount; ++i) {
        EventEntry entry;
        entry.id = identifier(in, kVendorIds[2 - in.below(3)]);
        entry.index = in.below(2) == 0 ? static_cast<jint>(in.below(8)) : in.int32();
        entry.paramNames = paramNames(in);
        entry.paramCount = reportedCount(in, entry.paramNames.size());
        s.events.push_back(entry);
    }
    s.eventCount = reportedCount(in, s.events.size());
    s.extraEventArgument = in.int32();
    if (in.below(6) == 0) {
        s.enterFailure = in.jvmtiFailure();
    }
    if (in.below(6) == 0) {
        s.exitFailure = in.jvmtiFailure();
    }
    s.total = heapResponse(in);
    s.free = heapResponse(in);
    return s;
}

jint effective(const std::optional<jint>& reported, std::size_t actual) {
    return reported.value_or(static_cast<jint>(actual));
}

// The id as the library sees it: a C string, cut at the first NUL.
bool sameId(const std::string& id, const char* wanted) {
    return std::strcmp(id.c_str(), wanted) == 0;
}

// ---- The model ----

struct Expected {
    jint result = JNI_ERR;
    jint status = SETUP_PENDING;
    std::string line;
    std::vector<std::string> calls;  // fnName, or "Deallocate:<label>"
    jint freeSlot = kNoSlot;         // kept entry points (kNoSlot: null)
    jint totalSlot = kNoSlot;
    bool extensionRegistered = false;
    jint extensionIndex = 0;
    bool standardRegistered = false;  // GarbageCollectionFinish callback set
    bool standardEnabled = false;
    bool capabilityAdded = false;
    // The completed collection after a successful set-up.
    std::vector<std::string> handlerCalls;
    std::string handlerLines;
    jlong lastHeapUsed = -1;
};

// The handler's course: enter (a failure is reported and changes nothing), both kept functions
// (total, then free) with the monitor held, the store only when both calls succeeded, notify,
// exit (reported when it fails; without the monitor it fails with NOT_MONITOR_OWNER).
void modelCollection(const Scenario& s, Expected& e) {
    const bool entered = s.enterFailure == 0;
    e.handlerCalls.push_back("RawMonitorEnter");
    if (!entered) {
        e.handlerLines += "PELQ: kestrom: error entering monitor: " + std::to_string(s.enterFailure) + "\n";
    }
    if (e.totalSlot != kNoSlot && e.freeSlot != kNoSlot) {
        const std::string held = entered ? "" : ":unheld";
        e.handlerCalls.push_back("HeapFunction:" + std::to_string(e.totalSlot) + held);
        e.handlerCalls.push_back("HeapFunction:" + std::to_string(e.freeSlot) + held);
        if (s.total.result == JVMTI_ERROR_NONE && s.free.result == JVMTI_ERROR_NONE) {
            e.lastHeapUsed = static_cast<jlong>(static_cast<std::uint64_t>(s.total.figure) -
                                                static_cast<std::uint64_t>(s.free.figure));
        }
    }
    e.handlerCalls.push_back("RawMonitorNotifyAll");
    e.handlerCalls.push_back("RawMonitorExit");
    const jint exitResult = s.exitFailure != 0 ? s.exitFailure : entered ? 0 : JVMTI_ERROR_NOT_MONITOR_OWNER;
    if (exitResult != 0) {
        e.handlerLines += "PELQ: kestrom: error exiting monitor: " + std::to_string(exitResult) + "\n";
    }
}

void releaseParams(Expected& e, const std::string& at, const std::optional<jint>& paramCount,
                   std::size_t names) {
    const jint count = effective(paramCount, names);
    for (jint j = 0; j < count; ++j) {
        e.calls.push_back("Deallocate:" + at + ".params[" + std::to_string(j) + "].name");
    }
    e.calls.push_back("Deallocate:" + at + ".params");
}

Expected model(const Scenario& s) {
    Expected e;
    auto failWith = [&e](SetupStatus code, const char* name) {
        e.status = code;
        e.line = std::string("PELQ: kestrom: failed call to JVMTI ") + name + "\n";
        e.result = JNI_ERR;
        return e;
    };
    auto fails = [&s](Fn fn) { return s.failAt && *s.failAt == fn; };

    e.calls.push_back("GetEnv");
    if (s.getEnvMode != 0) {
        return failWith(SETUP_ERR_GET_ENV, "GetEnv");
    }
    e.calls.push_back("CreateRawMonitor");
    if (fails(Fn::CreateRawMonitor)) {
        return failWith(SETUP_ERR_CREATE_RAW_MONITOR, "CreateRawMonitor");
    }
    e.calls.push_back("GetExtensionFunctions");
    if (fails(Fn::GetExtensionFunctions)) {
        return failWith(SETUP_ERR_GET_EXTENSION_FUNCTIONS, "GetExtensionFunctions");
    }
    const jint functionCount = effective(s.functionCount, s.functions.size());
    for (jint i = 0; i < functionCount; ++i) {
        const FunctionSpec& f = s.functions[i];
        if (sameId(f.entry.id, testvm::kHeapFreeMemoryId)) {
            e.freeSlot = f.slot;
        } else if (sameId(f.entry.id, testvm::kHeapTotalMemoryId)) {
            e.totalSlot = f.slot;
        }
        const std::string at = "functions[" + std::to_string(i) + "]";
        e.calls.push_back("Deallocate:" + at + ".id");
        e.calls.push_back("Deallocate:" + at + ".short_description");
        releaseParams(e, at, f.entry.paramCount, f.entry.paramNames.size());
        e.calls.push_back("Deallocate:" + at + ".errors");
    }
    e.calls.push_back("Deallocate:functions");

    e.calls.push_back("GetExtensionEvents");
    if (fails(Fn::GetExtensionEvents)) {
        return failWith(SETUP_ERR_GET_EXTENSION_EVENTS, "GetExtensionEvents");
    }
    const jint eventCount = effective(s.eventCount, s.events.size());
    std::optional<jint> match;
    for (jint i = 0; i < eventCount && !match; ++i) {
        if (sameId(s.events[i].id, testvm::kCycleFinishEventId)) {
            match = i;
        }
    }
    if (match) {
        e.calls.push_back("SetExtensionEventCallback");
        e.extensionIndex = s.events[*match].index;
    }
    for (jint i = 0; i < eventCount; ++i) {
        const EventEntry& v = s.events[i];
        const std::string at = "events[" + std::to_string(i) + "]";
        e.calls.push_back("Deallocate:" + at + ".id");
        e.calls.push_back("Deallocate:" + at + ".short_description");
        releaseParams(e, at, v.paramCount, v.paramNames.size());
    }
    e.calls.push_back("Deallocate:events");
    if (match) {
        if (fails(Fn::SetExtensionEventCallback)) {
            return failWith(SETUP_ERR_SET_EXTENSION_EVENT_CALLBACK, "SetExtensionEventCallback");
        }
        e.extensionRegistered = true;
        e.status = SETUP_OK;
        e.result = JNI_OK;
        modelCollection(s, e);
        return e;
    }
    e.calls.push_back("AddCapabilities");
    if (fails(Fn::AddCapabilities)) {
        return failWith(SETUP_ERR_ADD_CAPABILITIES, "AddCapabilities");
    }
    e.capabilityAdded = true;
    e.calls.push_back("SetEventCallbacks");
    if (fails(Fn::SetEventCallbacks)) {
        return failWith(SETUP_ERR_SET_EVENT_CALLBACKS, "SetEventCallbacks");
    }
    e.standardRegistered = true;
    e.calls.push_back("SetEventNotificationMode");
    if (fails(Fn::SetEventNotificationMode)) {
        return failWith(SETUP_ERR_SET_EVENT_NOTIFICATION_MODE, "SetEventNotificationMode");
    }
    e.standardEnabled = true;
    e.status = SETUP_OK;
    e.result = JNI_OK;
    modelCollection(s, e);
    return e;
}

// ---- Running a scenario ----

// What one run showed, in a form two runs can be compared by.
struct Course {
    jint result = 0;
    std::string stderrText;
    std::vector<std::string> calls;
    std::vector<std::string> problems;  // argument checks that failed
    bool extensionRegistered = false;
    bool standardRegistered = false;
    bool standardEnabled = false;
    std::vector<unsigned char> capabilities;
    std::vector<std::string> collectionCalls;  // the handler's calls when the callback ran

    bool operator==(const Course& o) const {
        return result == o.result && stderrText == o.stderrText && calls == o.calls &&
               problems == o.problems && extensionRegistered == o.extensionRegistered &&
               standardRegistered == o.standardRegistered &&
               standardEnabled == o.standardEnabled && capabilities == o.capabilities &&
               collectionCalls == o.collectionCalls;
    }
};

std::vector<unsigned char> expectedCapabilities() {
    jvmtiCapabilities capabilities;
    std::memset(&capabilities, 0, sizeof capabilities);
    capabilities.can_generate_garbage_collection_events = 1;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&capabilities);
    return std::vector<unsigned char>(bytes, bytes + sizeof capabilities);
}

std::string describeCall(const testvm::Call& call) {
    if (call.fn == Fn::Deallocate) {
        return "Deallocate:" + (call.block.empty() ? std::string("<no block of the VM's>") : call.block);
    }
    if (call.fn == Fn::HeapFunction) {
        return "HeapFunction:" + std::to_string(call.heapSlot) + (call.monitorHeld ? "" : ":unheld");
    }
    return testvm::fnName(call.fn);
}

// Checks the arguments of set-up's calls; each problem is one line.
void checkArguments(const std::vector<testvm::Call>& calls, const Expected& expected,
                    std::vector<std::string>& problems) {
    for (const testvm::Call& call : calls) {
        if (testvm::isJvmtiFunction(call.fn) && !call.viaMainEnv) {
            problems.push_back(std::string(testvm::fnName(call.fn)) + " not made through GetEnv's environment");
        }
        switch (call.fn) {
        case Fn::GetEnv:
            if (call.ints[0] != JVMTI_VERSION_1_0) {
                problems.push_back("GetEnv asked for version " + std::to_string(call.ints[0]));
            }
            break;
        case Fn::CreateRawMonitor:
            if (call.strs[0] != kMonitorName) {
                problems.push_back("raw monitor named \"" + call.strs[0] + "\"");
            }
            break;
        case Fn::SetExtensionEventCallback:
            if (call.ints[0] != expected.extensionIndex || call.ptrs[0] == nullptr) {
                problems.push_back("SetExtensionEventCallback(index " + std::to_string(call.ints[0]) +
                                   ") where the first match has index " +
                                   std::to_string(expected.extensionIndex));
            }
            break;
        case Fn::AddCapabilities:
            if (call.bytes != expectedCapabilities()) {
                problems.push_back("AddCapabilities with another record than can_generate_garbage_collection_events alone");
            }
            break;
        case Fn::SetEventCallbacks: {
            bool onlyGcFinish = call.ints[0] == 280 && call.bytes.size() == 280;
            for (std::size_t i = 0; onlyGcFinish && i < call.bytes.size(); ++i) {
                if ((i < 256 || i >= 264) && call.bytes[i] != 0) {
                    onlyGcFinish = false;
                }
            }
            if (!onlyGcFinish) {
                problems.push_back("SetEventCallbacks with size " + std::to_string(call.ints[0]) +
                                   " or entries besides GarbageCollectionFinish");
            }
            break;
        }
        case Fn::SetEventNotificationMode:
            if (call.ints[0] != JVMTI_ENABLE || call.ints[1] != JVMTI_EVENT_GARBAGE_COLLECTION_FINISH ||
                call.ptrs[0] != nullptr) {
                problems.push_back("SetEventNotificationMode(mode " + std::to_string(call.ints[0]) +
                                   ", event " + std::to_string(call.ints[1]) + ", thread set)");
            }
            break;
        default:
            break;
        }
    }
}

template <typename OnLoad>
Course run(const Scenario& s, const Expected& expected, OnLoad&& onLoad, TestVm& vm) {
    // Heap doubles on every slot, so that each entry point tells which entry it came from.
    while (vm.addHeapFunction("slot") < TestVm::kMaxHeapSlots - 1) {
    }
    std::vector<FunctionEntry> functions;
    for (const FunctionSpec& f : s.functions) {
        FunctionEntry entry = f.entry;
        entry.func = f.slot == kNoSlot ? nullptr : vm.heapFunction(f.slot);
        functions.push_back(entry);
    }
    vm.offerFunctions(functions, s.functionCount);
    vm.offerEvents(s.events, s.eventCount);
    switch (s.getEnvMode) {
    case 1:
        vm.failNext(Fn::GetEnv, s.getEnvCode);
        break;
    case 2:
        vm.scriptGetEnv(JNI_OK, Out::Null);
        break;
    case 3:
        vm.scriptGetEnv(s.getEnvCode, Out::Write);
        break;
    default:
        break;
    }
    if (s.failAt) {
        vm.failNext(*s.failAt, s.failCode);
    }
    if (s.deallocateFailures > 0) {
        vm.failNext(Fn::Deallocate, s.deallocateCode, s.deallocateFailures);
    }

    Course course;
    char options[] = "verbose,ignored=yes";
    {
        StderrCapture capture;
        if (!capture.active()) {
            std::fprintf(stderr, "fuzz: no standard-error capture: %s\n", capture.error().c_str());
            std::abort();
        }
        course.result = onLoad(vm.javaVm(), s.withOptions ? options : nullptr);
        const std::vector<testvm::Call> calls = vm.calls();
        for (const testvm::Call& call : calls) {
            course.calls.push_back(describeCall(call));
        }
        checkArguments(calls, expected, course.problems);
        course.extensionRegistered = vm.extensionEventCallbackCount() != 0;
        course.standardRegistered = vm.gcFinishCallback() != nullptr;
        course.standardEnabled = vm.gcFinishEnabled();
        course.capabilities = vm.capabilities();

        // A completed collection through whichever callback set-up registered, handed the
        // decoy environment and, for the extension event, arguments the handler must not read.
        if (course.result == JNI_OK) {
            if (expected.totalSlot != kNoSlot && expected.freeSlot != kNoSlot) {
                vm.queueHeapResponse(expected.totalSlot, s.total);
                vm.queueHeapResponse(expected.freeSlot, s.free);
            }
            if (s.enterFailure != 0) {
                vm.failNext(Fn::RawMonitorEnter, s.enterFailure);
            }
            if (s.exitFailure != 0) {
                vm.failNext(Fn::RawMonitorExit, s.exitFailure);
            }
            const std::size_t mark = vm.callCount();
            if (expected.extensionRegistered) {
                vm.completeExtensionCollection(expected.extensionIndex, nullptr,
                                               s.extraEventArgument, nullptr);
            } else {
                vm.completeStandardCollection();
            }
            const std::vector<testvm::Call> handler = vm.callsSince(mark);
            for (const testvm::Call& call : handler) {
                course.collectionCalls.push_back(describeCall(call));
                if (!call.viaMainEnv) {
                    course.problems.push_back("handler call not made through GetEnv's environment");
                }
                if (call.fn != Fn::HeapFunction && call.ptrs[0] != vm.libraryMonitor()) {
                    course.problems.push_back("handler used another monitor than the library's");
                }
            }
        }
        course.stderrText = capture.text();
    }
    return course;
}

std::string describeScenario(const Scenario& s) {
    std::ostringstream out;
    out << "GetEnv mode " << s.getEnvMode << " code " << s.getEnvCode << "; fail at "
        << (s.failAt ? testvm::fnName(*s.failAt) : "nothing") << " code " << s.failCode
        << "; Deallocate failures " << s.deallocateFailures << "; collection: enter " << s.enterFailure
        << " exit " << s.exitFailure << " total " << s.total.result << "/" << s.total.writes << "/"
        << s.total.figure << " free " << s.free.result << "/" << s.free.writes << "/" << s.free.figure
        << "\nfunctions (count "
        << effective(s.functionCount, s.functions.size()) << "):\n";
    for (const FunctionSpec& f : s.functions) {
        out << "  \"" << f.entry.id.c_str() << "\" slot " << f.slot << " params "
            << f.entry.paramNames.size() << "/" << effective(f.entry.paramCount, f.entry.paramNames.size())
            << "\n";
    }
    out << "events (count " << effective(s.eventCount, s.events.size()) << "):\n";
    for (const EventEntry& v : s.events) {
        out << "  \"" << v.id.c_str() << "\" index " << v.index << " params " << v.paramNames.size()
            << "/" << effective(v.paramCount, v.paramNames.size()) << "\n";
    }
    return out.str();
}

std::string join(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += "  " + line + "\n";
    }
    return text;
}

[[noreturn]] void fault(const Scenario& s, const std::string& what, TestVm& vm) {
    std::fprintf(stderr, "fuzz: FAULT: %s\nscenario:\n%s\nVM log:\n%s\n", what.c_str(),
                 describeScenario(s).c_str(), vm.dump().c_str());
    std::abort();
}

void check(const Scenario& s, const Expected& e, const Course& c, TestVm& vm) {
    if (c.result != e.result) {
        fault(s, "Agent_OnLoad returned " + std::to_string(c.result) + ", expected " +
                     std::to_string(e.result), vm);
    }
    if (c.stderrText != e.line + e.handlerLines) {
        fault(s, "standard error was \"" + c.stderrText + "\", expected \"" + e.line + e.handlerLines + "\"", vm);
    }
    if (c.calls != e.calls) {
        fault(s, "calls into the VM:\n" + join(c.calls) + "expected:\n" + join(e.calls), vm);
    }
    if (!c.problems.empty()) {
        fault(s, "arguments:\n" + join(c.problems), vm);
    }
    if (c.extensionRegistered != e.extensionRegistered ||
        (e.extensionRegistered && (vm.extensionEventCallbackCount() != 1 ||
                                   vm.extensionEventCallback(e.extensionIndex) == nullptr))) {
        fault(s, "extension event callback registered: " + std::to_string(vm.extensionEventCallbackCount()), vm);
    }
    if (c.standardRegistered != e.standardRegistered || c.standardEnabled != e.standardEnabled) {
        fault(s, "GarbageCollectionFinish callback set/enabled: " + std::to_string(c.standardRegistered) +
                     "/" + std::to_string(c.standardEnabled), vm);
    }
    if (c.capabilities != (e.capabilityAdded ? expectedCapabilities()
                                             : std::vector<unsigned char>(sizeof(jvmtiCapabilities), 0))) {
        fault(s, "capabilities added differ", vm);
    }
    if (e.result == JNI_OK && c.collectionCalls != e.handlerCalls) {
        fault(s, "a completed collection ran:\n" + join(c.collectionCalls) + "expected:\n" +
                     join(e.handlerCalls), vm);
    }
    // Without a failing Deallocate, and with counts that tell the truth, the accounting balances.
    const bool honest =
        effective(s.functionCount, s.functions.size()) == static_cast<jint>(s.functions.size()) &&
        effective(s.eventCount, s.events.size()) == static_cast<jint>(s.events.size());
    bool honestParams = true;
    for (const FunctionSpec& f : s.functions) {
        honestParams = honestParams && effective(f.entry.paramCount, f.entry.paramNames.size()) ==
                                           static_cast<jint>(f.entry.paramNames.size());
    }
    for (const EventEntry& v : s.events) {
        honestParams = honestParams && effective(v.paramCount, v.paramNames.size()) ==
                                           static_cast<jint>(v.paramNames.size());
    }
    const bool listsObtained = s.getEnvMode == 0 && (!s.failAt || (*s.failAt != Fn::CreateRawMonitor &&
                                                                   *s.failAt != Fn::GetExtensionFunctions &&
                                                                   *s.failAt != Fn::GetExtensionEvents));
    if (honest && honestParams && listsObtained && s.deallocateFailures == 0) {
        const std::vector<std::string> problems = vm.deallocationProblems();
        if (!problems.empty()) {
            fault(s, "block accounting:\n" + join(problems), vm);
        }
    }
}

// The state the linked-in library holds after set-up: only this build can look at it.
void checkRecord(const Scenario& s, const Expected& e, TestVm& vm) {
    const jint status = agentState.initStatus.load();
    if (status != e.status) {
        fault(s, "initStatus " + std::to_string(status) + ", expected " + std::to_string(e.status), vm);
    }
    auto slotOf = [&vm](jvmtiExtensionFunction f) -> jint {
        for (jint slot = 0; slot < TestVm::kMaxHeapSlots; ++slot) {
            if (f != nullptr && f == vm.heapFunction(slot)) {
                return slot;
            }
        }
        return kNoSlot;
    };
    if ((agentState.getHeapFreeMemory == nullptr) != (e.freeSlot == kNoSlot) ||
        slotOf(agentState.getHeapFreeMemory) != e.freeSlot ||
        (agentState.getHeapTotalMemory == nullptr) != (e.totalSlot == kNoSlot) ||
        slotOf(agentState.getHeapTotalMemory) != e.totalSlot) {
        fault(s, "kept entry points: free slot " + std::to_string(slotOf(agentState.getHeapFreeMemory)) +
                     ", total slot " + std::to_string(slotOf(agentState.getHeapTotalMemory)) +
                     "; expected " + std::to_string(e.freeSlot) + ", " + std::to_string(e.totalSlot),
              vm);
    }
    if (agentState.lastHeapUsed != e.lastHeapUsed) {
        fault(s, "lastHeapUsed " + std::to_string(agentState.lastHeapUsed) + ", expected " +
                     std::to_string(e.lastHeapUsed), vm);
    }
}

std::uint64_t inputsRun = 0;

// The library is linked never to be unmapped, so every copy loaded stays in the process until it
// ends: a long run cross-checks this many and no more.
constexpr std::uint64_t kMaxCopies = 256;
std::uint64_t copiesLoaded = 0;

}  // namespace

int kestromFuzzSetUp(const std::uint8_t* data, std::size_t size) {
    Bytes in(data, size);
    const Scenario scenario = decode(in);
    const Expected expected = model(scenario);

    resetAgentStateForFuzzing();
    Course linked;
    {
        TestVm vm;
        linked = run(scenario, expected,
                     [](JavaVM* javaVm, char* options) { return Agent_OnLoad(javaVm, options, nullptr); },
                     vm);
        check(scenario, expected, linked, vm);
        checkRecord(scenario, expected, vm);
    }

    // Every 64th input, from the first on, again through a freshly loaded copy of the built
    // library: the reset in place must give what a new process would.
    if (inputsRun++ % 64 == 0 && copiesLoaded < kMaxCopies) {
        ++copiesLoaded;
        KestromLibrary library;
        if (!library.loaded()) {
            std::fprintf(stderr, "fuzz: cannot load a copy of the library: %s\n", library.error().c_str());
            std::abort();
        }
        TestVm vm;
        const Course copied = run(
            scenario, expected,
            [&library](JavaVM* javaVm, char* options) { return library.agentOnLoad(javaVm, options); }, vm);
        if (!(copied == linked)) {
            fault(scenario, "a fresh copy of libKestrom.so took another course than the reset record:\n" +
                                join(copied.calls) + "stderr: " + copied.stderrText, vm);
        }
    }
    return 0;
}
