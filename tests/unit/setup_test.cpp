// Set-up: each failing step, and the registration a successful one makes, on both roads.
#include "kestrom_test.h"

#include <cstring>
#include <tuple>

namespace kestrom::unit {
namespace {

// The two agent roads run set-up in Agent_OnLoad; on the JNI road init is the first call into the
// library and runs it.
enum class Road { Agent, AgentWithOptions, Jni };

// The names end up in the generated test names, so they hold only letters. The last return serves
// a value outside the enum.
const char* roadName(Road road) {
    switch (road) {
        case Road::Agent: return "Agent";
        case Road::AgentWithOptions: return "AgentWithOptions";
        case Road::Jni: return "Jni";
    }
    return "?";
}

// Runs set-up on the given road and returns what init then reports.
jint runSetUp(Road road, TestVm& vm, const testvm::KestromLibrary& lib, jint expectedOnLoad) {
    // A writable array, as Agent_OnLoad takes its options as a plain char pointer.
    static char options[] = "verbose,interval=5,gc=off";
    if (road == Road::Agent) {
        EXPECT_EQ(lib.agentOnLoad(vm.javaVm(), nullptr, nullptr), expectedOnLoad);
    } else if (road == Road::AgentWithOptions) {
        // Options and the reserved pointer are never read; neither is valid to dereference.
        EXPECT_EQ(lib.agentOnLoad(vm.javaVm(), options, reinterpret_cast<void*>(0x10)),
                  expectedOnLoad);
    }
    // On the agent roads this reads back the stored code; on the JNI road it performs the set-up
    // itself, and expectedOnLoad goes unused.
    return lib.init(vm.jniEnv());
}

// A capabilities record with only can_generate_garbage_collection_events: bit 31 of the first
// 32-bit word in the standard layout.
std::vector<unsigned char> gcEventsCapability() {
    // The record has 128 bits, hence 16 bytes. In a little-endian word bit 31 falls in byte 31 / 8
    // = 3 as its top bit, 0x80.
    std::vector<unsigned char> bytes(16, 0);
    bytes[3] = 0x80;
    return bytes;
}

// Keeps only the calls made through JNI, which set-up needs just to find the VM when Agent_OnLoad
// has not supplied it.
std::vector<std::string> jniCallNames(const std::vector<Call>& calls) {
    std::vector<std::string> names;
    for (const Call& call : calls) {
        if (testvm::isJniFunction(call.fn)) {
            names.push_back(testvm::fnName(call.fn));
        }
    }
    return names;
}

// ---- Each failing step ----

struct FailureCase {
    const char* name;
    Fn failing;
    jint error;      // what the failing call returns: any non-zero value is a failure
    Out getEnvOut;   // GetEnv only: what it leaves in the environment pointer
    // Chooses the path: the steps from AddCapabilities on are reached only when the extension
    // event is not offered.
    bool eventOffered;
    jint code;
    // The name expected in the one line on standard error.
    const char* function;
    // The calls other than JNI and Deallocate, in order, the failing one last.
    std::vector<std::string> steps;
    // What stays behind in the VM.
    bool capabilityHeld;
    // True only once SetEventCallbacks has succeeded, even if the event was not enabled
    // afterwards.
    bool gcFinishSet;
    // 0 up to and including a failing CreateRawMonitor, then 1, as a later failure does not
    // destroy the monitor.
    std::size_t monitors;
};

// Must stay above kFailureCases: both are built at run time, in the order of their definitions,
// and the table copies this list.
const std::vector<std::string> kToEvents = {"GetEnv", "CreateRawMonitor", "GetExtensionFunctions",
                                            "GetExtensionEvents"};

// Takes its first list by value, so kToEvents itself is not changed when a row extends it.
std::vector<std::string> plus(std::vector<std::string> steps, std::vector<std::string> more) {
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
}

// Rows follow the order of set-up, and the codes rise from 2 to 9 with the step. The three GetEnv
// rows share code 2. The last three rows show what piles up: nothing held, then the capability,
// then the capability and the callback.
const FailureCase kFailureCases[] = {
    {"GetEnvFails", Fn::GetEnv, JNI_EVERSION, Out::Untouched, true, 2, "GetEnv", {"GetEnv"},
     false, false, 0},
    {"GetEnvGivesNull", Fn::GetEnv, JNI_OK, Out::Null, true, 2, "GetEnv", {"GetEnv"}, false,
     false, 0},
    {"GetEnvFailsButWritesEnv", Fn::GetEnv, 1, Out::Write, true, 2, "GetEnv", {"GetEnv"}, false,
     false, 0},
    {"CreateRawMonitor", Fn::CreateRawMonitor, JVMTI_ERROR_OUT_OF_MEMORY, Out::Write, true, 3,
     "CreateRawMonitor", {"GetEnv", "CreateRawMonitor"}, false, false, 0},
    {"GetExtensionFunctions", Fn::GetExtensionFunctions, JVMTI_ERROR_INTERNAL, Out::Write, true,
     4, "GetExtensionFunctions", {"GetEnv", "CreateRawMonitor", "GetExtensionFunctions"}, false,
     false, 1},
    {"GetExtensionEvents", Fn::GetExtensionEvents, 127, Out::Write, true, 5, "GetExtensionEvents",
     kToEvents, false, false, 1},
    {"SetExtensionEventCallback", Fn::SetExtensionEventCallback, JVMTI_ERROR_ILLEGAL_ARGUMENT,
     Out::Write, true, 6, "SetExtensionEventCallback",
     plus(kToEvents, {"SetExtensionEventCallback"}), false, false, 1},
    {"AddCapabilities", Fn::AddCapabilities, JVMTI_ERROR_NOT_AVAILABLE, Out::Write, false, 7,
     "AddCapabilities", plus(kToEvents, {"AddCapabilities"}), false, false, 1},
    {"SetEventCallbacks", Fn::SetEventCallbacks, 1, Out::Write, false, 8, "SetEventCallbacks",
     plus(kToEvents, {"AddCapabilities", "SetEventCallbacks"}), true, false, 1},
    {"SetEventNotificationMode", Fn::SetEventNotificationMode, JVMTI_ERROR_WRONG_PHASE,
     Out::Write, false, 9, "SetEventNotificationMode",
     plus(kToEvents, {"AddCapabilities", "SetEventCallbacks", "SetEventNotificationMode"}), true,
     true, 1},
};

class SetUpFailure : public KestromTest,
                     public ::testing::WithParamInterface<std::tuple<FailureCase, Road>> {};

// Runs one failing step on one road and checks the code, the error line, the calls made and the
// state left in the VM, then that later calls only repeat the stored code.
TEST_P(SetUpFailure, WritesOneLineStoresItsCodeAndOnlyReleasesAfterwards) {
    const FailureCase& c = std::get<0>(GetParam());
    const Road road = std::get<1>(GetParam());
    offerExtensions(true, c.eventOffered);
    // GetEnv is scripted apart because its failure may lie in the pointer alone: GetEnvGivesNull
    // returns JNI_OK.
    if (c.failing == Fn::GetEnv) {
        vm.scriptGetEnv(c.error, c.getEnvOut);
    } else {
        vm.failNext(c.failing, c.error);
    }

    // Agent_OnLoad answers JNI_ERR whichever step failed; only init tells the steps apart.
    EXPECT_EQ(runSetUp(road, vm, lib, JNI_ERR), c.code);
    EXPECT_EQ(err.text(), failedCallLine(c.function));

    const std::vector<Call> calls = vm.calls();
    std::vector<std::string> steps;
    std::size_t failingAt = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // Releases are left out here because they fall between the steps; the loop further down
        // deals with those that follow the failure.
        if (!testvm::isJniFunction(calls[i].fn) && calls[i].fn != Fn::Deallocate) {
            steps.push_back(testvm::fnName(calls[i].fn));
            // Ends as the position of the last step, which the check below shows to be the failing
            // one.
            failingAt = i;
        }
    }
    EXPECT_THAT(steps, ElementsAreArray(c.steps)) << vm.dump();
    // A failing SetExtensionEventCallback, for instance, still leaves the event list to be
    // released.
    for (std::size_t i = failingAt + 1; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].fn, Fn::Deallocate) << "after the failing call: " << calls[i].describe();
    }
    if (road == Road::Jni) {
        EXPECT_THAT(jniCallNames(calls), ElementsAre("GetJavaVM"));
        EXPECT_EQ(calls.front().fn, Fn::GetJavaVM);
    } else {
        EXPECT_THAT(jniCallNames(calls), IsEmpty());
    }

    // What stays behind: nothing is undone, and nothing beyond the failing step was registered.
    EXPECT_EQ(vm.capabilities(),
              c.capabilityHeld ? gcEventsCapability() : std::vector<unsigned char>(16, 0));
    EXPECT_EQ(vm.gcFinishCallback() != nullptr, c.gcFinishSet);
    // Holds for the last row as well: the call that would have enabled the event is the one that
    // failed.
    EXPECT_FALSE(vm.gcFinishEnabled());
    EXPECT_EQ(vm.extensionEventCallbackCount(), 0u);
    EXPECT_EQ(vm.monitorCount(), c.monitors);

    // The code persists, and without a successful set-up nothing calls into the VM again.
    const std::size_t mark = vm.callCount();
    EXPECT_EQ(lib.init(vm.jniEnv()), c.code);
    {
        // The wait returns -1 instead of blocking, and the scope joins its thread before the log
        // is read.
        Waiter waiter(lib, vm);
        EXPECT_EQ(waiter.result(), std::optional<jlong>(-1));
    }
    EXPECT_THAT(vm.describeCalls(mark), IsEmpty());
    // Still a single line: handing out the stored code does not report the failure again.
    EXPECT_EQ(err.text(), failedCallLine(c.function));
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, SetUpFailure,
    ::testing::Combine(::testing::ValuesIn(kFailureCases),
                       ::testing::Values(Road::Agent, Road::Jni)),
    [](const ::testing::TestParamInfo<std::tuple<FailureCase, Road>>& info) {
        // Gives names such as GetEnvFails_Jni, which stay unique across rows and roads.
        return std::string(std::get<0>(info.param).name) + "_" +
               roadName(std::get<1>(info.param));
    });

