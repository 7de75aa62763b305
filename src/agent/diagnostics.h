// The library's only output: one diagnostic line on standard error per failure.
#ifndef KESTROM_DIAGNOSTICS_H
#define KESTROM_DIAGNOSTICS_H

#if defined(__GNUC__)
#define KESTROM_PRINTF_FORMAT __attribute__((format(printf, 1, 2)))
#else
#define KESTROM_PRINTF_FORMAT
#endif

// Writes one line; the format carries the "PELQ: kestrom: " prefix and the newline itself.
void reportError(const char* format, ...) KESTROM_PRINTF_FORMAT;

// Writes the failed-call line naming a JVMTI function.
void reportFailedCall(const char* functionName);

#endif
