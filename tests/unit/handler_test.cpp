// The collection-completion handler, reached through either registered callback.
#include "kestrom_test.h"

#include <cstdint>
#include <limits>

namespace kestrom::unit {
namespace {

// Runs the collection-completion handler through the fake VM and checks which calls it makes, in
// what order, and which figure a waiting thread then receives. Most tests take the same path:
// script the heap answers, start a Waiter, make sure it is inside RawMonitorWait, mark the call
// log, then complete a collection and compare the waiter's result with the calls logged since the
// mark. The parameter tables vary one thing at a time: the callback used, the figures, the
// functions offered, the failing monitor call and the failing heap call.
enum class Event { Extension, Standard };

std::string eventName(const ::testing::TestParamInfo<Event>& info) {
    return info.param == Event::Extension ? "ExtensionEvent" : "StandardEvent";
}

class HandlerOnEvent : public KestromTest, public ::testing::WithParamInterface<Event> {};

TEST_P(HandlerOnEvent, MeasuresTotalThenFreeUnderTheMonitorThenNotifiesAndExits) {
    setUpAgent(true, GetParam() == Event::Extension);
    vm.setHeapFigures(1000, 400);
    Waiter waiter(lib, vm);
    // A notify wakes only threads already waiting, so the completion must not start before this
    // holds.
    ASSERT_TRUE(vm.awaitWaiters(1));

    // Taken once the waiter is blocked, so its own enter and wait stay out of the calls examined
    // below.
    const std::size_t mark = vm.callCount();
    std::thread collector([this] {
        // The VM hands the callback an environment of its choosing and the extension event
        // arguments of its own; the handler must use neither.
        if (GetParam() == Event::Extension) {
            EXPECT_TRUE(vm.completeExtensionCollection(kEventIndex, vm.decoyJvmti(), jint{7},
                                                       static_cast<void*>(nullptr), "cycle", 2.5,
                                                       jlong{-1}));
        } else {
            EXPECT_TRUE(vm.completeStandardCollection(vm.decoyJvmti()));
        }
    });
    // Read before the join, because a joined std::thread no longer reports the id that the log is
    // filtered by.
    const std::thread::id collectorId = collector.get_id();
    collector.join();

    EXPECT_EQ(waiter.result(), std::optional<jlong>(600));
    EXPECT_THAT(vm.describeCallsOn(collectorId, mark),
                ElementsAre("RawMonitorEnter()", "heap:total", "heap:free",
                            "RawMonitorNotifyAll()", "RawMonitorExit()"));
    // Not filtered by thread: calls the waiter logs after waking are checked too, and they must
    // also use the main environment and name the library's monitor.
    for (const Call& call : vm.callsSince(mark)) {
        EXPECT_TRUE(call.viaMainEnv) << call.describe() << " went through the callback's env";
        if (call.fn == Fn::HeapFunction) {
            EXPECT_TRUE(call.monitorHeld) << call.describe();
        } else {
            EXPECT_EQ(call.ptrs[0], vm.libraryMonitor()) << call.describe();
        }
    }
    EXPECT_EQ(err.text(), "");
}

INSTANTIATE_TEST_SUITE_P(BothEvents, HandlerOnEvent,
                         ::testing::Values(Event::Extension, Event::Standard), eventName);

// ---- The figure: total minus free, unclamped, replacing the previous one ----

struct Figure {
    // Becomes the last part of the test's name, so it must be unique within the table and hold
    // only letters, digits and underscores.
    const char* name;
    jlong total;
    jlong free;
    // total minus free in 64-bit wrapping arithmetic: kMax - (-1) is one past the top and comes
    // out as kMin.
    jlong expected;
};

constexpr jlong kMax = std::numeric_limits<jlong>::max();
constexpr jlong kMin = std::numeric_limits<jlong>::min();

const Figure kFigures[] = {
    {"Difference", 1000, 400, 600},
    {"FreeAboveTotal", 400, 1000, -600},
    {"Zero", 0, 0, 0},
    {"Large", jlong{1} << 62, 1, (jlong{1} << 62) - 1},
    // Two's-complement wrap, never undefined behaviour.
    {"WrapsAtTheTop", kMax, -1, kMin},
};

class HandlerFigure : public KestromTest, public ::testing::WithParamInterface<Figure> {};

TEST_P(HandlerFigure, WaiterReceivesTotalMinusFree) {
    setUpAgent();
    // An earlier figure is replaced, not accumulated.
    vm.setHeapFigures(50, 10);
    // Leaves a figure of 40 with nobody waiting. If figures were added up, the "Difference" case
    // would then give 640 instead of 600.
    completeOnNewThread();

    vm.setHeapFigures(GetParam().total, GetParam().free);
    Waiter waiter(lib, vm);
    ASSERT_TRUE(vm.awaitWaiters(1));
    completeOnNewThread();
    EXPECT_EQ(waiter.result(), std::optional<jlong>(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Figures, HandlerFigure, ::testing::ValuesIn(kFigures),
                         [](const ::testing::TestParamInfo<Figure>& info) {
                             return std::string(info.param.name);
                         });

// ---- One function or none: nothing measured, every completion still wakes all waiters ----

struct Offered {
    const char* name;
    bool total;
    bool free;
};

// The pair with both functions is left out, since only an incomplete pair makes the handler skip
// measuring.
const Offered kPartial[] = {
    {"OnlyTotal", true, false},
    {"OnlyFree", false, true},
    {"Neither", false, false},
};

class HandlerWithoutBothFunctions : public KestromTest,
                                    public ::testing::WithParamInterface<Offered> {};

TEST_P(HandlerWithoutBothFunctions, WakesEveryWaiterWithMinusOne) {
    std::vector<FunctionEntry> functions;
    if (GetParam().total) {
        functions.push_back(vm.totalMemoryEntry());
    }
    if (GetParam().free) {
        functions.push_back(vm.freeMemoryEntry());
    }
    vm.offerFunctions(functions);
    vm.offerEvents({TestVm::cycleFinishEntry(kEventIndex)});
    ASSERT_EQ(lib.agentOnLoad(vm.javaVm()), 0);
    // Figures that would show up if they were used: a measurement would give 600, so the -1
    // expected below can't come from the heap doubles.
    vm.setHeapFigures(1000, 400);

    // The second round shows that waking without a figure works repeatedly and that the first
    // completion left nothing behind that changes the result.
    for (int round = 0; round < 2; ++round) {
        Waiter first(lib, vm);
        Waiter second(lib, vm);
        // Both threads must be waiting before the single completion, as one RawMonitorNotifyAll
        // has to release the two of them.
        ASSERT_TRUE(vm.awaitWaiters(2));
        const std::size_t mark = vm.callCount();
        const std::thread::id collector = completeOnNewThread();
        EXPECT_EQ(first.result(), std::optional<jlong>(-1));
        EXPECT_EQ(second.result(), std::optional<jlong>(-1));
        EXPECT_THAT(vm.describeCallsOn(collector, mark),
                    ElementsAre("RawMonitorEnter()", "RawMonitorNotifyAll()", "RawMonitorExit()"));
    }
    // Counts over the whole log, so it also rules out a heap call while the agent was loading.
    EXPECT_EQ(vm.callCount(Fn::HeapFunction), 0u);
    EXPECT_EQ(err.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Functions, HandlerWithoutBothFunctions, ::testing::ValuesIn(kPartial),
                         [](const ::testing::TestParamInfo<Offered>& info) {
                             return std::string(info.param.name);
                         });

// ---- A failing enter or exit: its line, and every step still runs ----

struct MonitorFailure {
    const char* name;
    jint enterError;  // 0: the enter succeeds
    jint exitError;   // 0: the exit succeeds
    // The exact standard error text, enter line before exit line. A refused notify adds no line of
    // its own, as "EnterFails" shows.
    std::string lines;
};

const MonitorFailure kMonitorFailures[] = {
    // Without the monitor, the notify and the exit are refused as by a non-owner (51).
    {"EnterFails", JVMTI_ERROR_INVALID_MONITOR, 0,
     enterLine(JVMTI_ERROR_INVALID_MONITOR) + exitLine(JVMTI_ERROR_NOT_MONITOR_OWNER)},
    {"ExitFails", 0, JVMTI_ERROR_INTERNAL, exitLine(JVMTI_ERROR_INTERNAL)},
    {"BothFail", 1, 99, enterLine(1) + exitLine(99)},
};

class HandlerMonitorFailure : public KestromTest,
                              public ::testing::WithParamInterface<MonitorFailure> {};

TEST_P(HandlerMonitorFailure, WritesItsLinesAndRunsEveryStep) {
    const MonitorFailure& f = GetParam();
    setUpAgent();
    vm.setHeapFigures(1000, 400);
    if (f.enterError != 0) {
        // A scripted failure returns the error without entering the monitor, so the rest of the
        // handler runs as a non-owner.
        vm.failNext(Fn::RawMonitorEnter, f.enterError);
    }
    if (f.exitError != 0) {
        vm.failNext(Fn::RawMonitorExit, f.exitError);
    }

    const std::size_t mark = vm.callCount();
    ASSERT_TRUE(complete());
    // Copied before the clean-up below, whose own RawMonitorExit would otherwise appear as an
    // extra step.
    const std::vector<Call> calls = vm.callsSince(mark);
    EXPECT_EQ(err.text(), f.lines);
    std::vector<std::string> steps;
    for (const Call& call : calls) {
        steps.push_back(call.describe());
        if (call.fn == Fn::HeapFunction) {
            // After a failed enter the heap functions are still called, just without the monitor
            // held.
            EXPECT_EQ(call.monitorHeld, f.enterError == 0);
        }
    }
    EXPECT_THAT(steps, ElementsAre("RawMonitorEnter()", "heap:total", "heap:free",
                                   "RawMonitorNotifyAll()", "RawMonitorExit()"));

    // A failed exit leaves the monitor with this thread: give it back as the VM would have.
    if (vm.monitorOwnedBy(std::this_thread::get_id())) {
        // The scripted exit failure was used up by the handler's exit, so this one succeeds. Only
        // "ExitFails" gets here: in the other two cases the monitor was never entered.
        ASSERT_EQ(vm.jvmti()->RawMonitorExit(vm.libraryMonitor()), JVMTI_ERROR_NONE);
    }
    // The figure was stored in any case.
    EXPECT_EQ(figureNow(), std::optional<jlong>(600));
    // Compared again to show that reading the figure back wrote no further line.
    EXPECT_EQ(err.text(), f.lines);
}

INSTANTIATE_TEST_SUITE_P(EnterAndExit, HandlerMonitorFailure, ::testing::ValuesIn(kMonitorFailures),
                         [](const ::testing::TestParamInfo<MonitorFailure>& info) {
                             return std::string(info.param.name);
                         });

// ---- A failing extension call: no figure from an unwritten value, the previous one stays ----

struct CallFailure {
    const char* name;
    HeapResponse total;
    HeapResponse free;
};

constexpr HeapResponse ok(jlong figure) { return HeapResponse{JVMTI_ERROR_NONE, true, figure}; }
// The out-value is left untouched, so the 0 here is never delivered; a handler that ignored the
// error would subtract whatever its variable held.
constexpr HeapResponse failsUnwritten() { return HeapResponse{JVMTI_ERROR_INTERNAL, false, 0}; }

// The two "AfterWriting" rows write plausible values along with an error. Used regardless, they
// would give 999 - 400 = 599 and 1000 - 1 = 999, neither of which matches the expected 600 or -1.
const CallFailure kCallFailures[] = {
    {"TotalFails", failsUnwritten(), ok(400)},
    {"FreeFails", ok(1000), failsUnwritten()},
    {"BothFail", failsUnwritten(), failsUnwritten()},
    {"TotalFailsAfterWriting", HeapResponse{JVMTI_ERROR_INTERNAL, true, 999}, ok(400)},
    {"FreeFailsAfterWriting", ok(1000), HeapResponse{JVMTI_ERROR_ILLEGAL_ARGUMENT, true, 1}},
};

class HandlerCallFailure : public KestromTest,
                           public ::testing::WithParamInterface<std::tuple<CallFailure, bool>> {};

// Each failure runs twice, with and without an earlier successful measurement, because the figure
// to be kept is 600 in one case and the initial -1 in the other.
TEST_P(HandlerCallFailure, KeepsThePreviousFigure) {
    const CallFailure& f = std::get<0>(GetParam());
    const bool measuredBefore = std::get<1>(GetParam());
    setUpAgent();
    if (measuredBefore) {
        vm.setHeapFigures(1000, 400);
        completeOnNewThread();
    }
    // Queued only after the earlier completion, which would otherwise consume these answers, since
    // a queued answer is taken before the slot's standing one.
    vm.queueHeapResponse(TestVm::kTotalSlot, f.total);
    vm.queueHeapResponse(TestVm::kFreeSlot, f.free);

    Waiter waiter(lib, vm);
    ASSERT_TRUE(vm.awaitWaiters(1));
    const std::size_t mark = vm.callCount();
    const std::thread::id collector = completeOnNewThread();
    EXPECT_EQ(waiter.result(), std::optional<jlong>(measuredBefore ? 600 : -1));
    // A failing total doesn't cut the sequence short: free is still called, and the waiters are
    // still notified.
    EXPECT_THAT(vm.describeCallsOn(collector, mark),
                ElementsAre("RawMonitorEnter()", "heap:total", "heap:free",
                            "RawMonitorNotifyAll()", "RawMonitorExit()"));
    // Unlike a failed monitor call, a failed heap call is silent.
    EXPECT_EQ(err.text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    ExtensionCalls, HandlerCallFailure,
    ::testing::Combine(::testing::ValuesIn(kCallFailures), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<CallFailure, bool>>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "_AfterAFigure" : "_BeforeAnyFigure");
    });

}  // namespace
}  // namespace kestrom::unit
