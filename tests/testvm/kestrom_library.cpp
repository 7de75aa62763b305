#include "platform.h"
#include "test_vm.h"

#include <cstdio>
#include <cstdlib>

namespace kestrom::testvm {

namespace {

// Stands in for the class reference JNI passes; the library must never use it.
char dummyClass;

jclass dummyClassRef() { return reinterpret_cast<jclass>(&dummyClass); }

}  // namespace

const char* builtLibraryPath() { return KESTROM_LIBRARY_PATH; }

KestromLibrary::KestromLibrary(const std::string& builtPath) {
    // The copy lives in the build tree rather than in a temporary folder that might be mounted
    // without exec permission.
    path_ = platform::copyToUniqueFile(builtPath, KESTROM_TESTVM_COPY_DIR, error_);
    if (path_.empty()) {
        return;
    }
    handle_ = platform::openLibrary(path_, error_);
    if (handle_ == nullptr) {
        return;
    }
    agentOnLoad_ = reinterpret_cast<AgentOnLoadFn>(platform::findSymbol(handle_, "Agent_OnLoad"));
    init_ = reinterpret_cast<InitFn>(platform::findSymbol(
        handle_, "Java_com_orvik_nusk_pelq_kestrom_JvmtiGlobalGCDetector_init"));
    wait_ = reinterpret_cast<WaitFn>(platform::findSymbol(
        handle_, "Java_com_orvik_nusk_pelq_kestrom_JvmtiGlobalGCDetector_waitForGCCompletion"));
    if (agentOnLoad_ == nullptr || init_ == nullptr || wait_ == nullptr) {
        error_ = "an export is missing from " + builtPath;
    } else if (!platform::addressInLibrary(reinterpret_cast<const void*>(agentOnLoad_), handle_,
                                           path_)) {
        // A fresh copy must be a fresh module with its own state, not one loaded before.
        error_ = "Agent_OnLoad does not resolve into the private copy " + path_;
    }
    if (!error_.empty()) {
        platform::closeLibrary(handle_);
        handle_ = nullptr;
    }
}

KestromLibrary::~KestromLibrary() {
    if (handle_ != nullptr) {
        platform::closeLibrary(handle_);
    }
    if (!path_.empty()) {
        platform::removeFile(path_);
    }
}

namespace {
[[noreturn]] void notLoaded() {
    std::fputs("KestromLibrary: called without a loaded library\n", stdout);
    std::abort();
}
}  // namespace

jint KestromLibrary::agentOnLoad(JavaVM* vm, char* options, void* reserved) const {
    if (handle_ == nullptr) {
        notLoaded();
    }
    return agentOnLoad_(vm, options, reserved);
}

jint KestromLibrary::init(JNIEnv* env) const {
    if (handle_ == nullptr) {
        notLoaded();
    }
    return init_(env, dummyClassRef());
}

jlong KestromLibrary::waitForGCCompletion(JNIEnv* env) const {
    if (handle_ == nullptr) {
        notLoaded();
    }
    return wait_(env, dummyClassRef());
}

}  // namespace kestrom::testvm
