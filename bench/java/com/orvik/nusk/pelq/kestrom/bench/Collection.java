package com.orvik.nusk.pelq.kestrom.bench;

/** One System.gc() call and the pauses the timestamping agent saw during it. */
final class Collection {
    /** Index of the call's last pause, whose finish all delivery times are measured from. */
    final long index;
    /** Pauses during the call: 1 for a stop-the-world full collection. */
    final int pauses;
    final long callStart;
    final long callReturn;
    /** Sum of the pauses' start-to-finish intervals (finish after every agent's callback). */
    final long pauseNanos;
    /** Time between the first and the last environment's finish callback of the last pause. */
    final long handlerNanos;
    final long finish;
    /**
     * Whether a collection of the VM's own (a young pause, say) finished between the moment the
     * bench opened this round and its System.gc() call: it may have woken the waiters first.
     */
    boolean foreignBefore;

    private Collection(long index, int pauses, long callStart, long callReturn, long pauseNanos,
            long handlerNanos, long finish) {
        this.index = index;
        this.pauses = pauses;
        this.callStart = callStart;
        this.callReturn = callReturn;
        this.pauseNanos = pauseNanos;
        this.handlerNanos = handlerNanos;
        this.finish = finish;
    }

    boolean valid() {
        return pauses >= 1 && finish != PauseClock.NO_STAMP && !foreignBefore;
    }

    /**
     * Calls System.gc(). {@code opened} is PauseClock.collections() when the round was opened to
     * the waiters, or -1.
     */
    static Collection collect(long opened) {
        final long before = PauseClock.collections();
        final long callStart = System.nanoTime();
        System.gc();
        final long callReturn = System.nanoTime();
        return measured(opened, before, callStart, callReturn);
    }

    /** Short-lived garbage, written where the compiler cannot drop it. */
    static volatile Object sink;

    /**
     * Allocates short-lived arrays until a pause has finished: a young collection, the VM's own.
     * The call's start and return are those of the allocation loop.
     */
    static Collection allocateUntilPause(long opened) {
        final long before = PauseClock.collections();
        final long callStart = System.nanoTime();
        final long deadline = callStart + 10000000000L;
        while (PauseClock.collections() == before && System.nanoTime() < deadline) {
            for (int i = 0; i < 64; i++) {
                sink = new byte[1024];
            }
        }
        final long callReturn = System.nanoTime();
        return measured(opened, before, callStart, callReturn);
    }

    private static Collection measured(long opened, long before, long callStart, long callReturn) {
        final long after = PauseClock.collections();
        final long last = after - 1;
        long pause = 0;
        for (long i = before; i < after; i++) {
            final long start = PauseClock.startNanos(i);
            final long finish = PauseClock.finishNanos(i);
            if (start == PauseClock.NO_STAMP || finish == PauseClock.NO_STAMP) {
                return new Collection(last, 0, callStart, callReturn, 0, 0, PauseClock.NO_STAMP);
            }
            pause += finish - start;
        }
        final long finish = after > before ? PauseClock.finishNanos(last) : PauseClock.NO_STAMP;
        final long early = after > before ? PauseClock.earlyFinishNanos(last) : PauseClock.NO_STAMP;
        final Collection c = new Collection(last, (int) (after - before), callStart, callReturn,
                pause, finish - early, finish);
        c.foreignBefore = opened >= 0 && before != opened;
        return c;
    }
}
