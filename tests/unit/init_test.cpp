// init on both roads: after Agent_OnLoad, and as the JNI library's first call.
#include "kestrom_test.h"

namespace kestrom::unit {
namespace {

// Agent_OnLoad has already done the set-up and stored its code, so each later init returns 0
// without making a single VM call, not even GetJavaVM.
TEST_F(KestromTest, InitAfterAgentOnLoadOnlyReportsTheCode) {
    offerExtensions(true, true);
    ASSERT_EQ(lib.agentOnLoad(vm.javaVm()), 0);
    // Taken after Agent_OnLoad so that the calls of set-up itself stay out of the check below.
    const std::size_t mark = vm.callCount();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lib.init(vm.jniEnv()), 0);
    }
    EXPECT_THAT(vm.describeCalls(mark), IsEmpty());
    EXPECT_EQ(err.text(), "");
}

TEST_F(KestromTest, FirstInitOnTheJniRoadRunsSetUpOnceThroughGetJavaVM) {
    offerExtensions(true, true);
    EXPECT_EQ(lib.init(vm.jniEnv()), 0);
    const std::vector<std::string> first = vm.describeCalls();
    // Stops the test here if fewer than two calls were made, since the next lines index the first
    // two.
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(first[0], "GetJavaVM()");
    EXPECT_EQ(first[1], "GetEnv(version=0x30010000)");
    EXPECT_NE(vm.extensionEventCallback(kEventIndex), nullptr);

    const std::size_t mark = vm.callCount();
    EXPECT_EQ(lib.init(vm.jniEnv()), 0);
    EXPECT_EQ(lib.init(vm.jniEnv()), 0);
    EXPECT_THAT(vm.describeCalls(mark), IsEmpty());
    // Counted over the whole test, so the one GetEnv belongs to the first init.
    EXPECT_EQ(vm.callCount(Fn::GetEnv), 1u);
    EXPECT_EQ(err.text(), "");
}

// ---- A failing GetJavaVM: code 2, no set-up, and it stays so ----

struct JavaVmFailure {
    const char* name;
    jint result;
    Out out;
};

// Code and pointer vary separately. GivesNull returns JNI_OK with a null VM, which only a check of
// the pointer catches; FailsButWritesVm returns an error with the pointer written, which only a
// check of the code catches.
const JavaVmFailure kJavaVmFailures[] = {
    {"Fails", JNI_ERR, Out::Untouched},
    {"GivesNull", JNI_OK, Out::Null},
    {"FailsButWritesVm", JNI_EDETACHED, Out::Write},
};

class InitGetJavaVmFailure : public KestromTest,
                             public ::testing::WithParamInterface<JavaVmFailure> {};

TEST_P(InitGetJavaVmFailure, ReturnsTwoWithoutSetUpForGood) {
    offerExtensions(true, true);
    vm.scriptGetJavaVM(GetParam().result, GetParam().out);
    EXPECT_EQ(lib.init(vm.jniEnv()), 2);
    EXPECT_THAT(vm.describeCalls(), ElementsAre("GetJavaVM()"));

    // Once stored the code is final, even when GetJavaVM would now succeed.
    vm.scriptGetJavaVM(JNI_OK, Out::Write);
    EXPECT_EQ(lib.init(vm.jniEnv()), 2);
    {
        // The inner scope joins the waiting thread before the call list is read. The wait must
        // return -1 at once, as no set-up exists to wake it.
        Waiter waiter(lib, vm);
        EXPECT_EQ(waiter.result(), std::optional<jlong>(-1));
    }
    EXPECT_THAT(vm.describeCalls(), ElementsAre("GetJavaVM()"));
    EXPECT_EQ(err.text(), "");
}

INSTANTIATE_TEST_SUITE_P(GetJavaVM, InitGetJavaVmFailure, ::testing::ValuesIn(kJavaVmFailures),
                         [](const ::testing::TestParamInfo<JavaVmFailure>& info) {
                             return std::string(info.param.name);
                         });

// ---- Many first calls at once: one set-up, one code for all ----

struct ConcurrentCase {
    const char* name;
    jint monitorError;  // 0: set-up succeeds
    jint code;
    std::string lines;
};

const ConcurrentCase kConcurrent[] = {
    {"SetUpSucceeds", 0, 0, ""},
    {"SetUpFails", JVMTI_ERROR_OUT_OF_MEMORY, 3, failedCallLine("CreateRawMonitor")},
};

class InitConcurrent : public KestromTest, public ::testing::WithParamInterface<ConcurrentCase> {};

TEST_P(InitConcurrent, SetUpRunsOnceAndEveryCallerGetsItsCode) {
    constexpr int kThreads = 8;
    offerExtensions(true, true);
    if (GetParam().monitorError != 0) {
        // Scripted before any thread starts, so that the one set-up is sure to meet it.
        vm.failNext(Fn::CreateRawMonitor, GetParam().monitorError);
    }
    // Hold the first set-up inside GetEnv until the other callers have started, so that their
    // calls overlap it.
    vm.holdCalls(Fn::GetEnv);

    std::mutex m;
    std::condition_variable started;
    int startedCount = 0;
    // -100 is neither expected code, so a slot left unwritten shows up. The vector has its full
    // size from the start, and each thread writes only its own element.
    std::vector<jint> results(kThreads, -100);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { results[0] = lib.init(vm.jniEnv()); });
    // Kept and checked after the joins: an assertion returning here would destroy joinable threads
    // and terminate the process.
    const bool firstHeld = vm.awaitHeldCalls(1);
    for (int i = 1; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            {
                std::lock_guard<std::mutex> lock(m);
                // Counted before init is called, because init may block while the first set-up is
                // held. The main thread waits for 7 of these.
                ++startedCount;
                started.notify_all();
            }
            results[i] = lib.init(vm.jniEnv());
        });
    }
    {
        std::unique_lock<std::mutex> lock(m);
        started.wait_for(lock, kDeadline, [&] { return startedCount == kThreads - 1; });
    }
    // Must come before the joins, or the first thread would stay held in GetEnv.
    vm.releaseHeldCalls();
    for (std::thread& thread : threads) {
        thread.join();
    }

    EXPECT_TRUE(firstHeld);
    EXPECT_THAT(results, ::testing::Each(GetParam().code));
    EXPECT_EQ(vm.callCount(Fn::GetJavaVM), 1u);
    EXPECT_EQ(vm.callCount(Fn::GetEnv), 1u);
    // In the failing case too: the other seven callers take code 3 and do not try again.
    EXPECT_EQ(vm.callCount(Fn::CreateRawMonitor), 1u);
    EXPECT_EQ(err.text(), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(FirstCalls, InitConcurrent, ::testing::ValuesIn(kConcurrent),
                         [](const ::testing::TestParamInfo<ConcurrentCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kestrom::unit
