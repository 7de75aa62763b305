package com.orvik.nusk.pelq.kestrom;

import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicIntegerFieldUpdater;
import java.util.concurrent.atomic.AtomicReferenceFieldUpdater;
import java.util.concurrent.locks.LockSupport;

/**
 * The Java threads waiting for the next completion, and their wake-up.
 *
 * <p>Waiters join the open round by pushing their own node onto a lock-free stack; each thread has
 * one node for good, so a thread that waits again and again allocates nothing. The publisher
 * closes the round with one atomic swap of the stack's head (a waiter's push lands either before
 * it, in the closed round, or after it, in the next), and keeps the closed list, still a lock-free
 * stack, in one of two slots that serve the rounds in turn. Then, as a Phaser releases its
 * waiters, the publisher pops and unparks up to {@link #FANOUT} of them, and each woken waiter
 * pops and unparks up to {@code FANOUT} more before it returns: the last of N waiters wakes after
 * about log N unparks rather than N on one thread. A node is selected (given the event) only when
 * it is popped, so a waiter that gave up before that is simply passed over. Nothing is allocated
 * per round or per wait.
 *
 * <p>A waiter that gives up (time-out, interrupt) marks its node cancelled; it stays linked until
 * it is popped, and the same thread's next wait revives it in place, so polling with short
 * time-outs between rare collections cannot pile nodes up.
 *
 * <p>Waking ahead: an unpark of a long-parked thread takes tens of microseconds before it runs,
 * about as long as the publisher takes to describe a pause, and costs its caller tens of
 * microseconds too, more the more threads there are. So as soon as the publisher knows a pause
 * ended it starts waking the top of the open round, the waiters its publish will pop first
 * ({@link #wakeAhead()}), before it describes the pause: it unparks the first of them, and that
 * one the others. Each of them, still WAITING, looks for its selection, yielding its processor at
 * every turn, until the publish or for at most {@link #AHEAD_NANOS}, and then parks again. The
 * wake-ahead selects nobody and hands nothing over: only a pop does that, so every rule below
 * holds as before, and a waiter woken for a pause whose event never comes (a completion that the
 * next event counts, the VM's own spurious return) parks again as after any spurious unpark. Only
 * {@link #AHEAD} waiters are woken so, fewer than the processors, so that they never starve the
 * publisher they wait for.
 */
final class WaiterRounds {

    /** How many waiters the publisher, and then each woken waiter, unparks. */
    static final int FANOUT = 4;

    /**
     * How many waiters {@link #wakeAhead()} unparks: the top level of the wake-up, but two
     * processors short of them all (the publisher's and the recorder's), and at least one.
     */
    static final int AHEAD =
            Math.max(1, Math.min(FANOUT, Runtime.getRuntime().availableProcessors() - 2));

    /**
     * The longest a waiter woken ahead looks for its selection before it parks again, from the
     * wake-ahead and from the start of its look: longer than describing a pause takes (a few
     * hundred microseconds after a full collection), since a look cut short costs the unpark it
     * was to save. The publish ends every look at once.
     */
    static final long AHEAD_NANOS = 500_000L;

    /**
     * One thread's node, linked into at most one list at a time: the open round's stack or a
     * closed round's.
     *
     * <table>
     * <caption>The node's states</caption>
     * <tr><th>from</th><th>to</th><th>who</th><th>how</th></tr>
     * <tr><td>IDLE</td><td>WAITING</td><td>owner, joining</td><td>plain write, then the push
     *     (CAS on the open head)</td></tr>
     * <tr><td>WAITING</td><td>CANCELLED</td><td>owner: interrupt, time-out, a wait given
     *     up</td><td>CAS</td></tr>
     * <tr><td>CANCELLED</td><td>WAITING</td><td>owner, waiting again while still
     *     linked</td><td>CAS</td></tr>
     * <tr><td>WAITING</td><td>SELECTED</td><td>publisher or a woken waiter, having popped
     *     it</td><td>CAS, after writing {@code event} and {@code from}</td></tr>
     * <tr><td>CANCELLED</td><td>IDLE</td><td>publisher or a woken waiter, having popped
     *     it</td><td>CAS</td></tr>
     * <tr><td>SELECTED</td><td>IDLE</td><td>owner, after its share of the wake-up</td><td>plain
     *     write</td></tr>
     * </table>
     *
     * <p>Each CAS decides a race between the owner and the one popper that holds the node; the
     * plain writes are made where nobody else can write. {@code next} is written by the owner
     * only, in IDLE, before its push; in WAITING and CANCELLED the node is in a list and its
     * {@code next} is read by the poppers (and, in the open round, by the wake-ahead, which only
     * unparks) and written by nobody; after the pop (SELECTED, IDLE) no list holds it and the
     * old link is dead. A WAITING node may be unparked by the wake-ahead: its owner looks a
     * little while, and the state stays WAITING until a popper selects it or the owner gives up
     * as above.
     */
    static final class Waiter {
        static final int IDLE = 0;
        static final int WAITING = 1;
        static final int CANCELLED = 2;
        static final int SELECTED = 3;
        private static final AtomicIntegerFieldUpdater<Waiter> STATE =
                AtomicIntegerFieldUpdater.newUpdater(Waiter.class, "state");

