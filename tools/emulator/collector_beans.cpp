// Where the emulator's heap figures come from: the VM's collector beans
// (com.sun.management.GarbageCollectorMXBean), read through JNI on the emulator's thread.
//
// A bean's last GcInfo holds the heap pools' usage as the collection left it, so the figure is the
// collection's own "after", not the heap as it is by the time the thread runs (which counts what
// was allocated since the pause).
#include "collector_beans.h"

#include <vector>

namespace {

struct Methods {
    jmethodID listSize;
    jmethodID listGet;
    jmethodID mapGet;
    jmethodID collectionCount;
    jmethodID lastGcInfo;
    jmethodID managerName;
    jmethodID gcInfoId;
    jmethodID gcInfoEndTime;
    jmethodID usageAfterGc;
    jmethodID usageUsed;
    jmethodID usageCommitted;
};

struct Collector {
    jobject bean;     // global reference
    jlong lastCount;  // getCollectionCount() when last read
    bool cycles;      // a concurrent collector's "... Cycles" bean: it counts no pause
};

// Written by lookUpCollectorBeans before the emulator's loop starts, then used only on that
// thread.
Methods methods{};
std::vector<Collector> collectors;
std::vector<jobject> heapPoolNames;  // global references to the MemoryType.HEAP pools' names

bool failed(JNIEnv* jni) {
    if (jni->ExceptionCheck()) {
        jni->ExceptionClear();
        return true;
    }
    return false;
}

jmethodID method(JNIEnv* jni, const char* className, const char* name, const char* signature) {
    jclass type = jni->FindClass(className);
    return type == nullptr ? nullptr : jni->GetMethodID(type, name, signature);
}

bool lookUpMethods(JNIEnv* jni) {
    Methods& m = methods;
    m.listSize = method(jni, "java/util/List", "size", "()I");
    m.listGet = method(jni, "java/util/List", "get", "(I)Ljava/lang/Object;");
    m.mapGet = method(jni, "java/util/Map", "get", "(Ljava/lang/Object;)Ljava/lang/Object;");
    m.collectionCount =
        method(jni, "java/lang/management/GarbageCollectorMXBean", "getCollectionCount", "()J");
    m.lastGcInfo = method(jni, "com/sun/management/GarbageCollectorMXBean", "getLastGcInfo",
                          "()Lcom/sun/management/GcInfo;");
    m.managerName =
        method(jni, "java/lang/management/MemoryManagerMXBean", "getName", "()Ljava/lang/String;");
    m.gcInfoId = method(jni, "com/sun/management/GcInfo", "getId", "()J");
    m.gcInfoEndTime = method(jni, "com/sun/management/GcInfo", "getEndTime", "()J");
    m.usageAfterGc =
        method(jni, "com/sun/management/GcInfo", "getMemoryUsageAfterGc", "()Ljava/util/Map;");
    m.usageUsed = method(jni, "java/lang/management/MemoryUsage", "getUsed", "()J");
    m.usageCommitted = method(jni, "java/lang/management/MemoryUsage", "getCommitted", "()J");
    return m.listSize && m.listGet && m.mapGet && m.collectionCount && m.lastGcInfo &&
           m.managerName && m.gcInfoId && m.gcInfoEndTime && m.usageAfterGc && m.usageUsed &&
           m.usageCommitted;
}

jobject staticList(JNIEnv* jni, jclass factory, const char* name) {
    jmethodID getter = jni->GetStaticMethodID(factory, name, "()Ljava/util/List;");
    return getter == nullptr ? nullptr : jni->CallStaticObjectMethod(factory, getter);
}

bool lookUpHeapPools(JNIEnv* jni, jclass factory) {
    jclass poolType = jni->FindClass("java/lang/management/MemoryPoolMXBean");
    jclass memoryType = jni->FindClass("java/lang/management/MemoryType");
    if (poolType == nullptr || memoryType == nullptr) {
        return false;
    }
    jmethodID getType =
        jni->GetMethodID(poolType, "getType", "()Ljava/lang/management/MemoryType;");
    jmethodID getName = jni->GetMethodID(poolType, "getName", "()Ljava/lang/String;");
    jfieldID heapField =
        jni->GetStaticFieldID(memoryType, "HEAP", "Ljava/lang/management/MemoryType;");
    jobject pools = staticList(jni, factory, "getMemoryPoolMXBeans");
    if (getType == nullptr || getName == nullptr || heapField == nullptr || pools == nullptr) {
        return false;
    }
    jobject heap = jni->GetStaticObjectField(memoryType, heapField);
    const jint count = jni->CallIntMethod(pools, methods.listSize);
    for (jint i = 0; i < count && !jni->ExceptionCheck(); ++i) {
        jobject pool = jni->CallObjectMethod(pools, methods.listGet, i);
        jobject type = pool == nullptr ? nullptr : jni->CallObjectMethod(pool, getType);
        if (type != nullptr && jni->IsSameObject(type, heap)) {
            jobject name = jni->CallObjectMethod(pool, getName);
            if (name != nullptr) {
                heapPoolNames.push_back(jni->NewGlobalRef(name));
            }
        }
    }
    return !failed(jni);
}

bool lookUpCollectors(JNIEnv* jni, jclass factory, std::vector<std::string>* names) {
    jclass extendedBean = jni->FindClass("com/sun/management/GarbageCollectorMXBean");
    jobject beans = staticList(jni, factory, "getGarbageCollectorMXBeans");
    if (extendedBean == nullptr || beans == nullptr) {
        return false;
    }
    const jint count = jni->CallIntMethod(beans, methods.listSize);
    for (jint i = 0; i < count && !jni->ExceptionCheck(); ++i) {
        jobject bean = jni->CallObjectMethod(beans, methods.listGet, i);
        if (bean == nullptr || !jni->IsInstanceOf(bean, extendedBean)) {
            continue;  // no GcInfo to read
        }
        jstring name = static_cast<jstring>(jni->CallObjectMethod(bean, methods.managerName));
        const char* chars = name == nullptr ? nullptr : jni->GetStringUTFChars(name, nullptr);
        if (chars == nullptr) {
            break;
        }
        const std::string beanName(chars);
        names->push_back(beanName);
        jni->ReleaseStringUTFChars(name, chars);
        const std::string suffix = " Cycles";
        const bool cycles = beanName.size() >= suffix.size() &&
                            beanName.compare(beanName.size() - suffix.size(), suffix.size(),
                                             suffix) == 0;
        // Counted from 0, so that collections before this look-up count as moves too.
        collectors.push_back(Collector{jni->NewGlobalRef(bean), 0, cycles});
        // The first getLastGcInfo builds the bean's GcInfo machinery: done here rather than
        // after the first collection, where it would delay that collection's event.
        jni->DeleteLocalRef(jni->CallObjectMethod(bean, methods.lastGcInfo));
    }
    return !failed(jni);
}

// The heap pools' usage in one GcInfo's after-map, summed. False on a JNI exception.
bool sumHeapAfter(JNIEnv* jni, jobject gcInfo, jlong* used, jlong* committed) {
    jobject after = jni->CallObjectMethod(gcInfo, methods.usageAfterGc);
    if (after == nullptr) {
        return !failed(jni);
    }
    for (jobject poolName : heapPoolNames) {
        jobject usage = jni->CallObjectMethod(after, methods.mapGet, poolName);
        if (usage != nullptr) {
            *used += jni->CallLongMethod(usage, methods.usageUsed);
            *committed += jni->CallLongMethod(usage, methods.usageCommitted);
        }
        if (failed(jni)) {
            return false;
        }
        jni->DeleteLocalRef(usage);
    }
    return true;
}

// The first GcInfo built in the VM initialises the JDK's open-type mapping of it, 15-30 ms of
// reflection: done here rather than after the first collection, where it would delay that
// collection's event by as much. The class is the JDK's internal one; where it is missing the
// warm-up is skipped, and only the first event comes late.
void warmUpGcInfo(JNIEnv* jni) {
    jclass compositeData = jni->FindClass("com/sun/management/internal/GcInfoCompositeData");
    jmethodID itemTypes =
        compositeData == nullptr
            ? nullptr
            : jni->GetStaticMethodID(compositeData, "getBaseGcInfoItemTypes",
                                     "()[Ljavax/management/openmbean/OpenType;");
    if (itemTypes != nullptr) {
        jni->DeleteLocalRef(jni->CallStaticObjectMethod(compositeData, itemTypes));
    }
    failed(jni);
}

}  // namespace

