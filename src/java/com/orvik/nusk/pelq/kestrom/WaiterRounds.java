package com.orvik.nusk.pelq.kestrom;

import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicIntegerFieldUpdater;
import java.util.concurrent.atomic.AtomicReferenceFieldUpdater;
import java.util.concurrent.locks.LockSupport;

/**
 * The Java threads waiting for the next completion, and their wake-up as a tree.
 *
 * <p>Waiters join the pending round by pushing their own node onto a lock-free stack; each thread
 * has one node for good, so a thread that waits again and again allocates nothing. The publishing
 * thread closes the round, lays its waiters out in an array and unparks the first {@link #FANOUT};
 * each woken waiter unparks {@code FANOUT} more before it returns, so the last of N waiters wakes
 * after about log N unparks rather than N on one thread.
 *
 * <p>A waiter that gives up (time-out, interrupt) marks its node cancelled; it stays linked until
 * the round closes, and the same thread's next wait revives it in place, so polling with short
 * time-outs between rare collections cannot pile nodes up.
 */
final class WaiterRounds {

    /** How many waiters each woken waiter unparks. */
    static final int FANOUT = 4;

    private static final Waiter CLOSED = new Waiter(null);

    static final class Waiter {
        static final int IDLE = 0;
        static final int WAITING = 1;
        static final int CANCELLED = 2;
        static final int DEAD = 3;
        static final int SELECTED = 4;
        private static final AtomicIntegerFieldUpdater<Waiter> STATE =
                AtomicIntegerFieldUpdater.newUpdater(Waiter.class, "state");

        final Thread thread;
        volatile int state;
        // Written before the push; read by the publisher after it closed the round.
        Waiter next;
        volatile Round round;
        // Written by the publisher before the round's event is published.
        int index;

        Waiter(Thread thread) {
            this.thread = thread;
        }

        boolean cas(int expected, int next) {
            return STATE.compareAndSet(this, expected, next);
        }
    }

    static final class Round {
        private static final AtomicReferenceFieldUpdater<Round, Waiter> HEAD =
                AtomicReferenceFieldUpdater.newUpdater(Round.class, Waiter.class, "head");

        volatile Waiter head;
        volatile GCCompletion event;
        Waiter[] order;
    }

    private volatile Round pending = new Round();
    private Round spare;

    /**
     * Puts the waiter into the pending round, or keeps it in the round it is still linked into
     * after a cancelled wait; returns that round.
     */
    Round join(Waiter w) {
        if (w.state == Waiter.CANCELLED && w.cas(Waiter.CANCELLED, Waiter.WAITING)) {
            return w.round;
        }
        // IDLE, or DEAD: the publisher has passed the node by and no list holds it any more.
        for (;;) {
            Round r = pending;
            Waiter h = r.head;
            if (h == CLOSED) {
                continue;
            }
            w.state = Waiter.WAITING;
            w.round = r;
            w.next = h;
            if (Round.HEAD.compareAndSet(r, h, w)) {
                return r;
            }
        }
    }

    /** True when no thread waits in the pending round. */
    boolean nobodyWaiting() {
        return pending.head == null;
    }

    /**
     * Parks until the round has published its event to this waiter, wakes this waiter's share of
     * the others, and returns the event. The interrupt status is left set if the thread was
     * interrupted after its round had already selected it.
     *
     * @param deadline a {@link System#nanoTime()} deadline, used when {@code timed}
     */
    GCCompletion await(Waiter w, Round r, boolean timed, long deadline)
            throws InterruptedException, TimeoutException {
        boolean interruptedLate = false;
        boolean selected = false;
        try {
            for (;;) {
                if (w.state == Waiter.SELECTED) {
                    selected = true;
                    GCCompletion event = r.event;
                    if (event != null) {
                        wakeOthers(w, r);
                        return event;
                    }
                    // Selected but the event not written yet: it is a few instructions away.
                    LockSupport.park(this);
                    continue;
                }
                if (Thread.interrupted()) {
                    if (w.cas(Waiter.WAITING, Waiter.CANCELLED)) {
                        throw new InterruptedException();
                    }
                    interruptedLate = true;
                    continue;
                }
                if (timed) {
                    long left = deadline - System.nanoTime();
                    if (left <= 0L) {
                        if (w.cas(Waiter.WAITING, Waiter.CANCELLED)) {
                            throw new TimeoutException();
                        }
                        continue;
                    }
                    LockSupport.parkNanos(this, left);
                } else {
                    LockSupport.park(this);
                }
            }
        } finally {
            if (interruptedLate) {
                Thread.currentThread().interrupt();
            }
            if (selected && w.state == Waiter.SELECTED && r.event != null) {
                // Leaving abnormally after selection (an Error): the others must still wake.
                wakeOthers(w, r);
            }
        }
    }

    /**
     * Publishing thread: makes sure the next round exists, so that {@link #publish} cannot fail to
     * allocate it. Throws {@link OutOfMemoryError} with nothing changed.
     */
    void prepare() {
        if (spare == null) {
            spare = new Round();
        }
    }

    /**
     * Publishing thread only: closes the pending round, opens the next, hands the event to every
     * waiter of the closed round and unparks the first of them. Returns how many were woken.
     */
    int publish(GCCompletion event) {
        // Everything that can fail to allocate was done in prepare(), or has a fall-back: a
        // selected waiter must always get its event.
        prepare();
        Round r = pending;
        pending = spare;
        spare = null;
        Waiter w = Round.HEAD.getAndSet(r, CLOSED);
        // The selected waiters are chained through their own links, which no list needs any more.
        Waiter selected = null;
        int n = 0;
        while (w != null) {
            // Read the link before the node is handed back: its owner may push it again at once.
            Waiter next = w.next;
            if (select(w)) {
                w.next = selected;
                selected = w;
                n++;
            }
            w = next;
        }
        Waiter[] order;
        try {
            order = new Waiter[n];
        } catch (OutOfMemoryError noTree) {
            order = null;
        }
        if (order == null) {
            // No memory for the tree: the waiters wake one another along their chain.
            r.event = event;
            if (selected != null) {
                LockSupport.unpark(selected.thread);
            }
        } else {
            int i = 0;
            for (Waiter s = selected; s != null; s = s.next) {
                s.index = i;
                order[i++] = s;
            }
            r.order = order;
            r.event = event;
            wakeChildren(r, -1);
        }
        return n;
    }

    private static boolean select(Waiter w) {
        for (;;) {
            int s = w.state;
            if (s == Waiter.WAITING) {
                if (w.cas(Waiter.WAITING, Waiter.SELECTED)) {
                    return true;
                }
            } else if (s == Waiter.CANCELLED) {
                if (w.cas(Waiter.CANCELLED, Waiter.DEAD)) {
                    return false;
                }
            } else {
                return false;
            }
        }
    }

    // The selected waiter's share of the wake-up; then its node is free for its next wait.
    private static void wakeOthers(Waiter w, Round r) {
        if (r.order == null) {
            Waiter next = w.next;
            if (next != null) {
                LockSupport.unpark(next.thread);
            }
        } else {
            wakeChildren(r, w.index);
        }
        w.state = Waiter.IDLE;
    }

    // The waiters at index i's children: (i + 1) * FANOUT ... (i + 1) * FANOUT + FANOUT - 1; the
    // publisher is index -1.
    private static void wakeChildren(Round r, int index) {
        Waiter[] order = r.order;
        if (order == null) {
            return;
        }
        int first = (index + 1) * FANOUT;
        int end = Math.min(order.length, first + FANOUT);
        for (int c = first; c < end; c++) {
            LockSupport.unpark(order[c].thread);
        }
    }
}
