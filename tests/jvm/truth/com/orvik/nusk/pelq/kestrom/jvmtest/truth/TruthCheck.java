package com.orvik.nusk.pelq.kestrom.jvmtest.truth;

import com.orvik.nusk.pelq.kestrom.GCCompletion;
import com.orvik.nusk.pelq.kestrom.GCCompletionBroadcaster;
import com.orvik.nusk.pelq.kestrom.witness.GcWitness;
import com.sun.management.GarbageCollectionNotificationInfo;
import com.sun.management.GcInfo;

import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.lang.management.MemoryPoolMXBean;
import java.lang.management.MemoryType;
import java.lang.management.MemoryUsage;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.locks.LockSupport;
import java.util.function.BooleanSupplier;
import javax.management.NotificationEmitter;
import javax.management.NotificationListener;
import javax.management.openmbean.CompositeData;

/**
 * Whether each event tells the truth, against witnesses of the same run: the collector beans' own
 * notifications for the same collector and id, and the witness agent's count of pauses.
 *
 * <pre>
 * pairing N        N MB allocated in small arrays (young collections back to back): every figure
 *                  an event carries, the VM extension's included, is the notification's for the
 *                  event's own collector and id; every collection is an event, in one, or missed
 * same-pause N     N System.gc() calls, one at a time: the collections of one pause (one
 *                  GarbageCollectionFinish) are one event named after the one that ended last,
 *                  with its figures, telling the others as in the same pause, none missed
 * slow-listener N  another library's listener that sleeps 20 ms per notification, N MB
 *                  allocated: every collection is accounted for while that listener still holds
 *                  notifications back, and every figure is the notification's
 * own-id N         a System.gc() storm with four waiters for N waits: no wait returns a collection
 *                  (pause or cycle) that its bean had counted before the call began
 * out-of-memory N  a program that only listens, its listener added while the heap is full, then
 *                  N rounds of filling the heap to OutOfMemoryError: the engine's threads live on
 *                  and the listener is told of collections again after the storm
 * </pre>
 *
 * Prints "PASS truth.TruthCheck &lt;mode&gt;" last, or "FAIL: ..." and exits 1.
 */
public final class TruthCheck {

    private static final Map<String, GcInfo> NOTIFIED = new ConcurrentHashMap<>();
    private static final List<GarbageCollectorMXBean> BEANS =
            ManagementFactory.getGarbageCollectorMXBeans();
    private static final Set<String> HEAP_POOLS = new HashSet<>();
    private static volatile String lastAccount;

    private TruthCheck() {
    }

    public static void main(String[] args) throws Exception {
        String mode = args[0];
        int n = Integer.parseInt(args[1]);
        startDeadline("TruthCheck " + mode, 170);
        for (MemoryPoolMXBean pool : ManagementFactory.getMemoryPoolMXBeans()) {
            if (pool.getType() == MemoryType.HEAP) {
                HEAP_POOLS.add(pool.getName());
            }
        }
        if (mode.equals("slow-listener")) {
            // Another library's listener, first on the JMX thread that every listener shares.
            addListener((notification, handback) -> sleep(20));
        }
        addListener((notification, handback) -> {
            if (GarbageCollectionNotificationInfo.GARBAGE_COLLECTION_NOTIFICATION
                    .equals(notification.getType())) {
                GarbageCollectionNotificationInfo info = GarbageCollectionNotificationInfo
                        .from((CompositeData) notification.getUserData());
                NOTIFIED.put(key(info.getGcName(), info.getGcInfo().getId()), info.getGcInfo());
            }
        });
        switch (mode) {
            case "pairing":
            case "slow-listener":
                allocating(mode, n);
                break;
            case "same-pause":
                samePause(n);
                break;
            case "own-id":
                ownId(n);
                break;
            case "out-of-memory":
                outOfMemory(n);
                break;
            default:
                fail("unknown mode " + mode);
        }
        System.out.println("PASS truth.TruthCheck " + mode);
    }

    // A listener that queues every event, once the engine has published its first.
    private static ConcurrentLinkedQueue<GCCompletion> listenUntilFirst(
            GCCompletionBroadcaster broadcaster) {
        ConcurrentLinkedQueue<GCCompletion> heard = new ConcurrentLinkedQueue<>();
        broadcaster.addCompletionListener(heard::add);
        awaitCondition("the engine's first event", 30, () -> {
            if (!heard.isEmpty()) {
                return true;
            }
            System.gc();
            sleep(5);
            return false;
        });
        return heard;
    }

