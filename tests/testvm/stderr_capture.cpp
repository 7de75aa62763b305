#include "test_vm.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Provided by the sanitizer runtimes when the build uses one: their reports must reach the real
// standard error, not the file that stands in for it.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace kestrom::testvm {

namespace {

void reportSanitizerTo(int fd) {
    if (&__sanitizer_set_report_fd != nullptr) {
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::uintptr_t>(fd)));
    }
}

std::string readAll(int fd) {
    std::string text;
    std::vector<char> buffer(4096);
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buffer.data(), static_cast<std::size_t>(n));
        offset += n;
    }
    return text;
}

}  // namespace

StderrCapture::StderrCapture() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/kestrom-stderr-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fileFd_ = ::mkstemp(name.data());
    if (fileFd_ < 0) {
        error_ = "cannot create " + pattern + ": " + std::strerror(errno);
        return;
    }
    // Nothing is left behind, whatever way the test ends.
    ::unlink(name.data());
    std::fflush(stderr);
    savedFd_ = ::dup(STDERR_FILENO);
    if (savedFd_ < 0 || ::dup2(fileFd_, STDERR_FILENO) < 0) {
        error_ = std::string("cannot redirect standard error: ") + std::strerror(errno);
        if (savedFd_ >= 0) {
            ::close(savedFd_);
            savedFd_ = -1;
        }
        ::close(fileFd_);
        fileFd_ = -1;
        return;
    }
    reportSanitizerTo(savedFd_);
}

StderrCapture::~StderrCapture() { stop(); }

std::string StderrCapture::text() const {
    if (stoppedSet_) {
        return stopped_;
    }
    if (fileFd_ < 0) {
        return {};
    }
    std::fflush(stderr);
    return readAll(fileFd_);
}

void StderrCapture::stop() {
    if (!active()) {
        return;
    }
    stopped_ = text();
    stoppedSet_ = true;
    std::fflush(stderr);
    ::dup2(savedFd_, STDERR_FILENO);
    reportSanitizerTo(STDERR_FILENO);
    ::close(savedFd_);
    savedFd_ = -1;
    ::close(fileFd_);
    fileFd_ = -1;
}

}  // namespace kestrom::testvm