// ---- A successful set-up ----

class SetUpSuccess : public KestromTest,
                     public ::testing::WithParamInterface<std::tuple<bool, Road>> {};

TEST_P(SetUpSuccess, RegistersWithTheStatedArgumentsAndWritesNothing) {
    const bool eventOffered = std::get<0>(GetParam());
    const Road road = std::get<1>(GetParam());
    vm.offerFunctions({vm.totalMemoryEntry(), vm.freeMemoryEntry()});
    if (eventOffered) {
        // The index comes from the matching entry, not from its position in the list.
        EventEntry other;
        other.id = "com.orvik.SomethingElse";
        // The matching entry is at position 1 with index 47, so registering with 1 or 3 would show
        // in the expected call.
        other.index = 3;
        vm.offerEvents({other, TestVm::cycleFinishEntry(kEventIndex)});
    } else {
        vm.offerEvents({});
    }

    EXPECT_EQ(runSetUp(road, vm, lib, JNI_OK), 0);
    EXPECT_EQ(err.text(), "");

    // These four steps are common to both paths; they part only once the event list has been
    // scanned.
    std::vector<std::string> expected = {
        "GetEnv(version=0x30010000)",
        "CreateRawMonitor(pelq_kestrom_monitor)",
        "GetExtensionFunctions()",
        "GetExtensionEvents()",
    };
    if (eventOffered) {
        expected.push_back("SetExtensionEventCallback(index=47, callback=set)");
    } else {
        expected.push_back("AddCapabilities(00000080 00000000 00000000 00000000)");
        expected.push_back("SetEventCallbacks(size=280)");
        expected.push_back("SetEventNotificationMode(mode=1, event=82, thread=null)");
    }
    std::vector<std::string> made;
    const std::vector<Call> calls = vm.calls();
    for (const Call& call : calls) {
        if (!testvm::isJniFunction(call.fn) && call.fn != Fn::Deallocate) {
            made.push_back(call.describe());
        }
    }
    EXPECT_THAT(made, ElementsAreArray(expected)) << vm.dump();
    // The agent roads receive the VM as an argument and so make no JNI call at all.
    EXPECT_THAT(jniCallNames(calls), road == Road::Jni ? std::vector<std::string>{"GetJavaVM"}
                                                       : std::vector<std::string>{});
    EXPECT_EQ(vm.monitorCount(), 1u);
    EXPECT_EQ(vm.monitorName(0), "pelq_kestrom_monitor");

    if (eventOffered) {
        // Setting the extension event's callback is the whole registration.
        EXPECT_NE(vm.extensionEventCallback(kEventIndex), nullptr);
        EXPECT_EQ(vm.extensionEventCallbackCount(), 1u);
        EXPECT_EQ(vm.capabilities(), std::vector<unsigned char>(16, 0));
        EXPECT_EQ(vm.gcFinishCallback(), nullptr);
        EXPECT_FALSE(vm.gcFinishEnabled());
        // The remaining checks concern the standard event, which this path does not touch.
        return;
    }

    // The capabilities record: only can_generate_garbage_collection_events.
    jvmtiCapabilities onlyGcEvents;
    // The records are compared byte by byte, so the reserved bits must be zero too.
    std::memset(&onlyGcEvents, 0, sizeof onlyGcEvents);
    onlyGcEvents.can_generate_garbage_collection_events = 1;
    std::vector<unsigned char> expectedCapabilities(sizeof onlyGcEvents);
    std::memcpy(expectedCapabilities.data(), &onlyGcEvents, sizeof onlyGcEvents);
    for (const Call& call : calls) {
        if (call.fn == Fn::AddCapabilities) {
            EXPECT_EQ(call.bytes, expectedCapabilities);
            // Compared with both the record built from the header's bit field and the one written
            // by hand, which also confirms that the two layouts agree.
            EXPECT_EQ(call.bytes, gcEventsCapability());
        }
        if (call.fn == Fn::SetEventCallbacks) {
            // The JVMTI 1.0 record: 280 bytes, zero but for GarbageCollectionFinish at 256.
            ASSERT_EQ(call.bytes.size(), 280u);
            // The test cannot know the address of the library's callback beforehand, so it takes
            // the one the VM now holds.
            const jvmtiEventGarbageCollectionFinish registered = vm.gcFinishCallback();
            ASSERT_NE(registered, nullptr);
            std::vector<unsigned char> record(280, 0);
            // With 8-byte pointers offset 256 is slot 32 of 35, so a callback stored one slot off
            // would fail the comparison.
            std::memcpy(record.data() + 256, &registered, sizeof registered);
            EXPECT_EQ(call.bytes, record);
        }
    }
    EXPECT_EQ(vm.capabilities(), gcEventsCapability());
    EXPECT_TRUE(vm.gcFinishEnabled());
    // The fall-back replaces the extension event, so one collection is not reported through two
    // callbacks.
    EXPECT_EQ(vm.extensionEventCallbackCount(), 0u);
}

// Two paths on three roads give six tests, with names such as StandardEvent_AgentWithOptions.
INSTANTIATE_TEST_SUITE_P(
    BothPaths, SetUpSuccess,
    ::testing::Combine(::testing::Bool(),
                       ::testing::Values(Road::Agent, Road::AgentWithOptions, Road::Jni)),
    [](const ::testing::TestParamInfo<std::tuple<bool, Road>>& info) {
        return std::string(std::get<0>(info.param) ? "ExtensionEvent" : "StandardEvent") + "_" +
               roadName(std::get<1>(info.param));
    });

}  // namespace
}  // namespace kestrom::unit
