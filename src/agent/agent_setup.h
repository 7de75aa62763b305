// Set-up against the virtual machine: environment, monitor, extensions, completion callback.
#ifndef KESTROM_AGENT_SETUP_H
#define KESTROM_AGENT_SETUP_H

#include <jni.h>

// Runs set-up once; stores the final SetupStatus in initStatus and returns JNI_OK or JNI_ERR.
// Not re-entrant and takes no lock: its callers keep it to one run per process.
jint setUpAgent(JavaVM* vm);

#endif
