#include "test_vm.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kestrom::testvm {

namespace {

// Stands in for the class reference JNI passes; the library must never use it.
char dummyClass;

jclass dummyClassRef() { return reinterpret_cast<jclass>(&dummyClass); }

bool copyFile(const std::string& from, int toFd, std::string& error) {
    const int fromFd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (fromFd < 0) {
        error = "cannot open " + from + ": " + std::strerror(errno);
        return false;
    }
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fromFd, buffer.data(), buffer.size());
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = "cannot read " + from + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = ::write(toFd, buffer.data() + written, static_cast<size_t>(n - written));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w < 0) {
                error = std::string("cannot write the copy: ") + std::strerror(errno);
                ::close(fromFd);
                return false;
            }
            written += w;
        }
    }
    ::close(fromFd);
    return ok;
}

}  // namespace

const char* builtLibraryPath() { return KESTROM_LIBRARY_PATH; }

KestromLibrary::KestromLibrary(const std::string& builtPath) {
    // The copy lives in the build tree rather than in a temporary folder that might be mounted
    // without exec permission.
    std::string pattern = std::string(KESTROM_TESTVM_COPY_DIR) + "/libKestrom-XXXXXX.so";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkstemps(name.data(), 3);
    if (fd < 0) {
        error_ = "cannot create " + pattern + ": " + std::strerror(errno);
        return;
    }
    path_ = name.data();
    const bool copied = copyFile(builtPath, fd, error_);
    ::close(fd);
    if (!copied) {
        return;
    }
    handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = ::dlerror();
        error_ = std::string("dlopen failed: ") + (why != nullptr ? why : "?");
        return;
    }
    agentOnLoad_ = reinterpret_cast<AgentOnLoadFn>(::dlsym(handle_, "Agent_OnLoad"));
    init_ = reinterpret_cast<InitFn>(
        ::dlsym(handle_, "Java_com_orvik_nusk_pelq_kestrom_JvmtiGlobalGCDetector_init"));
    wait_ = reinterpret_cast<WaitFn>(::dlsym(
        handle_, "Java_com_orvik_nusk_pelq_kestrom_JvmtiGlobalGCDetector_waitForGCCompletion"));
    if (agentOnLoad_ == nullptr || init_ == nullptr || wait_ == nullptr) {
        error_ = "an export is missing from " + builtPath;
    } else {
        // A fresh copy must be a fresh module with its own state, not one loaded before.
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(agentOnLoad_), &info) == 0 ||
            info.dli_fname == nullptr || path_ != info.dli_fname) {
            error_ = "Agent_OnLoad does not resolve into the private copy " + path_;
        }
    }
    if (!error_.empty()) {
        ::dlclose(handle_);
        handle_ = nullptr;
    }
}

KestromLibrary::~KestromLibrary() {
    if (handle_ != nullptr) {
        ::dlclose(handle_);
    }
    if (!path_.empty()) {
        ::unlink(path_.c_str());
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
