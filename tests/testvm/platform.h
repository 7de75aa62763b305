// What the test VM needs from the operating system, in one place: loading private copies of a
// shared library, and pointing standard error at a file. platform_posix.cpp holds the form for
// Linux (dlopen), platform_windows.cpp the form for Windows (LoadLibrary), which the MinGW
// cross-build runs under Wine.
#ifndef KESTROM_TEST_VM_PLATFORM_H
#define KESTROM_TEST_VM_PLATFORM_H

#include <string>

namespace kestrom::testvm::platform {

// ---- Shared libraries ----
// Copies `from` into a new file of a unique name in `folder`. Returns its path, or an empty
// string with `error` set.
std::string copyToUniqueFile(const std::string& from, const std::string& folder,
                             std::string& error);
// Removes the file. A file the system still holds (a DLL that stays loaded) may stay behind.
void removeFile(const std::string& path);

// Loads the library with every symbol bound at once and none of them made global. Null with
// `error` set on failure.
void* openLibrary(const std::string& path, std::string& error);
void* findSymbol(void* library, const char* name);
// Drops this process's reference to the library; the system unloads it unless something else
// holds it.
void closeLibrary(void* library);
// Whether `address` lies in the library loaded from `path` under the handle `library`.
bool addressInLibrary(const void* address, void* library, const std::string& path);
// Whether any module loaded in this process holds `address` (false once it is unloaded).
bool addressInLoadedModule(const void* address);

// ---- Standard error ----
// A temporary file to point standard error at: its descriptor, open for writing, and what is
// needed to read it back and remove it.
struct CaptureFile {
    int fd = -1;
    std::string path;  // empty where the file has no name left
};
bool createCaptureFile(CaptureFile& file, std::string& error);
// Everything written to the file so far, read without moving the writers' file position.
std::string readCaptureFile(const CaptureFile& file);
// Closes and removes the file.
void removeCaptureFile(CaptureFile& file);

// The C runtime's descriptor calls: dup, dup2 and close.
int duplicateDescriptor(int fd);
bool redirectDescriptor(int from, int to);
void closeDescriptor(int fd);
// Where a sanitizer runtime in the process writes its reports (nothing where there is none).
void reportSanitizerTo(int fd);
// The error of the last failed call, as text.
std::string lastError();

}  // namespace kestrom::testvm::platform

#endif