        final Thread thread;
        volatile int state;
        Waiter next;
        // Written by the popper that selects the node, before its CAS; read by the owner after.
        GCCompletion event;
        Round from;

        Waiter(Thread thread) {
            this.thread = thread;
        }

        boolean cas(int expected, int next) {
            return STATE.compareAndSet(this, expected, next);
        }
    }

    /**
     * A slot for a closed round: its waiters not popped yet, and its event. A slot is used again,
     * two rounds later, only once its stack is empty and no popper is inside it: a popper that
     * read the top node and the links below it can then never find that node on top again with
     * other links, which is what keeps a pop of reused nodes sound.
     */
    static final class Round {
        private static final AtomicReferenceFieldUpdater<Round, Waiter> STACK =
                AtomicReferenceFieldUpdater.newUpdater(Round.class, Waiter.class, "stack");
        private static final AtomicIntegerFieldUpdater<Round> POPPERS =
                AtomicIntegerFieldUpdater.newUpdater(Round.class, "poppers");

        volatile Waiter stack;
        // Written before the stack, while no popper is inside.
        GCCompletion event;
        volatile int poppers;
    }

    private static final AtomicReferenceFieldUpdater<WaiterRounds, Waiter> OPEN =
            AtomicReferenceFieldUpdater.newUpdater(WaiterRounds.class, Waiter.class, "open");

    private volatile Waiter open;
    private final Round even = new Round();
    private final Round odd = new Round();
    // Rounds closed with waiters; the publisher's own (under the broadcaster's publishing lock).
    private long closed;
    // When the publisher last woke waiters ahead (System.nanoTime()); the waiters' look ends
    // AHEAD_NANOS after it.
    private volatile long wokeAheadAt = System.nanoTime() - 2 * AHEAD_NANOS;
    // What else should start waking ahead (the listeners' thread), run by the first waiter that
    // looks after a wake-ahead rather than by the publisher; a second run is harmless.
    private final Runnable aheadHook;
    private volatile boolean aheadHookDue;

    WaiterRounds(Runnable aheadHook) {
        this.aheadHook = aheadHook;
    }

    /** Puts the waiter into the open round, or keeps it where it is still linked after a cancel. */
    void join(Waiter w) {
        if (w.state == Waiter.SELECTED) {
            // A selection its owner never took up: the share of the wake-up is still owed.
            leave(w);
        }
        if (w.state == Waiter.CANCELLED && w.cas(Waiter.CANCELLED, Waiter.WAITING)) {
            return;
        }
        // IDLE: no list holds the node, nobody else writes it.
        w.state = Waiter.WAITING;
        for (;;) {
            Waiter h = open;
            w.next = h;
            if (OPEN.compareAndSet(this, h, w)) {
                return;
            }
        }
    }

