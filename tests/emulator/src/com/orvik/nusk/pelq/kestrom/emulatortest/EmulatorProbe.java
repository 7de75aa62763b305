package com.orvik.nusk.pelq.kestrom.emulatortest;

/**
 * What the extension emulator measured and saw, read from inside the emulated VM. The natives live
 * in the emulator's agent library, from which HotSpot binds them.
 */
final class EmulatorProbe {

    /** Longs per snapshot in {@link #snapshots()}. */
    static final int FIELDS = 10;
    static final int SEQUENCE = 0;
    static final int COLLECTIONS = 1;
    static final int TOTAL = 2;
    static final int FREE = 3;
    static final int EVENT_FIRED = 4;
    static final int SERVED_ON_EVENT_THREAD = 5;
    static final int SERVED_ELSEWHERE = 6;
    /** Index into {@link #collectorNames()} of the bean whose collection the figure is, or -1. */
    static final int COLLECTOR = 7;
    static final int GC_ID = 8;
    /** 1 when that collection came with this snapshot, 0 when the figure is kept from before. */
    static final int FRESH = 9;

    private EmulatorProbe() {
    }

    /** One of the emulator's counters by name; throws IllegalArgumentException for others. */
    static native long counter(String name);

    /** The snapshots in the emulator's ring, oldest first, {@link #FIELDS} longs each. */
    static native long[] snapshots();

    /** The collector beans' names as the emulator found them; empty until it has. */
    static native String[] collectorNames();
}
