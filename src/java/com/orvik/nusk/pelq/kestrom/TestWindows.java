package com.orvik.nusk.pelq.kestrom;

import java.util.function.Consumer;

/**
 * The windows the engine's races live in, named so that a test can hold a thread inside one (its
 * hook blocks the calling thread) and let another thread act there. Outside the tests the hook is
 * null and each window costs one volatile read.
 */
final class TestWindows {

    /** Publisher: the pending round has just been closed and the next one opened. */
    static final String ROUND_CLOSED = "round-closed";
    /** Waiter: it has just seen an interrupt and not yet tried to cancel its wait. */
    static final String WAITER_INTERRUPTED = "waiter-interrupted";
    /** Waiter: woken ahead of an event, still waiting, about to look for its selection. */
    static final String WAITER_AHEAD = "waiter-ahead";
    /** Listeners' thread: woken ahead of an event, about to look for it in the queue. */
    static final String LISTENERS_AHEAD = "listeners-ahead";
    /** Publisher: nothing left to publish, about to say it waits and make its last check. */
    static final String PUBLISHER_BEFORE_WAIT = "publisher-before-wait";

    /** Set by tests only (by reflection); called with the window's name on the thread inside. */
    static volatile Consumer<String> hook;

    private TestWindows() {
    }

    static void at(String window) {
        Consumer<String> h = hook;
        if (h != null) {
            h.accept(window);
        }
    }
}
