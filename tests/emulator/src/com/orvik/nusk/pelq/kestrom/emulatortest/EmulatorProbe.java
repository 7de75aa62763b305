package com.orvik.nusk.pelq.kestrom.emulatortest;

/**
 * What the extension emulator measured and saw, read from inside the emulated VM. The natives live
 * in the emulator's agent library, from which HotSpot binds them.
 */
final class EmulatorProbe {

    /** Longs per snapshot in {@link #snapshots()}. */
    static final int FIELDS = 7;
    static final int SEQUENCE = 0;
    static final int COLLECTIONS = 1;
    static final int TOTAL = 2;
    static final int FREE = 3;
    static final int EVENT_FIRED = 4;
    static final int SERVED_ON_EVENT_THREAD = 5;
    static final int SERVED_ELSEWHERE = 6;

    private EmulatorProbe() {
    }

    /** One of the emulator's counters by name; throws IllegalArgumentException for others. */
    static native long counter(String name);

    /** The snapshots in the emulator's ring, oldest first, {@link #FIELDS} longs each. */
    static native long[] snapshots();
}
