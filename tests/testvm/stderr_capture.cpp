/*
 * Diverts descriptor 2 into a capture file for the life of the object, or until stop(). The
 * constructor keeps a duplicate of the real descriptor, and stop() uses it to put things back.
 * text() reads the file while capture runs and the saved string afterwards.
 */
#include "platform.h"
#include "test_vm.h"

#include <cstdio>

namespace kestrom::testvm {

namespace {
constexpr int kStandardError = 2;
}  // namespace

StderrCapture::StderrCapture() {
    if (!platform::createCaptureFile(file_, error_)) {
        return;
    }
    std::fflush(stderr);
    savedFd_ = platform::duplicateDescriptor(kStandardError);
    if (savedFd_ < 0 || !platform::redirectDescriptor(file_.fd, kStandardError)) {
        error_ = "cannot redirect standard error: " + platform::lastError();
        if (savedFd_ >= 0) {
            platform::closeDescriptor(savedFd_);
            savedFd_ = -1;
        }
        platform::removeCaptureFile(file_);
        return;
    }
    // Sanitizer reports must reach the real standard error, not the file that stands in for it.
    platform::reportSanitizerTo(savedFd_);
}

StderrCapture::~StderrCapture() { stop(); }

std::string StderrCapture::text() const {
    if (stoppedSet_) {
        return stopped_;
    }
    if (file_.fd < 0) {
        return {};
    }
    std::fflush(stderr);
    return platform::readCaptureFile(file_);
}

void StderrCapture::stop() {
    if (!active()) {
        return;
    }
    // The text is taken before stoppedSet_ changes, because from then on text() returns stopped_
    // and no longer reads the file.
    stopped_ = text();
    stoppedSet_ = true;
    std::fflush(stderr);
    platform::redirectDescriptor(savedFd_, kStandardError);
    platform::reportSanitizerTo(kStandardError);
    platform::closeDescriptor(savedFd_);
    savedFd_ = -1;
    platform::removeCaptureFile(file_);
}

}  // namespace kestrom::testvm