    // Young collections back to back: the figures against the notifications, and the account.
    private static void allocating(String mode, int megabytes) throws Exception {
        GCCompletionBroadcaster broadcaster = GCCompletionBroadcaster.get();
        ConcurrentLinkedQueue<GCCompletion> heard = listenUntilFirst(broadcaster);
        // From the next event on: the counts its missedBefore is reckoned from are the last one's.
        GCCompletion first = heard.peek();
        // From a moment when the events heard tell exactly the counts: the later ones are the
        // run's, reckoned from those counts.
        long[] start = new long[BEANS.size()];
        int[] startIndex = new int[1];
        long[] published = new long[1];
        awaitCondition("a moment when the events tell the counts", 30, () -> {
            long before = broadcaster.completions();
            List<GCCompletion> copy = new ArrayList<>(heard);
            long[] now = counts();
            if (before != broadcaster.completions() || copy.size() != heard.size()
                    || !java.util.Arrays.equals(told(copy), now)) {
                return false;
            }
            System.arraycopy(now, 0, start, 0, now.length);
            startIndex[0] = copy.size();
            published[0] = before;
            return true;
        });
        long publishedAtStart = published[0];
        for (int i = 0; i < startIndex[0]; i++) {
            heard.poll();
        }
        allocate(megabytes);
        long[] end = counts();
        AtomicLong accountedAt = new AtomicLong(-1);
        List<List<GCCompletion>> settledEvents = new ArrayList<>();
        long[][] settledCounts = new long[1][];
        // Settled: every collection the beans counted is an event, in one, or missed. One that
        // woke nobody is counted by the next event: a System.gc() now and then makes one.
        long[] nextCollection = {System.nanoTime() + TimeUnit.SECONDS.toNanos(1)};
        awaitCondition("every counted collection accounted for", 60, () -> {
            if (System.nanoTime() - nextCollection[0] > 0) {
                System.gc();
                nextCollection[0] = System.nanoTime() + TimeUnit.SECONDS.toNanos(1);
            }
            long[] now = counts();
            if (!java.util.Arrays.equals(now, counts())) {
                return false;
            }
            List<GCCompletion> copy = new ArrayList<>(heard);
            if (accounted(copy) == counted(start, now)
                    && broadcaster.completions() - publishedAtStart == copy.size()
                    && java.util.Arrays.equals(now, counts())) {
                accountedAt.set(NOTIFIED.size());
                settledEvents.add(copy);
                settledCounts[0] = now;
                return true;
            }
            lastAccount = accounted(copy) + " accounted for of " + counted(start, now)
                    + " counted; " + copy.size() + " events heard of "
                    + (broadcaster.completions() - publishedAtStart) + " published";
            return false;
        });
        long[] settled = settledCounts[0];
        List<GCCompletion> events = settledEvents.get(0);
        long notifiedWhenAccounted = accountedAt.get();
        awaitCondition("every counted collection notified", 90,
                () -> allNotified(start, settled));
        int vm = 0;
        int bean = 0;
        int without = 0;
        for (GCCompletion e : events) {
            if (e.collectorName() == null || e.kind() == GCCompletion.Kind.CYCLE) {
                continue;
            }
            GcInfo info = NOTIFIED.get(key(e.collectorName(), e.gcId()));
            check(info != null, "no notification for " + e.collectorName() + " id " + e.gcId()
                    + ": " + e);
            long after = heapSum(info.getMemoryUsageAfterGc());
            switch (e.heapFigureSource()) {
                case VM_EXTENSION:
                    vm++;
                    check(e.heapUsedAfter() == after, "a VM figure of another collection: " + e
                            + "; its notification says " + after + "; the figure is "
                            + owners(e.heapUsedAfter()) + "; events around it: "
                            + around(events, e));
                    break;
                case COLLECTOR_BEAN:
                    bean++;
                    check(e.heapUsedAfter() == after
                            && e.heapUsedBefore() == heapSum(info.getMemoryUsageBeforeGc()),
                            "a bean figure of another collection: " + e + "; notified "
                                    + heapSum(info.getMemoryUsageBeforeGc()) + " -> " + after);
                    break;
                default:
                    without++;
                    check(!"NONE".equals(gap(e)),
                            "no figure and no reason: " + e);
            }
            check(e.durationMillis() == -1 || e.durationMillis() == info.getDuration(),
                    "the duration of another collection: " + e);
        }
        if (!vmMeasuresNoFigure()) {
            // The emulated road: the VM's figure is published, where it is certain.
            check(vm > 0, "no event carried the VM's figure: " + events.size() + " events");
        }
        print(mode + ": " + heard.size() + " events (first " + first + "): " + vm
                + " with the VM's figure, " + bean + " with the bean's, " + without
                + " without; " + counted(start, settled) + " collections counted, all accounted"
                + " for; notifications still held back then: "
                + (NOTIFIED.size() - notifiedWhenAccounted) + "; counts "
                + java.util.Arrays.toString(start) + " -> " + java.util.Arrays.toString(end));
        if (mode.equals("slow-listener")) {
            // Nothing Kestrom needs waits on the JMX thread: its account was complete while the
            // slow listener still held notifications back.
            check(notifiedWhenAccounted < NOTIFIED.size(), "the events were accounted for"
                    + " only once every notification had come through the slow listener");
        }
    }

