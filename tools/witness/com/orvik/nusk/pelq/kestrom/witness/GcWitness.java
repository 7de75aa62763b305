package com.orvik.nusk.pelq.kestrom.witness;

/**
 * The witness agent's count of GarbageCollectionFinish events, for tests that check what the
 * library reported against what the VM posted. The native is bound from libKestromGcWitness, which
 * the test names with {@code -agentpath} before the library.
 */
public final class GcWitness {
    private GcWitness() {
    }

    /**
     * Returns the GarbageCollectionFinish events the witness has counted since the VM started.
     *
     * @return the count
     */
    public static native long finishedCollections();
}
