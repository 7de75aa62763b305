#include "diagnostics.h"

#include <cstdarg>
#include <cstdio>

// One formatted write per line: stdio locks the stream for the call, so lines written at the
// same moment by set-up, the handler and waiting threads never interleave. Best effort: the
// result is ignored and the stream is never flushed.
void reportError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void reportFailedCall(const char* functionName) {
    reportError("PELQ: kestrom: failed call to JVMTI %s\n", functionName);
}
