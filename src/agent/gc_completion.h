// The handler that runs on every completed collection, and the two callbacks that reach it.
#ifndef KESTROM_GC_COMPLETION_H
#define KESTROM_GC_COMPLETION_H

#include <jvmti.h>

// Registered with SetExtensionEventCallback for "com.orvik.GarbageCollectionCycleFinish".
void JNICALL gcCycleFinishExtensionCallback(jvmtiEnv* callbackJvmti, ...);

// Registered as the GarbageCollectionFinish entry of the standard event callbacks.
void JNICALL garbageCollectionFinishCallback(jvmtiEnv* callbackJvmti);

#endif