    // One System.gc() at a time: its collections, one pause by the witness, are one event.
    private static void samePause(int calls) throws Exception {
        GCCompletionBroadcaster broadcaster = GCCompletionBroadcaster.get();
        ConcurrentLinkedQueue<GCCompletion> heard = listenUntilFirst(broadcaster);
        int together = 0;
        int checked = 0;
        for (int i = 0; i < calls; i++) {
            // Quiet first: nothing in flight, so that this call's pause is the only one.
            awaitCondition("quiet before call " + i, 30, () -> {
                long[] now = counts();
                return java.util.Arrays.equals(now, counts()) && accounted(heard) > 0
                        && lastCountsTold(heard, now);
            });
            long[] before = counts();
            long pausesBefore = GcWitness.finishedCollections();
            int heardBefore = heard.size();
            System.gc();
            long[] after = counts();
            long pauses = GcWitness.finishedCollections() - pausesBefore;
            awaitCondition("the event of call " + i, 30, () -> lastCountsTold(heard, after));
            long moved = counted(before, after);
            if (pauses != 1 || moved == 0) {
                // Another collection came as well (a concurrent cycle's pause): not this case.
                continue;
            }
            List<GCCompletion> copy = new ArrayList<>(heard);
            List<GCCompletion> events = copy.subList(heardBefore, copy.size());
            awaitCondition("notifications of call " + i, 30, () -> allNotified(before, after));
            check(events.size() == 1, "one pause, " + moved + " collections, " + events.size()
                    + " events: " + events);
            GCCompletion e = events.get(0);
            check(e.missedBefore() == 0, "a collection of the same pause counted as missed: " + e);
            check(1 + samePause(e).size() == moved, moved + " collections in one pause, the"
                    + " event tells of " + (1 + samePause(e).size()) + ": " + e);
            GcInfo named = NOTIFIED.get(key(e.collectorName(), e.gcId()));
            check(named != null, "no notification for " + e);
            for (Map.Entry<String, Long> other : samePause(e).entrySet()) {
                GcInfo earlier = NOTIFIED.get(key(other.getKey(), other.getValue()));
                check(earlier != null, "no notification for " + other + " of " + e);
                check(earlier.getEndTime() <= named.getStartTime()
                        && heapSum(earlier.getMemoryUsageAfterGc())
                        == heapSum(named.getMemoryUsageBeforeGc()),
                        "the event is named after the collection that ended first: " + e
                                + "; " + other.getKey() + " ended at " + earlier.getEndTime()
                                + ", " + e.collectorName() + " began at " + named.getStartTime());
            }
            if (e.heapUsedAfter() >= 0) {
                check(e.heapUsedAfter() == heapSum(named.getMemoryUsageAfterGc()),
                        "not the figure the pause left: " + e + "; notified "
                                + heapSum(named.getMemoryUsageAfterGc()));
            }
            together += samePause(e).isEmpty() ? 0 : 1;
            checked++;
            if (i == 0 || !samePause(e).isEmpty() && together == 1) {
                print("  " + e);
            }
        }
        check(checked >= calls / 2, "only " + checked + " of " + calls
                + " System.gc() calls were a pause of their own");
        print("same-pause: " + checked + " System.gc() pauses, each one event, none missed; "
                + together + " with collections of the same pause told");
    }

