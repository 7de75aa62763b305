// The test VM's own promises that the library's tests rest on: raw monitors that behave as JVMTI
// raw monitors do, block accounting that notices every wrong release, and a byte-exact capture.
#include "test_vm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace kestrom::unit {
namespace {

using testvm::Fn;
using testvm::TestVm;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// EXPECT_EQ rather than ASSERT_EQ, because a fatal assertion can only return from a void function.
// If creation fails, the test is marked failed and the caller goes on with whatever handle was
// left, null by default.
jrawMonitorID createMonitor(TestVm& vm) {
    jrawMonitorID monitor = nullptr;
    EXPECT_EQ(vm.jvmti()->CreateRawMonitor("m", &monitor), JVMTI_ERROR_NONE);
    return monitor;
}

TEST(TestVmMonitor, NonOwnerIsRefusedWaitExitAndNotify) {
    TestVm vm;
    jvmtiEnv* jvmti = vm.jvmti();
    const jrawMonitorID monitor = createMonitor(vm);
    // A time-out of 0 means no time limit, so a VM that accepted this wait instead of refusing it
    // would hang the test here.
    EXPECT_EQ(jvmti->RawMonitorWait(monitor, 0), JVMTI_ERROR_NOT_MONITOR_OWNER);
    EXPECT_EQ(jvmti->RawMonitorExit(monitor), JVMTI_ERROR_NOT_MONITOR_OWNER);
    EXPECT_EQ(jvmti->RawMonitorNotifyAll(monitor), JVMTI_ERROR_NOT_MONITOR_OWNER);
    // A non-null address that CreateRawMonitor never returned, so the refusal can't come from a
    // mere null check.
    EXPECT_EQ(jvmti->RawMonitorEnter(reinterpret_cast<jrawMonitorID>(&vm)),
              JVMTI_ERROR_INVALID_MONITOR);
}

TEST(TestVmMonitor, WaitReleasesFullyAndRestoresTheRecursionCount) {
    TestVm vm;
    jvmtiEnv* jvmti = vm.jvmti();
    const jrawMonitorID monitor = createMonitor(vm);
    // Starts as an error that line of the test never expects, so a wait that stored no result
    // can't pass the final check.
    std::atomic<jvmtiError> waitResult{JVMTI_ERROR_INTERNAL};
    std::thread owner([&] {
        jvmti->RawMonitorEnter(monitor);
        // Entered twice, so the wait has to give up a recursion count of 2: releasing just one
        // level would leave the main thread's enter blocked.
        jvmti->RawMonitorEnter(monitor);
        waitResult = jvmti->RawMonitorWait(monitor, 0);
        // Owned twice again: two exits succeed, a third is refused.
        EXPECT_EQ(jvmti->RawMonitorExit(monitor), JVMTI_ERROR_NONE);
        EXPECT_EQ(jvmti->RawMonitorExit(monitor), JVMTI_ERROR_NONE);
        EXPECT_EQ(jvmti->RawMonitorExit(monitor), JVMTI_ERROR_NOT_MONITOR_OWNER);
    });
    // The notify must not come before the wait has begun: it would be lost, and the untimed wait
    // would never end.
    ASSERT_TRUE(vm.awaitWaiters(1));
    // The waiter holds nothing while it waits, so this thread can take the monitor.
    EXPECT_EQ(jvmti->RawMonitorEnter(monitor), JVMTI_ERROR_NONE);
    EXPECT_EQ(jvmti->RawMonitorNotifyAll(monitor), JVMTI_ERROR_NONE);
    // The notified thread needs the monitor back before its wait can return, so this exit has to
    // precede the join.
    EXPECT_EQ(jvmti->RawMonitorExit(monitor), JVMTI_ERROR_NONE);
    owner.join();
    EXPECT_EQ(waitResult.load(), JVMTI_ERROR_NONE);
}

TEST(TestVmMonitor, InterruptAndSpuriousWakeUpEndOneWaiterEach) {
    TestVm vm;
    jvmtiEnv* jvmti = vm.jvmti();
    const jrawMonitorID monitor = createMonitor(vm);
    std::atomic<jvmtiError> results[2] = {{JVMTI_ERROR_INTERNAL}, {JVMTI_ERROR_INTERNAL}};
    auto wait = [&](int i) {
        jvmti->RawMonitorEnter(monitor);
        results[i] = jvmti->RawMonitorWait(monitor, 0);
        jvmti->RawMonitorExit(monitor);
    };
    std::thread interrupted(wait, 0);
    std::thread spurious(wait, 1);
    // Both threads must be waiting first, since each of the next two calls picks its waiter by
    // thread id.
    ASSERT_TRUE(vm.awaitWaiters(2));
    EXPECT_TRUE(vm.interruptWaiter(interrupted.get_id()));
    EXPECT_TRUE(vm.spuriousWakeup(spurious.get_id()));
    interrupted.join();
    spurious.join();
    EXPECT_EQ(results[0].load(), JVMTI_ERROR_INTERRUPT);
    // A spurious wake-up reports the same code as a real notify, so a caller can't tell them apart
    // by the result.
    EXPECT_EQ(results[1].load(), JVMTI_ERROR_NONE);
    // After join, get_id() gives the id that stands for no thread, and no waiter is left to
    // interrupt.
    EXPECT_FALSE(vm.interruptWaiter(interrupted.get_id()));
    EXPECT_EQ(vm.waitsBegun(), 2u);
}

TEST(TestVmMonitor, ScriptedFailureDoesNotEnter) {
    TestVm vm;
    jvmtiEnv* jvmti = vm.jvmti();
    const jrawMonitorID monitor = createMonitor(vm);
    vm.failNext(Fn::RawMonitorEnter, JVMTI_ERROR_INTERNAL);
    EXPECT_EQ(jvmti->RawMonitorEnter(monitor), JVMTI_ERROR_INTERNAL);
    // Checked before the second enter, whose success would hide a failed call that had taken the
    // monitor after all.
    EXPECT_FALSE(vm.monitorOwnedBy(std::this_thread::get_id()));
    EXPECT_EQ(jvmti->RawMonitorEnter(monitor), JVMTI_ERROR_NONE);
    EXPECT_TRUE(vm.monitorOwnedBy(std::this_thread::get_id()));
    EXPECT_EQ(jvmti->RawMonitorExit(monitor), JVMTI_ERROR_NONE);
}

TEST(TestVmBlocks, EveryWrongReleaseIsAProblem) {
    TestVm vm;
    jvmtiEnv* jvmti = vm.jvmti();
    vm.offerFunctions({vm.totalMemoryEntry()});
    jint count = 0;
    jvmtiExtensionFunctionInfo* list = nullptr;
    ASSERT_EQ(jvmti->GetExtensionFunctions(&count, &list), JVMTI_ERROR_NONE);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(list[0].id, testvm::kHeapTotalMemoryId);
    EXPECT_EQ(list[0].func, vm.heapFunction(TestVm::kTotalSlot));

    // The same block twice, for the "released 2 times" entry.
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(list[0].id));
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(list[0].id));
    // JVMTI itself ignores a null here; the test VM records it.
    jvmti->Deallocate(nullptr);
    unsigned char stranger = 0;
    jvmti->Deallocate(&stranger);
    // Inner blocks go before the ones that hold their pointers, and the list goes last because
    // every argument is read through it. The short_description is left out on purpose.
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(list[0].params[0].name));
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(list[0].params));
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(list[0].errors));
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(list));

    const std::vector<std::string> problems = vm.deallocationProblems();
    EXPECT_THAT(problems, ::testing::Contains("Deallocate(null)"));
    EXPECT_THAT(problems, ::testing::Contains(::testing::HasSubstr("no block")));
    EXPECT_THAT(problems, ::testing::Contains("released 2 times: functions[0].id"));
    EXPECT_THAT(problems, ::testing::Contains("never released: functions[0].short_description"));
    // One double release, one null, one stranger and one block never released make 4, so the
    // correct releases added no entry.
    EXPECT_EQ(problems.size(), 4u);
}

TEST(TestVmCapture, KeepsEveryByteWrittenToStandardError) {
    testvm::StderrCapture capture;
    ASSERT_TRUE(capture.active()) << capture.error();
    std::fprintf(stderr, "PELQ: kestrom: error exiting monitor: %d\n", 51);
    // Bypasses stdio and writes to the descriptor, so replacing the stream alone would miss it.
    // The line before ends in a newline and stderr is never fully buffered, which keeps the two in
    // order.
    ASSERT_EQ(::write(STDERR_FILENO, "raw\n", 4), 4);
    capture.stop();
    EXPECT_EQ(capture.text(), "PELQ: kestrom: error exiting monitor: 51\nraw\n");
}

}  // namespace
}  // namespace kestrom::unit