    /**
     * Parks until the waiter is selected, wakes its share of the others, and returns the event.
     * The interrupt status is left set if the thread was interrupted after it had been selected.
     *
     * @param deadline a {@link System#nanoTime()} deadline, used when {@code timed}
     */
    GCCompletion await(Waiter w, boolean timed, long deadline)
            throws InterruptedException, TimeoutException {
        boolean interruptedLate = false;
        try {
            for (;;) {
                if (w.state == Waiter.SELECTED) {
                    return w.event;
                }
                if (Thread.interrupted()) {
                    TestWindows.at(TestWindows.WAITER_INTERRUPTED);
                    if (w.cas(Waiter.WAITING, Waiter.CANCELLED)) {
                        throw new InterruptedException();
                    }
                    // Selected meanwhile: the event is this thread's, and so is the interrupt.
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
                lookAhead(w, timed, deadline);
            }
        } finally {
            // Whichever way it leaves (an Error too): no longer waiting, and a selected waiter's
            // share of the wake-up done, or the waiters below it would sleep on.
            leave(w);
            if (interruptedLate) {
                Thread.currentThread().interrupt();
            }
        }
    }

    // Back from a park: woken ahead of an event being described, the waiter looks for its
    // selection until the look's end (its own deadline, if sooner), rather than park and pay for
    // the publisher's unpark. Bounded, and only a few threads at a time (AHEAD) are in it.
    private void lookAhead(Waiter w, boolean timed, long deadline) {
        long start = System.nanoTime();
        if (w.state != Waiter.WAITING || start - (wokeAheadAt + AHEAD_NANOS) >= 0) {
            return;
        }
        TestWindows.at(TestWindows.WAITER_AHEAD);
        // The first woken ahead starts the rest of the wake-up ahead, off the publisher: each
        // unpark of a parked thread costs its caller tens of microseconds.
        if (aheadHookDue) {
            aheadHookDue = false;
            unparkAhead(w);
            aheadHook.run();
        }
        Thread self = w.thread;
        for (;;) {
            long now = System.nanoTime();
            // The window re-read each turn, since the publish that ends the description closes
            // it; and never longer than one window from this look's start, however often the
            // publisher's wait returns.
            if (w.state != Waiter.WAITING || self.isInterrupted()
                    || now - (wokeAheadAt + AHEAD_NANOS) >= 0 || now - (start + AHEAD_NANOS) >= 0
                    || (timed && now - deadline >= 0)) {
                return;
            }
            // A yield, never a bare spin: a spinning waiter on the publisher's processor held
            // the description up by a hundred microseconds and more, on two or three of them.
            Thread.yield();
        }
    }

    /**
     * Publisher, as soon as it knows a pause ended and before it describes it: starts waking the
     * waiting nodes among the top {@link #AHEAD} of the open round, the ones its publish will pop
     * first, so that their wake-up overlaps the description. It unparks only the first of them
     * itself; that one, as its look begins, unparks the others and runs the hook. Selects
     * nobody. The walks read the open stack without holding it: should a node be popped and
     * linked again meanwhile (a publish by {@code shutdown()}), a walk may unpark some other
     * waiter, which is one more spurious unpark and nothing worse. Returns whether it unparked
     * anyone.
     */
    boolean wakeAhead() {
        wokeAheadAt = System.nanoTime();
        Waiter x = open;
        for (int i = 0; i < AHEAD && x != null; i++) {
            if (x.state == Waiter.WAITING) {
                // Set before the unpark, so that the waiter sees it when it looks.
                aheadHookDue = true;
                LockSupport.unpark(x.thread);
                return true;
            }
            x = x.next;
        }
        return false;
    }

    // The first waiter woken ahead: the rest of the top of the open round.
    private void unparkAhead(Waiter self) {
        Waiter x = open;
        for (int i = 0; i < AHEAD && x != null; i++) {
            if (x != self && x.state == Waiter.WAITING) {
                LockSupport.unpark(x.thread);
            }
            x = x.next;
        }
    }

    /**
     * Owner: gives up a wait that {@link #await} will not be called for; if the node was selected
     * meanwhile, its share of the wake-up is done here.
     */
    void cancel(Waiter w) {
        leave(w);
    }

    private static void leave(Waiter w) {
        if (w.state == Waiter.WAITING && w.cas(Waiter.WAITING, Waiter.CANCELLED)) {
            return;
        }
        if (w.state == Waiter.SELECTED) {
            Round r = w.from;
            w.event = null;
            w.from = null;
            try {
                wakeShare(r);
            } finally {
                w.state = Waiter.IDLE;
            }
        }
    }

    /**
     * Under the broadcaster's publishing lock: closes the open round, opens the next, and wakes
     * the publisher's share of the closed round's waiters. Returns how many it woke; allocates
     * nothing.
     */
    int publish(GCCompletion event) {
        Waiter top = OPEN.getAndSet(this, null);
        TestWindows.at(TestWindows.ROUND_CLOSED);
        if (top == null) {
            return 0;
        }
        Round r = (closed++ & 1L) == 0L ? even : odd;
        // The slot last served the round before the previous one: what is left of it is woken
        // first, with its own event, and every popper must be out before the slot changes.
        while (r.stack != null || r.poppers != 0) {
            if (wakeShare(r) == 0) {
                Thread.yield();
            }
        }
        r.event = event;
        r.stack = top;
        try {
            return wakeShare(r);
        } finally {
            // The description is over: a waiter woken ahead that was not popped here, or one
            // back for its next wait, parks rather than look on.
            wokeAheadAt = System.nanoTime() - AHEAD_NANOS;
        }
    }

    // Pops and unparks up to FANOUT waiting nodes, a batch at a time (one CAS on the shared head
    // for the batch: thousands of woken waiters pop the same stack). Returns how many it woke.
    private static int wakeShare(Round r) {
        int woken = 0;
        while (woken < FANOUT) {
            Waiter first;
            int taken;
            GCCompletion event;
            Round.POPPERS.getAndIncrement(r);
            try {
                Waiter rest;
                do {
                    first = r.stack;
                    if (first == null) {
                        return woken;
                    }
                    rest = first;
                    taken = 0;
                    while (taken < FANOUT - woken && rest != null) {
                        rest = rest.next;
                        taken++;
                    }
                } while (!Round.STACK.compareAndSet(r, first, rest));
                event = r.event;
            } finally {
                Round.POPPERS.getAndDecrement(r);
            }
            Waiter x = first;
            for (int i = 0; i < taken; i++) {
                // The link first: once selected, its owner may take the node up again at once.
                Waiter following = x.next;
                if (select(x, r, event)) {
                    LockSupport.unpark(x.thread);
                    woken++;
                }
                x = following;
            }
        }
        return woken;
    }

    // The popped node: selected if it still waits; a cancelled one is let go.
    private static boolean select(Waiter x, Round r, GCCompletion event) {
        for (;;) {
            int s = x.state;
            if (s == Waiter.WAITING) {
                x.event = event;
                x.from = r;
                if (x.cas(Waiter.WAITING, Waiter.SELECTED)) {
                    return true;
                }
            } else if (s == Waiter.CANCELLED) {
                if (x.cas(Waiter.CANCELLED, Waiter.IDLE)) {
                    return false;
                }
            } else {
                return false;
            }
        }
    }
}
