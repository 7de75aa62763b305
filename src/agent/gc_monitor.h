// Entering and leaving gcMonitor, shared by the completion handler and the waiting threads.
#ifndef KESTROM_GC_MONITOR_H
#define KESTROM_GC_MONITOR_H

// A failure writes one line with the jvmtiError and changes nothing else: the caller goes on.
void enterGcMonitor();
void exitGcMonitor();

#endif
