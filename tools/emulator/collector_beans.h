// The emulator's source of heap figures: the collector beans' GcInfo, read through JNI.
#ifndef KESTROM_EMULATOR_COLLECTOR_BEANS_H
#define KESTROM_EMULATOR_COLLECTOR_BEANS_H

#include <jni.h>

#include <string>
#include <vector>

// One collection as its collector bean recorded it: the heap pools' usage after it, summed.
struct CollectionFigure {
    jint collector;  // index into the names lookUpCollectorBeans gave, or -1 for none
    jlong gcId;      // GcInfo.getId() of that bean's collection
    jlong used;
    jlong committed;
};

// Finds the collector beans and the heap pools, once, on a thread that may use JNI. Appends the
// beans' names in the order CollectionFigure::collector counts them. False on any failure.
bool lookUpCollectorBeans(JNIEnv* jni, std::vector<std::string>* names);

// The latest collection among the beans whose count moved since the last call that carries a
// figure; collector -1 when none did. False on a JNI failure (the exception is cleared).
bool readLatestCollection(JNIEnv* jni, CollectionFigure* figure);

#endif
