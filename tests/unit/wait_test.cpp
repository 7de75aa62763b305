// waitForGCCompletion: who is woken, with which figure, and what ends a wait.
#include "kestrom_test.h"

#include <atomic>
#include <cstdarg>
#include <memory>

namespace kestrom::unit {
namespace {

// ---- One completion wakes every waiter with its figure ----

class WaitWaiters : public KestromTest, public ::testing::WithParamInterface<int> {};

TEST_P(WaitWaiters, OneCompletionWakesAllWithItsFigure) {
    const int count = GetParam();
    setUpAgent();
    vm.setHeapFigures(1000, 400);
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < count; ++i) {
        waiters.push_back(std::make_unique<Waiter>(lib, vm));
    }
    ASSERT_TRUE(vm.awaitWaiters(static_cast<std::size_t>(count)));
    completeOnNewThread();
    for (const auto& waiter : waiters) {
        EXPECT_EQ(waiter->result(), std::optional<jlong>(600));
        // Untimed: a time-out of 0 milliseconds.
        EXPECT_THAT(vm.describeCallsOn(waiter->id()),
                    ElementsAre("RawMonitorEnter()", "RawMonitorWait(0)", "RawMonitorExit()"));
    }
    EXPECT_EQ(err.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Counts, WaitWaiters, ::testing::Values(1, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "Waiters";
                         });

TEST_F(KestromTest, WaitCompletionWithoutWaiterIsLost) {
    setUpAgent();
    vm.setHeapFigures(500, 100);
    completeOnNewThread();

    vm.setHeapFigures(900, 100);
    Waiter waiter(lib, vm);
    // The earlier completion does not end this call: it waits for the next one.
    ASSERT_TRUE(vm.awaitWaiters(1));
    EXPECT_FALSE(waiter.finished());
    completeOnNewThread();
    EXPECT_EQ(waiter.result(), std::optional<jlong>(800));
}

// The figure is read before the monitor is given back: a collection that completes after the
// woken waiter's RawMonitorExit, before its call returns, must not change what it returns.
TEST_F(KestromTest, WaitReturnsTheFigureOfTheCompletionThatWokeIt) {
    setUpAgent();
    vm.setHeapFigures(1000, 400);
    Waiter waiter(lib, vm);
    ASSERT_TRUE(vm.awaitWaiters(1));
    vm.holdAfterNextOn(waiter.id(), Fn::RawMonitorExit);
    completeOnNewThread();
    ASSERT_TRUE(vm.awaitHeldCalls(1)) << vm.dump();

    vm.setHeapFigures(1000, 100);
    completeOnNewThread();
    EXPECT_FALSE(waiter.finished());
    vm.releaseHeldCalls();
    EXPECT_EQ(waiter.result(), std::optional<jlong>(600));
    EXPECT_EQ(err.text(), "");
}

TEST_F(KestromTest, WaitBeforeAnySetUpReturnsMinusOneAtOnce) {
    {
        Waiter waiter(lib, vm);
        EXPECT_EQ(waiter.result(), std::optional<jlong>(-1));
    }
    EXPECT_THAT(vm.describeCalls(), IsEmpty());
    EXPECT_EQ(err.text(), "");
}

// ---- A completion racing a waiter's entry ----

// Holds one collection inside its free-memory call, the library's monitor held, until another
// thread calls RawMonitorEnter. Relaxed atomics only: the gate must order nothing between the
// two threads, so that only the library's monitor can order its count's update and read.
struct EntryGate {
    std::atomic<bool> armed{false};
    std::atomic<bool> collectorInside{false};
    std::atomic<bool> timedOut{false};
    std::atomic<int> enters{0};
    decltype(jvmtiInterface_1_::RawMonitorEnter) realEnter = nullptr;
};
EntryGate* entryGate = nullptr;

jvmtiError JNICALL countingEnter(jvmtiEnv* env, jrawMonitorID monitor) {
    entryGate->enters.fetch_add(1, std::memory_order_relaxed);
    return entryGate->realEnter(env, monitor);
}

jvmtiError JNICALL gatedFreeMemory(jvmtiEnv* env, ...) {
    va_list args;
    va_start(args, env);
    jlong* out = va_arg(args, jlong*);
    va_end(args);
    EntryGate& gate = *entryGate;
    if (gate.armed.exchange(false, std::memory_order_relaxed)) {
        const int entersBefore = gate.enters.load(std::memory_order_relaxed);
        gate.collectorInside.store(true, std::memory_order_relaxed);
        const auto giveUp = std::chrono::steady_clock::now() + kDeadline;
        while (gate.enters.load(std::memory_order_relaxed) == entersBefore) {
            if (std::chrono::steady_clock::now() > giveUp) {
                gate.timedOut.store(true, std::memory_order_relaxed);
                break;
            }
            std::this_thread::yield();
        }
    }
    *out = 400;
    return JVMTI_ERROR_NONE;
}

// A collection completes while a waiter is entering the monitor: the waiter must take its count
// of completions under the monitor, as the handler updates it. Read before RawMonitorEnter, it
// races the collector thread's update (ThreadSanitizer reports it), and it counts a completion
// that came before the waiter held the monitor, so a spurious return of the first wait would
// end the call with that completion's figure.
TEST_F(KestromTest, WaitCountsOnlyCompletionsAfterItHoldsTheMonitor) {
    EntryGate gate;
    entryGate = &gate;
    gate.realEnter = vm.jvmtiTable().RawMonitorEnter;
    vm.jvmtiTable().RawMonitorEnter = &countingEnter;
    FunctionEntry gatedFree = vm.freeMemoryEntry();
    gatedFree.func = &gatedFreeMemory;
    vm.offerFunctions({vm.totalMemoryEntry(), gatedFree});
    vm.offerEvents({TestVm::cycleFinishEntry(kEventIndex)});
    ASSERT_EQ(lib.agentOnLoad(vm.javaVm()), 0) << vm.dump() << err.text();
    ASSERT_EQ(lib.init(vm.jniEnv()), 0);
    vm.setHeapResponse(TestVm::kTotalSlot, HeapResponse{JVMTI_ERROR_NONE, true, 1000});
    vm.spuriousReturnNextWaits(1);

    gate.armed.store(true, std::memory_order_relaxed);
    std::thread collector([this] { EXPECT_TRUE(complete()); });
    const auto giveUp = std::chrono::steady_clock::now() + kDeadline;
    while (!gate.collectorInside.load(std::memory_order_relaxed) &&
           std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::yield();
    }
    {
        Waiter waiter(lib, vm);
        collector.join();
        ASSERT_FALSE(gate.timedOut.load(std::memory_order_relaxed))
            << "no RawMonitorEnter while the collection held the monitor\n" << vm.dump();

        // The spurious return, then a wait for the next completion.
        ASSERT_TRUE(vm.awaitWaitsBegun(2))
            << "the call ended with the figure of a completion from before it held the monitor: "
            << waiter.result(std::chrono::milliseconds(0)).value_or(-2) << "\n" << vm.dump();
        ASSERT_TRUE(vm.awaitWaiters(1));
        EXPECT_FALSE(waiter.finished());
        vm.setHeapResponse(TestVm::kTotalSlot, HeapResponse{JVMTI_ERROR_NONE, true, 1500});
        completeOnNewThread();
        EXPECT_EQ(waiter.result(), std::optional<jlong>(1100));
    }
    EXPECT_EQ(err.text(), "");
    entryGate = nullptr;
}

// ---- An interrupt ends the call with the current figure, then re-asserts the interrupt ----

struct InterruptCase {
    const char* name;
    std::optional<Fn> failingJni;  // the JNI call that fails, if any
    std::vector<std::string> jniCalls;
};

const std::vector<std::string> kAllJni = {
    "FindClass(java/lang/Thread)", "GetStaticMethodID(currentThread, ()Ljava/lang/Thread;)",
    "CallStaticObjectMethod()", "GetMethodID(interrupt, ()V)", "CallVoidMethod()"};

std::vector<std::string> firstOf(std::size_t n) {
    return std::vector<std::string>(kAllJni.begin(), kAllJni.begin() + n);
}

const InterruptCase kInterrupts[] = {
    {"Reasserted", std::nullopt, kAllJni},
    {"FindClassFails", Fn::FindClass, firstOf(1)},
    {"GetStaticMethodIDFails", Fn::GetStaticMethodID, firstOf(2)},
    {"CurrentThreadFails", Fn::CallStaticObjectMethod, firstOf(3)},
    {"GetMethodIDFails", Fn::GetMethodID, firstOf(4)},
};

class WaitInterrupt : public KestromTest,
                      public ::testing::WithParamInterface<std::tuple<InterruptCase, bool>> {};

TEST_P(WaitInterrupt, EndsTheCallWithTheCurrentFigureAndNoLine) {
    const InterruptCase& c = std::get<0>(GetParam());
    const bool measuredBefore = std::get<1>(GetParam());
    setUpAgent();
    if (measuredBefore) {
        vm.setHeapFigures(1000, 400);
        completeOnNewThread();
    }
    if (c.failingJni) {
        vm.failNext(*c.failingJni, 1);
    }

    // Thread ids are reused once a thread has ended: look only at calls made from here on.
    const std::size_t mark = vm.callCount();
    Waiter waiter(lib, vm);
    ASSERT_TRUE(vm.awaitWaiters(1));
    ASSERT_TRUE(vm.interruptWaiter(waiter.id()));
    EXPECT_EQ(waiter.result(), std::optional<jlong>(measuredBefore ? 600 : -1));

    // The interrupt is re-asserted only after the monitor has been given back.
    std::vector<std::string> expected = {"RawMonitorEnter()", "RawMonitorWait(0)",
                                         "RawMonitorExit()"};
    expected.insert(expected.end(), c.jniCalls.begin(), c.jniCalls.end());
    EXPECT_THAT(vm.describeCallsOn(waiter.id(), mark), ElementsAreArray(expected)) << vm.dump();
    EXPECT_EQ(vm.interruptsReassertedOn(waiter.id()), c.failingJni ? 0u : 1u);
    EXPECT_EQ(err.text(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Interrupts, WaitInterrupt,
    ::testing::Combine(::testing::ValuesIn(kInterrupts), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<InterruptCase, bool>>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "_AfterAFigure" : "_BeforeAnyFigure");
    });

// ---- A spurious return does not end the call ----

class WaitSpurious : public KestromTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WaitSpurious, WaitsAgainUntilACompletion) {
    const bool atOnce = GetParam();
    setUpAgent();
    vm.setHeapFigures(1000, 400);
    std::size_t waits = 2;
    if (atOnce) {
        // The first three waits return at once, as if notified.
        vm.spuriousReturnNextWaits(3);
        waits = 4;
    }
    Waiter waiter(lib, vm);
    if (!atOnce) {
        ASSERT_TRUE(vm.awaitWaiters(1));
        ASSERT_TRUE(vm.spuriousWakeup(waiter.id()));
    }
    ASSERT_TRUE(vm.awaitWaitsBegun(waits)) << vm.dump();
    ASSERT_TRUE(vm.awaitWaiters(1));
    EXPECT_FALSE(waiter.finished());

