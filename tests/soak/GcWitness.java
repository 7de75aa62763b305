/** The witness agent's count of GarbageCollectionFinish events (bound from libkestrom_gc_witness). */
final class GcWitness {
    private GcWitness() {
    }

    static native long finishedCollections();
}
