/*
 * Turns the agent's option string into an EmulatorOptions. The parser cuts the string at commas,
 * splits each item at its first equals sign and passes key and value to a helper that checks and
 * stores them. The first bad item ends parsing with a message in the error string. One name table
 * serves both directions: from text to the call to refuse, and back.
 */
#include "emulator_options.h"

#include <cstring>

namespace {

// Long enough for every valid combination; anything longer is not ours.
constexpr std::size_t kMaxOptionsLength = 512;

struct FailingCallName {
    const char* name;
    FailingCall call;
};

// Matching is exact and case-sensitive. An enumerator without a row here cannot be chosen with
// fail=, and failingCallName reports it as "none".
constexpr FailingCallName kFailingCalls[] = {
    {"none", FailingCall::None},
    {"GetEnv", FailingCall::GetEnv},
    {"CreateRawMonitor", FailingCall::CreateRawMonitor},
    {"GetExtensionFunctions", FailingCall::GetExtensionFunctions},
    {"GetExtensionEvents", FailingCall::GetExtensionEvents},
    {"SetExtensionEventCallback", FailingCall::SetExtensionEventCallback},
    {"AddCapabilities", FailingCall::AddCapabilities},
    {"SetEventCallbacks", FailingCall::SetEventCallbacks},
    {"SetEventNotificationMode", FailingCall::SetEventNotificationMode},
    {"GetHeapTotalMemory", FailingCall::GetHeapTotalMemory},
    {"GetHeapFreeMemory", FailingCall::GetHeapFreeMemory},
};

// Writes to options only once the value is accepted; each false return leaves a message in error.
bool applyOption(const std::string& key, const std::string& value, EmulatorOptions* options,
                 std::string* error) {
    if (key == "functions") {
        if (value == "both") {
            // Each accepted value sets both flags, so the outcome does not depend on their
            // defaults.
            options->offerTotalMemory = options->offerFreeMemory = true;
        } else if (value == "total") {
            options->offerTotalMemory = true;
            options->offerFreeMemory = false;
        } else if (value == "free") {
            options->offerTotalMemory = false;
            options->offerFreeMemory = true;
        } else if (value == "none") {
            options->offerTotalMemory = options->offerFreeMemory = false;
        } else {
            *error = "functions= takes both, total, free or none";
            return false;
        }
        return true;
    }
    if (key == "event") {
        if (value == "on" || value == "off") {
            options->offerCycleFinishEvent = value == "on";
            return true;
        }
        *error = "event= takes on or off";
        return false;
    }
    if (key == "fail") {
        for (const FailingCallName& entry : kFailingCalls) {
            if (value == entry.name) {
                options->failingCall = entry.call;
                return true;
            }
        }
        *error = "fail= takes none or the name of one of the calls that the emulator can refuse";
        return false;
    }
    if (key == "report") {
        if (value == "calls" || value == "none") {
            options->reportCalls = value == "calls";
            return true;
        }
        *error = "report= takes calls or none";
        return false;
    }
    *error = "unknown option key (known: functions, event, fail, report)";
    return false;
}

}  // namespace

// Options are reset first, so keys not given keep their defaults. After a failure, items before
// the bad one remain applied.
bool parseEmulatorOptions(const char* text, EmulatorOptions* options, std::string* error) {
    *options = EmulatorOptions();
    if (text == nullptr || *text == '\0') {
        return true;
    }
    if (std::strlen(text) > kMaxOptionsLength) {
        *error = "options string too long";
        return false;
    }
    const std::string all(text);
    // Commas on both sides make the search match whole keys: after event=on this holds ",event,",
    // in which ",even," is not found.
    std::string seen = ",";
    std::size_t start = 0;
    // With <=, a trailing comma is refused: "event=on," has size 9, start becomes 9, and the empty
    // item has no equals sign. Without one, start becomes size + 1 and the loop ends.
    while (start <= all.size()) {
        std::size_t end = all.find(',', start);
        if (end == std::string::npos) {
            end = all.size();
        }
        const std::string item = all.substr(start, end - start);
        const std::size_t equals = item.find('=');
        if (equals == std::string::npos || equals == 0) {
            *error = "options are key=value, separated by commas";
            return false;
        }
        const std::string key = item.substr(0, equals);
        if (seen.find("," + key + ",") != std::string::npos) {
            *error = "option given twice: " + key;
            return false;
        }
        if (!applyOption(key, item.substr(equals + 1), options, error)) {
            return false;
        }
        seen += key + ",";
        start = end + 1;
    }
    return true;
}

// The result points to a string literal, so the caller must not free it.
const char* failingCallName(FailingCall call) {
    for (const FailingCallName& entry : kFailingCalls) {
        if (entry.call == call) {
            return entry.name;
        }
    }
    return "none";
}