    completeOnNewThread();
    EXPECT_EQ(waiter.result(), std::optional<jlong>(600));
    std::vector<std::string> expected = {"RawMonitorEnter()"};
    expected.insert(expected.end(), waits, "RawMonitorWait(0)");
    expected.push_back("RawMonitorExit()");
    EXPECT_THAT(vm.describeCallsOn(waiter.id()), ElementsAreArray(expected));
    EXPECT_EQ(err.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Spurious, WaitSpurious, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "ReturnsAtOnce" : "WokenWhileWaiting");
                         });

// ---- A failing enter or exit: its line, and the call goes on ----

TEST_F(KestromTest, WaitWithFailedEnterIsRefusedAndReturnsTheFigure) {
    setUpAgent();
    vm.setHeapFigures(1000, 400);
    completeOnNewThread();
    vm.failNext(Fn::RawMonitorEnter, JVMTI_ERROR_INVALID_MONITOR);

    const std::size_t mark = vm.callCount();
    Waiter waiter(lib, vm);
    // Without the monitor the wait is refused at once (51), which ends the call.
    EXPECT_EQ(waiter.result(), std::optional<jlong>(600));
    EXPECT_THAT(vm.describeCallsOn(waiter.id(), mark),
                ElementsAre("RawMonitorEnter()", "RawMonitorWait(0)", "RawMonitorExit()"));
    for (const Call& call : vm.callsSince(mark)) {
        if (call.thread == waiter.id() && call.fn == Fn::RawMonitorWait) {
            EXPECT_EQ(call.result, JVMTI_ERROR_NOT_MONITOR_OWNER);
        }
    }
    EXPECT_EQ(err.text(), enterLine(JVMTI_ERROR_INVALID_MONITOR) +
                              exitLine(JVMTI_ERROR_NOT_MONITOR_OWNER));
    EXPECT_EQ(vm.interruptsReasserted(), 0u);
}

TEST_F(KestromTest, WaitWithFailedExitWritesItsLineAndReturnsTheFigure) {
    setUpAgent();
    vm.setHeapFigures(1000, 400);
    Waiter waiter(lib, vm);
    ASSERT_TRUE(vm.awaitWaiters(1));
    vm.failNextOn(waiter.id(), Fn::RawMonitorExit, JVMTI_ERROR_INTERNAL);
    completeOnNewThread();
    EXPECT_EQ(waiter.result(), std::optional<jlong>(600));
    EXPECT_EQ(err.text(), exitLine(JVMTI_ERROR_INTERNAL));
}

}  // namespace
}  // namespace kestrom::unit