    // A storm of System.gc() calls; waiters note the counts before each call.
    private static void ownId(int waits) throws Exception {
        GCCompletionBroadcaster broadcaster = GCCompletionBroadcaster.get();
        // The engine up before the storm: its first start reads Kestrom's class files, which a
        // storm of full collections on one or two cores can stretch past the waits' time-out.
        Thread first = new Thread(() -> {
            try {
                broadcaster.awaitCompletion(30, TimeUnit.SECONDS);
            } catch (TimeoutException | InterruptedException ignored) {
                // The check below still runs; this only warms the engine.
            }
        }, "first");
        first.start();
        while (first.isAlive()) {
            System.gc();
            first.join(100);
        }
        AtomicBoolean storming = new AtomicBoolean(true);
        // A moment between the collections: back to back with no gap, the collector's threads
        // take every core of a small machine and nothing else runs, the waiters not even begun.
        Thread storm = new Thread(() -> {
            while (storming.get()) {
                System.gc();
                LockSupport.parkNanos(200_000L);
            }
        }, "storm");
        storm.setDaemon(true);
        AtomicLong done = new AtomicLong();
        AtomicLong stale = new AtomicLong();
        ConcurrentLinkedQueue<String> staleOnes = new ConcurrentLinkedQueue<>();
        List<Thread> waiters = new ArrayList<>();
        for (int t = 0; t < 4; t++) {
            Thread waiter = new Thread(() -> {
                while (done.get() < waits) {
                    long[] before = counts();
                    GCCompletion e;
                    try {
                        e = broadcaster.awaitCompletion(10, TimeUnit.SECONDS);
                    } catch (TimeoutException | InterruptedException ex) {
                        staleOnes.add("no completion within 10 s: " + ex);
                        stale.incrementAndGet();
                        return;
                    }
                    int index = BEANS.size();
                    for (int b = 0; b < BEANS.size(); b++) {
                        if (BEANS.get(b).getName().equals(e.collectorName())) {
                            index = b;
                        }
                    }
                    if (index < BEANS.size() && e.gcId() <= before[index]) {
                        stale.incrementAndGet();
                        staleOnes.add(e + " (" + e.collectorName() + " had counted "
                                + before[index] + " before the call)");
                    }
                    done.incrementAndGet();
                }
            }, "waiter-" + t);
            waiter.setDaemon(true);
            waiters.add(waiter);
        }
        storm.start();
        for (Thread waiter : waiters) {
            waiter.start();
        }
        for (Thread waiter : waiters) {
            waiter.join(TimeUnit.SECONDS.toMillis(150));
            check(!waiter.isAlive(), waiter.getName() + " still waiting");
        }
        storming.set(false);
        check(stale.get() == 0, stale.get() + " of " + done.get() + " waits returned a collection"
                + " counted before the call began, e.g. " + staleOnes.peek());
        print("own-id: " + done.get() + " waits under a System.gc() storm, none returned a"
                + " collection counted before it began; counts " + counts().length + " beans");
    }

    private static List<Object> hoard = new ArrayList<>();

    // A new, empty hoard once the old one is let go. Even that small allocation can fail while
    // the engine's threads still hold the room a collection just freed (they retry on their own
    // OutOfMemoryError); then collect and try again rather than end the check on it.
    private static List<Object> emptyHoard() {
        for (int i = 0; ; i++) {
            try {
                return new ArrayList<>();
            } catch (OutOfMemoryError full) {
                check(i < 100, "no room for an empty list after 100 collections");
                System.gc();
            }
        }
    }

    // Fills the heap until an allocation fails; what was taken stays in "hoard".
    private static void fillHeap() {
        for (int size = 1 << 20; size >= 64; size >>= 2) {
            try {
                for (;;) {
                    hoard.add(new byte[size]);
                }
            } catch (OutOfMemoryError full) {
                // Next, smaller blocks.
            }
        }
    }

    // A wait that a collection ends: System.gc() until it returns.
    private static void awaitOne(GCCompletionBroadcaster broadcaster) throws Exception {
        for (int i = 0; i < 300; i++) {
            Thread collector = new Thread(() -> {
                sleep(20);
                System.gc();
            });
            collector.setDaemon(true);
            collector.start();
            try {
                broadcaster.awaitCompletion(1, TimeUnit.SECONDS);
                return;
            } catch (TimeoutException again) {
                // The collection came before the wait: once more.
            }
        }
        fail("no wait ended in 300 tries");
    }

