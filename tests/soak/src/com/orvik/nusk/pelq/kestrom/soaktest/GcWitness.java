package com.orvik.nusk.pelq.kestrom.soaktest;

/** The witness agent's count of GarbageCollectionFinish events (bound from libKestromGcWitness). */
final class GcWitness {
    private GcWitness() {
    }

    static native long finishedCollections();
}