bool lookUpCollectorBeans(JNIEnv* jni, std::vector<std::string>* names) {
    if (jni->PushLocalFrame(64) != JNI_OK) {
        failed(jni);
        return false;
    }
    jclass factory = jni->FindClass("java/lang/management/ManagementFactory");
    const bool ok = factory != nullptr && lookUpMethods(jni) && lookUpHeapPools(jni, factory) &&
                    lookUpCollectors(jni, factory, names);
    failed(jni);
    if (ok) {
        warmUpGcInfo(jni);
    }
    jni->PopLocalFrame(nullptr);
    return ok;
}

// Of the beans whose count moved since the last call, the collection that ended last (a young
// and a full collection may both complete in one pause). A GcInfo whose heap pools report nothing
// committed carries no figure: the "... Pauses" beans of ZGC and Shenandoah report 0 before and
// after. A "... Cycles" bean's collection is no pause's: its figure is never a pause's.
bool readLatestCollection(JNIEnv* jni, CollectionFigure* figure) {
    *figure = CollectionFigure{-1, -1, 0, 0};
    if (jni->PushLocalFrame(32) != JNI_OK) {
        failed(jni);
        return false;
    }
    bool ok = true;
    jlong latestEnd = 0;
    for (std::size_t i = 0; i < collectors.size() && ok; ++i) {
        Collector& collector = collectors[i];
        const jlong count = jni->CallLongMethod(collector.bean, methods.collectionCount);
        if (failed(jni)) {
            ok = false;
            break;
        }
        if (count == collector.lastCount) {
            continue;
        }
        collector.lastCount = count;
        if (collector.cycles) {
            continue;
        }
        jobject gcInfo = jni->CallObjectMethod(collector.bean, methods.lastGcInfo);
        if (gcInfo == nullptr) {
            ok = !failed(jni);
            continue;
        }
        const jlong id = jni->CallLongMethod(gcInfo, methods.gcInfoId);
        const jlong end = jni->CallLongMethod(gcInfo, methods.gcInfoEndTime);
        jlong used = 0;
        jlong committed = 0;
        if (failed(jni) || !sumHeapAfter(jni, gcInfo, &used, &committed)) {
            ok = false;
            break;
        }
        // An id other than the count read just before: a later collection came in between.
        if (id == count && committed > 0 && (figure->collector < 0 || end >= latestEnd)) {
            *figure = CollectionFigure{static_cast<jint>(i), id, used, committed};
            latestEnd = end;
        }
        jni->DeleteLocalRef(gcInfo);
    }
    jni->PopLocalFrame(nullptr);
    return ok;
}