    private static void outOfMemory(int rounds) throws Exception {
        GCCompletionBroadcaster broadcaster = GCCompletionBroadcaster.get();
        AtomicLong calls = new AtomicLong();
        java.util.function.Consumer<GCCompletion> listener = e -> calls.incrementAndGet();
        // Once through every class the engine and a listener need, on a roomy heap: the test's
        // own failure to load one on the full heap would prove nothing. Then until the engine
        // has stopped, idle, so that the listener below starts a new one.
        java.util.function.Consumer<GCCompletion> warm = e -> { };
        broadcaster.addCompletionListener(warm);
        awaitOne(broadcaster);
        broadcaster.removeCompletionListener(warm);
        awaitCondition("the engine stopped, idle", 60, () -> {
            for (Thread t : Thread.getAllStackTraces().keySet()) {
                if (t.getName().startsWith("kestrom-gc-") && t.isAlive()) {
                    System.gc();
                    return false;
                }
            }
            return true;
        });
        // The engine's threads start with the listener, on a full heap.
        fillHeap();
        // Room for the engine's own objects, little more: its publisher starts on a full heap.
        // Where the room was too little for the caller's part, a little more, and again.
        boolean added = false;
        for (int attempt = 0; attempt < 16 && !added; attempt++) {
            long freed = 0;
            while (freed < (256 << 10) && !hoard.isEmpty()) {
                freed += ((byte[]) hoard.remove(hoard.size() - 1)).length;
            }
            try {
                broadcaster.addCompletionListener(listener);
                added = true;
            } catch (OutOfMemoryError | LinkageError tooFull) {
                try {
                    broadcaster.removeCompletionListener(listener);
                } catch (OutOfMemoryError alsoFull) {
                    // Removed below with the next attempt's room, or never added.
                }
            }
        }
        if (!added) {
            hoard = null;
            fail("no room to add the listener after 16 tries");
        }
        for (int i = 0; i < rounds; i++) {
            fillHeap();
            // Let go before the next allocation, which would not fit.
            hoard = null;
            hoard = emptyHoard();
        }
        hoard = null;
        hoard = emptyHoard();
        long before = calls.get();
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(30);
        while (calls.get() == before) {
            check(System.nanoTime() - end < 0, "the listener was not told of any collection in"
                    + " 30 s of System.gc() calls after the storm");
            System.gc();
            sleep(20);
        }
        boolean recorder = false;
        boolean publisher = false;
        for (Thread t : Thread.getAllStackTraces().keySet()) {
            recorder |= t.getName().equals("kestrom-gc-broadcaster") && t.isAlive();
            publisher |= t.getName().equals("kestrom-gc-publisher") && t.isAlive();
        }
        check(recorder && publisher, "the engine's threads: recorder " + recorder
                + ", publisher " + publisher);
        print("out-of-memory: " + rounds + " rounds to OutOfMemoryError, the listener told "
                + calls.get() + " times, again after the storm; the engine's threads alive");
    }

    // Whether the latest events tell of every count in "now" (named, same pause or missed).
    private static boolean lastCountsTold(Iterable<GCCompletion> heard, long[] now) {
        long[] told = told(heard);
        for (int b = 0; b < now.length; b++) {
            if (told[b] < now[b] && !BEANS.get(b).getName().endsWith(" Cycles")) {
                return false;
            }
        }
        return true;
    }

    // Per bean, the highest id the events name or tell as in the same pause.
    private static long[] told(Iterable<GCCompletion> heard) {
        long[] told = new long[BEANS.size()];
        for (GCCompletion e : heard) {
            for (int b = 0; b < BEANS.size(); b++) {
                String name = BEANS.get(b).getName();
                if (name.equals(e.collectorName())) {
                    told[b] = Math.max(told[b], e.gcId());
                }
                Long same = samePause(e).get(name);
                if (same != null) {
                    told[b] = Math.max(told[b], same);
                }
            }
        }
        return told;
    }

    private static long accounted(Iterable<GCCompletion> events) {
        long units = 0;
        for (GCCompletion e : events) {
            if (e.collectorName() != null) {
                units += 1 + samePause(e).size();
            }
            units += e.missedBefore();
        }
        return units;
    }

    private static long counted(long[] from, long[] to) {
        long sum = 0;
        for (int b = 0; b < from.length; b++) {
            sum += to[b] - from[b];
        }
        return sum;
    }

