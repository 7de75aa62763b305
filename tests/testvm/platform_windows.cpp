#include "platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kestrom::testvm::platform {

namespace {

std::string windowsError(const char* what) {
    return std::string(what) + " failed: error " + std::to_string(GetLastError());
}

}  // namespace

// CopyFile refuses a name that exists, so two processes never share a copy.
std::string copyToUniqueFile(const std::string& from, const std::string& folder,
                             std::string& error) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::string path = folder + "/Kestrom-" + std::to_string(GetCurrentProcessId()) +
                                 "-" + std::to_string(counter++) + ".dll";
        if (CopyFileA(from.c_str(), path.c_str(), TRUE) != 0) {
            return path;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) {
            error = windowsError(("CopyFile of " + from + " to " + path).c_str());
            return {};
        }
    }
    error = "no free name for a copy in " + folder;
    return {};
}

// A DLL that pinned itself stays mapped, and Windows keeps the file of a mapped image.
void removeFile(const std::string& path) { DeleteFileA(path.c_str()); }

// The path has a folder, so LoadLibrary takes this very file and searches nowhere.
void* openLibrary(const std::string& path, std::string& error) {
    HMODULE library = LoadLibraryA(path.c_str());
    if (library == nullptr) {
        error = windowsError(("LoadLibrary of " + path).c_str());
    }
    return reinterpret_cast<void*>(library);
}

void* findSymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void closeLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

namespace {
HMODULE moduleHolding(const void* address) {
    HMODULE module = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(address), &module) == 0) {
        return nullptr;
    }
    return module;
}
}  // namespace

bool addressInLibrary(const void* address, void* library, const std::string& /*path*/) {
    return library != nullptr && moduleHolding(address) == static_cast<HMODULE>(library);
}

bool addressInLoadedModule(const void* address) { return moduleHolding(address) != nullptr; }

bool createCaptureFile(CaptureFile& file, std::string& error) {
    char folder[MAX_PATH + 1];
    char name[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof folder, folder);
    if (length == 0 || length > sizeof folder) {
        error = windowsError("GetTempPath");
        return false;
    }
    if (GetTempFileNameA(folder, "kes", 0, name) == 0) {
        error = windowsError("GetTempFileName");
        return false;
    }
    // Binary: the bytes the library writes arrive as written, with no CR put before each LF,
    // and standard error takes this mode over with the descriptor.
    file.fd = _open(name, _O_WRONLY | _O_BINARY | _O_TRUNC);
    if (file.fd < 0) {
        error = std::string("cannot open ") + name + ": " + std::strerror(errno);
        DeleteFileA(name);
        return false;
    }
    file.path = name;
    return true;
}

// A descriptor of its own, so that reading moves no file position that writers share.
std::string readCaptureFile(const CaptureFile& file) {
    std::string text;
    const int fd = _open(file.path.c_str(), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        return text;
    }
    std::vector<char> buffer(4096);
    for (;;) {
        const int n = _read(fd, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (n <= 0) {
            break;
        }
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    _close(fd);
    return text;
}

void removeCaptureFile(CaptureFile& file) {
    if (file.fd >= 0) {
        _close(file.fd);
        file.fd = -1;
    }
    if (!file.path.empty()) {
        DeleteFileA(file.path.c_str());
        file.path.clear();
    }
}

int duplicateDescriptor(int fd) { return _dup(fd); }

bool redirectDescriptor(int from, int to) { return _dup2(from, to) == 0; }

void closeDescriptor(int fd) { _close(fd); }

void reportSanitizerTo(int /*fd*/) {}

std::string lastError() { return std::strerror(errno); }

}  // namespace kestrom::testvm::platform
