/*
 * Carries out the test VM's operating-system work with dlopen, file descriptors and temporary
 * files. The library helpers copy a shared object to a new file, load that copy and resolve
 * symbols in it; the same path string serves later to recognise the copy's addresses and to delete
 * it. The capture helpers make a file that has a descriptor but no name, so it is written, read
 * back and closed through that descriptor alone.
 */
#include "platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

// Provided by the sanitizer runtimes when the build uses one.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace kestrom::testvm::platform {

namespace {

// Copies everything from the current position of `from` to the end into toFd, which stays open and
// belongs to the caller. On failure part of the data may already be written, so copyToUniqueFile
// deletes the target.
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
        // write may take fewer bytes than asked. If 65536 bytes were read and 40000 written, the
        // next round starts at offset 40000 and asks for the remaining 25536.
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

std::string copyToUniqueFile(const std::string& from, const std::string& folder,
                             std::string& error) {
    std::string pattern = folder + "/libKestrom-XXXXXX.so";
    // mkstemps replaces the six X characters in place, so it needs a writable, null-terminated
    // array rather than the string itself.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // The 3 is the length of ".so", which mkstemps must leave alone behind the X characters.
    const int fd = ::mkstemps(name.data(), 3);
    if (fd < 0) {
        error = "cannot create " + pattern + ": " + std::strerror(errno);
        return {};
    }
    const bool copied = copyFile(from, fd, error);
    ::close(fd);
    if (!copied) {
        ::unlink(name.data());
        return {};
    }
    return name.data();
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

void* openLibrary(const std::string& path, std::string& error) {
    // RTLD_NOW makes an unresolved function symbol fail here instead of at its first call in the
    // middle of a test. RTLD_LOCAL keeps one copy's symbols from satisfying another library's
    // references.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = ::dlerror();
        error = std::string("dlopen failed: ") + (why != nullptr ? why : "?");
    }
    return library;
}

void* findSymbol(void* library, const char* name) { return ::dlsym(library, name); }

void closeLibrary(void* library) { ::dlclose(library); }

// The comparison is textual, so `path` must be the very string given to openLibrary; another
// spelling of the same file does not match.
bool addressInLibrary(const void* address, void* /*library*/, const std::string& path) {
    Dl_info info{};
    return ::dladdr(address, &info) != 0 && info.dli_fname != nullptr && path == info.dli_fname;
}

bool addressInLoadedModule(const void* address) {
    Dl_info info{};
    return ::dladdr(address, &info) != 0 && info.dli_fname != nullptr;
}

bool createCaptureFile(CaptureFile& file, std::string& error) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/kestrom-stderr-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    file.fd = ::mkstemp(name.data());
    if (file.fd < 0) {
        error = "cannot create " + pattern + ": " + std::strerror(errno);
        return false;
    }
    // Nothing is left behind, whatever way the test ends.
    ::unlink(name.data());
    file.path.clear();
    return true;
}

std::string readCaptureFile(const CaptureFile& file) {
    std::string text;
    std::vector<char> buffer(4096);
    off_t offset = 0;
    for (;;) {
        // pread takes its own offset. A plain read would move the position shared with standard
        // error, and later output would land in the wrong place.
        const ssize_t n = ::pread(file.fd, buffer.data(), buffer.size(), offset);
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

void removeCaptureFile(CaptureFile& file) {
    if (file.fd >= 0) {
        ::close(file.fd);
        file.fd = -1;
    }
}

int duplicateDescriptor(int fd) { return ::dup(fd); }

bool redirectDescriptor(int from, int to) { return ::dup2(from, to) >= 0; }

void closeDescriptor(int fd) { ::close(fd); }

void reportSanitizerTo(int fd) {
    // The symbol is weak, so its address is null when no sanitizer runtime is linked in, and
    // calling it then would crash.
    if (&__sanitizer_set_report_fd != nullptr) {
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::uintptr_t>(fd)));
    }
}

std::string lastError() { return std::strerror(errno); }

}  // namespace kestrom::testvm::platform
