// The scans of the extension lists: exact identifiers, duplicates, counts and release order.
#include "kestrom_test.h"

#include <algorithm>
#include <climits>

namespace kestrom::unit {
namespace {

// Builds a list entry with the given identifier, function and parameter names; the other fields
// keep the defaults of FunctionEntry, and tests override the counts afterwards.
FunctionEntry function(const std::string& id, jvmtiExtensionFunction func,
                       std::vector<std::string> params = {}) {
    FunctionEntry entry;
    entry.id = id;
    entry.func = func;
    entry.paramNames = std::move(params);
    return entry;
}

EventEntry event(const std::string& id, jint index, std::vector<std::string> params = {}) {
    EventEntry entry;
    entry.id = id;
    entry.index = index;
    entry.paramNames = std::move(params);
    return entry;
}

// Picks the calls of the heap functions out of the log, in order. The default mark of 0 takes in
// the whole test, set-up included.
std::vector<std::string> heapCalls(const TestVm& vm, std::size_t mark = 0) {
    std::vector<std::string> calls;
    for (const Call& call : vm.callsSince(mark)) {
        if (call.fn == Fn::HeapFunction) {
            calls.push_back(call.describe());
        }
    }
    return calls;
}

// The Deallocate calls releasing one entry: id, short_description, each parameter's name, the
// parameter array and, for a function, the errors array.
std::vector<std::string> entryReleases(const std::string& at, int names, bool errors) {
    // For example, functions[0] with two names and errors gives six lines: id, short_description,
    // params[0].name, params[1].name, params, errors.
    std::vector<std::string> out = {"Deallocate(" + at + ".id)",
                                    "Deallocate(" + at + ".short_description)"};
    // With zero names the loop adds nothing, yet the parameter array is still expected to be
    // released.
    for (int j = 0; j < names; ++j) {
        out.push_back("Deallocate(" + at + ".params[" + std::to_string(j) + "].name)");
    }
    out.push_back("Deallocate(" + at + ".params)");
    if (errors) {
        out.push_back("Deallocate(" + at + ".errors)");
    }
    return out;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// ---- Identifiers are matched whole, byte for byte ----

enum class Imitates { Total, Free, Event };

struct Mismatch {
    const char* name;
    const char* id;
    // Tells which of the three genuine entries has its identifier replaced by id; the other two
    // stay genuine.
    Imitates imitates;
};

// Each row differs from a genuine identifier in one way: letter case, a missing end, extra
// characters or, for one row, no characters at all. Comparing without case, or only up to the
// shorter length, would let some of them match.
const Mismatch kMismatches[] = {
    {"FreeLowerCase", "com.orvik.getheapfreememory", Imitates::Free},
    {"FreeUpperCase", "COM.ORVIK.GETHEAPFREEMEMORY", Imitates::Free},
    {"FreePrefix", "com.orvik.GetHeapFreeMemor", Imitates::Free},
    {"FreeLonger", "com.orvik.GetHeapFreeMemoryEx", Imitates::Free},
    {"FreeTrailingSpace", "com.orvik.GetHeapFreeMemory ", Imitates::Free},
    {"FreeEmpty", "", Imitates::Free},
    {"TotalCase", "com.orvik.getHeapTotalMemory", Imitates::Total},
    {"TotalPrefix", "com.orvik.GetHeapTotal", Imitates::Total},
    {"TotalLonger", "com.orvik.GetHeapTotalMemory2", Imitates::Total},
    {"EventCase", "com.orvik.garbagecollectioncyclefinish", Imitates::Event},
    {"EventPrefix", "com.orvik.GarbageCollectionCycleFinis", Imitates::Event},
    {"EventLonger", "com.orvik.GarbageCollectionCycleFinished", Imitates::Event},
};

class ScanMismatch : public KestromTest, public ::testing::WithParamInterface<Mismatch> {};

TEST_P(ScanMismatch, MatchesNothing) {
    const Mismatch& m = GetParam();
    // The entries are changed before they are offered, so the wrong identifier stands on an entry
    // that is otherwise genuine.
    FunctionEntry total = vm.totalMemoryEntry();
    FunctionEntry free = vm.freeMemoryEntry();
    if (m.imitates == Imitates::Total) {
        total.id = m.id;
    } else if (m.imitates == Imitates::Free) {
        free.id = m.id;
    }
    vm.offerFunctions({total, free});
    vm.offerEvents({event(m.imitates == Imitates::Event ? m.id : testvm::kCycleFinishEventId,
                          kEventIndex)});
    // If both functions were matched by mistake, the figure would be 1000 - 400 = 600 and not the
    // -1 expected below.
    vm.setHeapFigures(1000, 400);
    ASSERT_EQ(lib.agentOnLoad(vm.javaVm()), 0) << vm.dump();

    if (m.imitates == Imitates::Event) {
        // No match: the fall-back on the standard event.
        EXPECT_EQ(vm.callCount(Fn::SetExtensionEventCallback), 0u);
        EXPECT_EQ(vm.callCount(Fn::AddCapabilities), 1u);
        EXPECT_NE(vm.gcFinishCallback(), nullptr);
        // Both heap functions are genuine in these rows, so the check for -1 below does not apply.
        return;
    }
    // With one of the two functions missing nothing is measured.
    Waiter waiter(lib, vm);
    // The completion must not come before the thread is waiting, or there would be nobody for it
    // to wake.
    ASSERT_TRUE(vm.awaitWaiters(1));
    completeOnNewThread();
    // A result of -1 shows that the waiter was woken although nothing was measured; a thread still
    // blocked at the deadline would give nullopt.
    EXPECT_EQ(waiter.result(), std::optional<jlong>(-1));
    // The function that did match is not called either: one figure without the other is of no use.
    EXPECT_THAT(heapCalls(vm), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Identifiers, ScanMismatch, ::testing::ValuesIn(kMismatches),
                         [](const ::testing::TestParamInfo<Mismatch>& info) {
                             return std::string(info.param.name);
                         });

// ---- Repeated identifiers: the last function entry wins, the first event entry wins ----

TEST_F(KestromTest, RepeatedFunctionIdentifiersKeepTheLastEntry) {
    // The returned slot number ties together the function pointer offered below and the response
    // scripted for it.
    const int total2 = vm.addHeapFunction("total2");
    const int free2 = vm.addHeapFunction("free2");
    // The unrelated entry carries the function of the total slot, so a scan that went by anything
    // but the identifier could be misled by it.
    vm.offerFunctions({vm.freeMemoryEntry(), vm.totalMemoryEntry(),
                       function("com.orvik.Unrelated", vm.heapFunction(TestVm::kTotalSlot)),
                       function(testvm::kHeapTotalMemoryId, vm.heapFunction(total2)),
                       function(testvm::kHeapFreeMemoryId, vm.heapFunction(free2))});
    vm.offerEvents({TestVm::cycleFinishEntry(kEventIndex)});
    // The first pair would give 1 - 1 = 0, while the last pair gives 5000 - 1200 = 3800, so the
    // result tells which entries were kept.
    vm.setHeapFigures(1, 1);
    vm.setHeapResponse(total2, HeapResponse{JVMTI_ERROR_NONE, true, 5000});
    vm.setHeapResponse(free2, HeapResponse{JVMTI_ERROR_NONE, true, 1200});
    ASSERT_EQ(lib.agentOnLoad(vm.javaVm()), 0);

    Waiter waiter(lib, vm);
    ASSERT_TRUE(vm.awaitWaiters(1));
    completeOnNewThread();
    EXPECT_EQ(waiter.result(), std::optional<jlong>(3800));
    // The total is read before the free memory, and the functions of the earlier entries are not
    // called at all.
    EXPECT_THAT(heapCalls(vm), ElementsAre("heap:total2", "heap:free2"));
}

TEST_F(KestromTest, RepeatedEventIdentifierRegistersTheFirstEntryOnly) {
    offerExtensions(true, false);
    // Replaces the empty event list offered just above. The matches stand at positions 1 and 2
    // with indexes 5 and 9, so position and index cannot be confused.
    vm.offerEvents({event("com.orvik.Other", 2), TestVm::cycleFinishEntry(5),
                    TestVm::cycleFinishEntry(9)});
    ASSERT_EQ(lib.agentOnLoad(vm.javaVm()), 0);

    EXPECT_EQ(vm.callCount(Fn::SetExtensionEventCallback), 1u);
    EXPECT_NE(vm.extensionEventCallback(5), nullptr);
    EXPECT_EQ(vm.extensionEventCallback(9), nullptr);
    // Entries after the match are not looked at, but the whole list is released.
    EXPECT_THAT(vm.releasedBlocks(), ::testing::Contains("events[2].id"));
}

// ---- Counts of zero and below: nothing visited, the array still released ----

struct CountCase {
    const char* name;
    std::optional<jint> functionCount;  // set: an empty function list reporting this count
    std::optional<jint> eventCount;     // set: an empty event list reporting this count
};

// The negative counts check that the count is treated as signed: taken as unsigned, -1 would send
// the scan far past an empty array.
const CountCase kCounts[] = {
    {"NoFunctions", 0, std::nullopt},
    {"NegativeFunctionCount", -1, std::nullopt},
    {"MinimalFunctionCount", INT_MIN, std::nullopt},
    {"NoEvents", std::nullopt, 0},
    {"NegativeEventCount", std::nullopt, -3},
    {"NeitherList", 0, -1},
};

class ScanCount : public KestromTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(ScanCount, VisitsNoEntryAndReleasesTheArray) {
    const CountCase& c = GetParam();
    // Both lists start out complete, and a row then replaces just those for which it sets a count.
    // NoEvents thus keeps both heap functions.
    offerExtensions(true, true);
    if (c.functionCount) {
        vm.offerFunctions({}, *c.functionCount);
    }
    if (c.eventCount) {
        vm.offerEvents({}, *c.eventCount);
    }
    vm.setHeapFigures(1000, 400);
    ASSERT_EQ(lib.agentOnLoad(vm.javaVm()), 0) << vm.dump();
    EXPECT_EQ(err.text(), "");

    // Both scans run whatever the other found.
    EXPECT_EQ(vm.callCount(Fn::GetExtensionFunctions), 1u);
    EXPECT_EQ(vm.callCount(Fn::GetExtensionEvents), 1u);
    const std::vector<std::string> released = vm.releasedBlocks();
    // The array is a block of its own that the library has to release even when the count says
    // that it holds no entries; exactly one release is expected.
    EXPECT_EQ(std::count(released.begin(), released.end(), "functions"), 1);
    EXPECT_EQ(std::count(released.begin(), released.end(), "events"), 1);
    // The event path when the event is listed, whether or not the functions are.
    EXPECT_EQ(vm.extensionEventCallback(kEventIndex) != nullptr, !c.eventCount.has_value());
    // The standard event is enabled just when the extension event was not listed; the two are not
    // registered together.
    EXPECT_EQ(vm.gcFinishEnabled(), c.eventCount.has_value());

    Waiter waiter(lib, vm);
    ASSERT_TRUE(vm.awaitWaiters(1));
    completeOnNewThread();
    // Without the functions the figure stays -1. With only the events missing, the standard event
    // still measures 1000 - 400 = 600.
    EXPECT_EQ(waiter.result(), std::optional<jlong>(c.functionCount ? -1 : 600));
}

INSTANTIATE_TEST_SUITE_P(Counts, ScanCount, ::testing::ValuesIn(kCounts),
                         [](const ::testing::TestParamInfo<CountCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- Release order: each entry as soon as it is compared, then the array ----

class ScanRelease : public KestromTest, public ::testing::WithParamInterface<bool> {};

// Compares the complete call log of a set-up on the agent road, so a call that is missing, extra
// or out of place fails the test.
TEST_P(ScanRelease, ReleasesEveryBlockInTheStatedOrder) {
    const bool eventMatches = GetParam();
    FunctionEntry twoParams = function("com.orvik.A", vm.heapFunction(TestVm::kFreeSlot),
                                       {"a0", "a1"});
    // Two error codes still make one block: the errors array is released once, not per element.
    twoParams.errorCount = 2;
    FunctionEntry noParams = function("com.orvik.B", nullptr);
    // With no errors the array is still expected to be released, as functions[2] shows below.
    noParams.errorCount = 0;
    FunctionEntry negativeParams = function("com.orvik.C", nullptr);
    // A negative count must visit no parameter name, but the parameter array itself is released.
    negativeParams.paramCount = -1;
    vm.offerFunctions({twoParams, vm.totalMemoryEntry(), noParams, negativeParams});
    EventEntry negativeEventParams = event("com.orvik.D", 4);
    negativeEventParams.paramCount = -2;
    // The last entry is the genuine identifier with "2" added, so it must not match even when the
    // first one does.
    vm.offerEvents({event(eventMatches ? testvm::kCycleFinishEventId : "com.orvik.E", kEventIndex,
                          {"e0", "e1", "e2"}),
                    negativeEventParams, event(testvm::kCycleFinishEventId + std::string("2"), 48,
                                               {"f0"})});
    ASSERT_EQ(lib.agentOnLoad(vm.javaVm()), 0) << vm.dump();

    std::vector<std::string> expected = {"GetEnv(version=0x30010000)",
                                         "CreateRawMonitor(pelq_kestrom_monitor)",
                                         "GetExtensionFunctions()"};
    append(expected, entryReleases("functions[0]", 2, true));
    append(expected, entryReleases("functions[1]", 1, true));
    append(expected, entryReleases("functions[2]", 0, true));
    append(expected, entryReleases("functions[3]", 0, true));
    expected.push_back("Deallocate(functions)");
    expected.push_back("GetExtensionEvents()");
    // Registration comes before the releases of events[0], because the match is acted on while its
    // entry is still allocated.
    if (eventMatches) {
        expected.push_back("SetExtensionEventCallback(index=47, callback=set)");
    }
    append(expected, entryReleases("events[0]", 3, false));
    append(expected, entryReleases("events[1]", 0, false));
    // Released in full, with its one parameter name, even when the scan had its match at
    // events[0].
    append(expected, entryReleases("events[2]", 1, false));
    expected.push_back("Deallocate(events)");
    // The fall-back starts only after the whole event list has been scanned and released, since
    // only then is it known that nothing matched.
    if (!eventMatches) {
        expected.push_back("AddCapabilities(00000080 00000000 00000000 00000000)");
        expected.push_back("SetEventCallbacks(size=280)");
        expected.push_back("SetEventNotificationMode(mode=1, event=82, thread=null)");
    }
    EXPECT_THAT(vm.describeCalls(), ElementsAreArray(expected)) << vm.dump();
}

INSTANTIATE_TEST_SUITE_P(BothPaths, ScanRelease, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "EventMatched" : "NoEventMatched");
                         });

}  // namespace
}  // namespace kestrom::unit
