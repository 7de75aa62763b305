// Unloading the library once set-up has handed the VM a callback: the JDK unloads a JNI library
// (dlclose, FreeLibrary) when its class loader is collected, but the VM keeps calling the
// callback, so the library must stay mapped and its callback keep working.
#include "kestrom_test.h"

#include <memory>

namespace kestrom::unit {
namespace {

namespace platform = testvm::platform;

struct UnloadCase {
    const char* name;
    bool agentRoad;  // set-up through Agent_OnLoad, else through the first init()
    bool event;      // the VM offers the cycle-finish extension event
};

const UnloadCase kUnloadCases[] = {
    {"Agent_StandardEvent", true, false},
    {"Agent_ExtensionEvent", true, true},
    {"Jni_StandardEvent", false, false},
    {"Jni_ExtensionEvent", false, true},
};

class UnloadAfterSetUp : public ::testing::TestWithParam<UnloadCase> {
protected:
    TestVm vm;
    testvm::StderrCapture err;
    std::unique_ptr<testvm::KestromLibrary> lib = std::make_unique<testvm::KestromLibrary>();
};

TEST_P(UnloadAfterSetUp, LeavesTheLibraryMappedAndItsCallbackWorking) {
    ASSERT_TRUE(lib->loaded()) << lib->error();
    vm.offerFunctions({vm.totalMemoryEntry(), vm.freeMemoryEntry()});
    vm.offerEvents(GetParam().event ? std::vector<EventEntry>{TestVm::cycleFinishEntry(kEventIndex)}
                                    : std::vector<EventEntry>{});
    vm.setHeapFigures(1000, 400);
    if (GetParam().agentRoad) {
        ASSERT_EQ(lib->agentOnLoad(vm.javaVm()), 0) << vm.dump() << err.text();
    } else {
        ASSERT_EQ(lib->init(vm.jniEnv()), 0) << vm.dump() << err.text();
    }
    const void* callback =
        GetParam().event ? reinterpret_cast<const void*>(vm.extensionEventCallback(kEventIndex))
                         : reinterpret_cast<const void*>(vm.gcFinishCallback());
    ASSERT_NE(callback, nullptr);

    lib.reset();

    // Only while the code is still mapped may the callback be called at all.
    ASSERT_TRUE(platform::addressInLoadedModule(callback))
        << "the library was unmapped with its callback still registered";
    const std::size_t mark = vm.callCount();
    EXPECT_TRUE(GetParam().event ? vm.completeExtensionCollection(kEventIndex)
                                 : vm.completeStandardCollection());
    EXPECT_THAT(vm.describeCalls(mark),
                ElementsAre("RawMonitorEnter()", "heap:total", "heap:free", "RawMonitorNotifyAll()",
                            "RawMonitorExit()"));
    EXPECT_EQ(err.text(), "");
}

INSTANTIATE_TEST_SUITE_P(BothRoads, UnloadAfterSetUp, ::testing::ValuesIn(kUnloadCases),
                         [](const ::testing::TestParamInfo<UnloadCase>& info) {
                             return std::string(info.param.name);
                         });

#ifdef _WIN32
// The check above can fail: before set-up has registered anything, nothing pins the DLL, and
// FreeLibrary of its only reference unloads it.
TEST(UnloadBeforeSetUp, FreeLibraryUnloadsTheDll) {
    auto lib = std::make_unique<testvm::KestromLibrary>();
    ASSERT_TRUE(lib->loaded()) << lib->error();
    const void* entry = lib->agentOnLoadAddress();
    ASSERT_TRUE(platform::addressInLoadedModule(entry));
    lib.reset();
    EXPECT_FALSE(platform::addressInLoadedModule(entry));
}
#endif

}  // namespace
}  // namespace kestrom::unit