    private static boolean allNotified(long[] from, long[] to) {
        for (int b = 0; b < from.length; b++) {
            for (long id = from[b] + 1; id <= to[b]; id++) {
                if (!NOTIFIED.containsKey(key(BEANS.get(b).getName(), id))) {
                    return false;
                }
            }
        }
        return true;
    }

    private static long[] counts() {
        long[] counts = new long[BEANS.size()];
        for (int b = 0; b < counts.length; b++) {
            counts[b] = Math.max(0, BEANS.get(b).getCollectionCount());
        }
        return counts;
    }

    private static long heapSum(Map<String, MemoryUsage> usage) {
        long sum = 0;
        for (Map.Entry<String, MemoryUsage> pool : usage.entrySet()) {
            if (HEAP_POOLS.contains(pool.getKey())) {
                sum += pool.getValue().getUsed();
            }
        }
        return sum;
    }

    // Read reflectively, so that this check runs against a library from before these accessors
    // (to show that it fails there): none told, no reason.
    @SuppressWarnings("unchecked")
    private static Map<String, Long> samePause(GCCompletion e) {
        try {
            return (Map<String, Long>) GCCompletion.class.getMethod("samePause").invoke(e);
        } catch (ReflectiveOperationException absent) {
            return java.util.Collections.emptyMap();
        }
    }

    private static String gap(GCCompletion e) {
        try {
            return String.valueOf(GCCompletion.class.getMethod("figureGap").invoke(e));
        } catch (ReflectiveOperationException absent) {
            return "UNKNOWN";
        }
    }

    // The collections whose notified figure after is this one.
    private static String owners(long figure) {
        List<String> owners = new ArrayList<>();
        for (Map.Entry<String, GcInfo> n : NOTIFIED.entrySet()) {
            if (heapSum(n.getValue().getMemoryUsageAfterGc()) == figure) {
                owners.add(n.getKey());
            }
        }
        return owners.isEmpty() ? "no collection's" : "that of " + owners;
    }

    private static String around(List<GCCompletion> events, GCCompletion e) {
        int at = events.indexOf(e);
        StringBuilder text = new StringBuilder();
        for (int i = Math.max(0, at - 3); i < Math.min(events.size(), at + 3); i++) {
            text.append("\n    ").append(events.get(i));
        }
        return text.toString();
    }

    private static void addListener(NotificationListener listener) {
        for (GarbageCollectorMXBean bean : BEANS) {
            ((NotificationEmitter) bean).addNotificationListener(listener, null, null);
        }
    }

    private static String key(String collector, long id) {
        return collector + "#" + id;
    }

    // Reachable from a static field, so that the allocations cannot be proved dead.
    private static final byte[][] WINDOW = new byte[256][];

    private static void allocate(int megabytes) {
        long chunks = megabytes * 64L;
        for (long i = 0; i < chunks; i++) {
            byte[] chunk = new byte[16 * 1024];
            chunk[(int) (i & 1023)] = (byte) i;
            WINDOW[(int) (i % WINDOW.length)] = chunk;
        }
    }

    private static boolean vmMeasuresNoFigure() {
        for (String arg : ManagementFactory.getRuntimeMXBean().getInputArguments()) {
            if (arg.startsWith("-agentpath:") && arg.contains("KestromEmulator")) {
                return false;
            }
        }
        return true;
    }

    private static void awaitCondition(String what, long seconds, BooleanSupplier condition) {
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
        while (!condition.getAsBoolean()) {
            check(System.nanoTime() - end < 0, "waited " + seconds + " s for: " + what
                    + (lastAccount == null ? "" : " (" + lastAccount + ")"));
            sleep(2);
        }
    }

    private static void sleep(long millis) {
        try {
            Thread.sleep(millis);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    private static void print(String line) {
        System.out.println(line);
    }

    private static void check(boolean condition, String message) {
        if (!condition) {
            System.out.flush();
            System.err.println("FAIL: " + message);
            System.err.flush();
            Runtime.getRuntime().halt(1);
        }
    }

    private static void fail(String message) {
        check(false, message);
    }

    private static void startDeadline(String what, long seconds) {
        Thread deadline = new Thread(() -> {
            long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
            while (System.nanoTime() - end < 0) {
                sleep(100);
            }
            fail(what + ": not done after " + seconds + " s");
        }, "test-deadline");
        deadline.setDaemon(true);
        deadline.start();
    }
}
