package com.orvik.nusk.pelq.kestrom.bench;

/**
 * The stamps of the bench's timestamping agent (libKestromPauseClock.so), bound from the agent
 * library: the start and finish of every collection's pause on CLOCK_MONOTONIC, the clock that
 * {@link System#nanoTime()} reads on Linux ({@link Bench} checks that at start-up).
 *
 * <p>Collections are numbered from 0 in the order their pauses finished. A stamp that does not
 * exist (yet, or any more: the rings keep the last 65,536) reads as {@link #NO_STAMP}.
 */
public final class PauseClock {

    public static final long NO_STAMP = Long.MIN_VALUE;

    private PauseClock() {
    }

    /** CLOCK_MONOTONIC now, read in native code. */
    public static native long monotonicNanos();

    /** Whether both environments ("first" and "last") are set up around the agent under test. */
    public static native boolean bracketed();

    /** Pauses finished so far. */
    public static native long collections();

    /**
     * Starts, once, a native thread that the last environment's finish callback wakes through a
     * condition variable; it stamps CLOCK_MONOTONIC as it wakes (see {@link #nativeWakeNanos}).
     */
    public static native void startNativeWaiter();

    /**
     * When the native thread woke for collection {@code index}, or {@link #NO_STAMP} if it did
     * not wake for that one.
     */
    public static native long nativeWakeNanos(long index);

    /**
     * User and system CPU time of the child processes waited for so far (getrusage
     * RUSAGE_CHILDREN), or {@link #NO_STAMP}.
     */
    public static native long childrenCpuNanos();

    /** GarbageCollectionStart of collection {@code index}. */
    public static native long startNanos(long index);

    /** GarbageCollectionFinish of collection {@code index} as the first environment saw it. */
    public static native long earlyFinishNanos(long index);

    /**
     * GarbageCollectionFinish of collection {@code index} as the last environment saw it, after
     * every other agent's callback: the end of the pause that all figures are measured from.
     */
    public static native long finishNanos(long index);
}
