package com.orvik.nusk.pelq.kestrom.bench;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.TreeMap;
import java.util.function.Function;

/**
 * The bench's targets: one table of definitions, each read off one JDK's runs. The targets are
 * ratios within one run; absolute figures go with the machine and its load.
 */
final class Targets {

    /** One target: its name as the table shows it, and how one JDK's runs meet it. */
    static final class Definition {
        /** The name, from what was measured; null when no JDK measured it. */
        final Function<Results, String> name;
        /** The cell for one JDK; null when that JDK did not measure it. */
        final Function<Results.Jdk, String> cell;

        Definition(Function<Results, String> name, Function<Results.Jdk, String> cell) {
            this.name = name;
            this.cell = cell;
        }
    }

    /** An evaluated target: its name and one cell per JDK, in the model's JDK order. */
    static final class Row {
        final String name;
        final List<String> cells;

        Row(String name, List<String> cells) {
            this.name = name;
            this.cells = cells;
        }
    }

    static final List<Definition> TABLE = Arrays.asList(
        new Definition(r -> "Kestrom median latency ≥ 10× lower than the MXBean listener's",
            j -> latencyRatio(j, "mxbean_ns", 10)),
        new Definition(r -> "Kestrom median latency ≥ 100× lower than JFR streaming's",
            j -> j.latency == null ? null : j.feature() < 14
                ? "n/a (no JFR streaming before JDK 14)" : latencyRatio(j, "jfr_ns", 100)),
        new Definition(r -> "Kestrom p99 latency < 2 ms", Targets::p99Bound),
        new Definition(r -> "GCCompletion with figure, collector and duration ≥ 5× sooner than"
                + " the MXBean notification at the median, to a waiter and to a listener, every"
                + " stop-the-world collector", Targets::eventLatency),
        new Definition(r -> "100 % of events on Serial, Parallel and G1 young and full"
                + " collections carry the notification's figure for the same id",
            Targets::figureShare),
        new Definition(r -> "Kestrom latency against the physical limit, a Java thread spinning on"
                + " the callback's count (reported as measured)", j -> toLimit(j, "spin_ns")),
        new Definition(r -> "Kestrom latency against the OS wake-up limit, a native thread woken"
                + " through a condition variable (reported as measured)",
            j -> toLimit(j, "native_ns")),
        new Definition(r -> wokeAllName(r, "direct", "waiting directly"),
            j -> wokeAll(j, "direct")),
        new Definition(r -> wokeAllName(r, "broadcaster", "through GCCompletionBroadcaster"),
            j -> wokeAll(j, "broadcaster")),
        new Definition(r -> lastWaiterName(r, 1000, 2), j -> lastWaiter(j, 1000, 2)),
        new Definition(r -> lastWaiterName(r, 10000, 15), j -> lastWaiter(j, 10000, 15)),
        new Definition(r -> "direct-waiter pause cost, per waiter (reported as measured)",
            Targets::directCost),
        new Definition(r -> costName(r, "broadcaster", "parked", "waiters through"
                + " GCCompletionBroadcaster", "≤ 1.05× the control with %s parked threads, paired"
                + " VMs"), j -> costRatio(j, "broadcaster", "parked", 1.05)),
        new Definition(r -> costName(r, "broadcaster", "signalled", "waiters through"
                + " GCCompletionBroadcaster", "against the fair control, %s threads woken once per"
                + " collection through a Condition, paired VMs (reported as measured)"),
            j -> costRatio(j, "broadcaster", "signalled", 0)),
        new Definition(r -> "share of the witness's finishes GCCompletionBroadcaster publishes"
                + " ≥ 99.5 % under allocation, every collector, with and without a 1 ms listener",
            Targets::allocationShare),
        new Definition(r -> "under back-to-back System.gc(), GCCompletionBroadcaster publishes at"
                + " least the share a thread looping on waitForGCCompletion gets",
            Targets::backToBackShare),
        new Definition(r -> r.jdks.isEmpty() ? null : "bytes allocated per"
                + " GCCompletionBroadcaster.awaitNext after a thread's first, goal 0",
            Targets::allocationPerWait));

    private Targets() {
    }

    /** Evaluates every definition once; a target no JDK measured is left out. */
    static List<Row> evaluate(Results results) {
        final List<Row> rows = new ArrayList<Row>();
        for (Definition d : TABLE) {
            final String name = d.name.apply(results);
            if (name == null) {
                continue;
            }
            final List<String> cells = new ArrayList<String>();
            boolean any = false;
            for (Results.Jdk j : results.jdks) {
                final String cell = d.cell.apply(j);
                any |= cell != null;
                cells.add(cell == null ? "not measured" : cell);
            }
            if (any) {
                rows.add(new Row(name, cells));
            }
        }
        return rows;
    }

    /** "met: 12.3×" or "missed: …", for a value against a bound it must reach or stay within. */
    static String verdict(double value, double bound, boolean atLeast, String detail) {
        final boolean met = atLeast ? value >= bound : value <= bound;
        final String by = met ? "met: " + Stats.ratio(value)
                : "missed: " + Stats.ratio(value) + String.format(Locale.ROOT,
                        " (%.0f%% %s the bound)", Math.abs(value / bound - 1) * 100,
                        atLeast ? "short of" : "over");
        return by + " (" + detail + ")";
    }

    private static String latencyRatio(Results.Jdk j, String other, double bound) {
        if (j.latency == null) {
            return null;
        }
        final Stats k = new Stats(j.latency.values("kestrom_ns"));
        final Stats o = new Stats(j.latency.values(other));
        if (k.empty() || o.empty()) {
            return null;
        }
        return verdict((double) o.median() / k.median(), bound, true,
                Stats.duration(k.median()) + " vs " + Stats.duration(o.median()));
    }

    private static String p99Bound(Results.Jdk j) {
        if (j.latency == null) {
            return null;
        }
        final Stats k = new Stats(j.latency.values("kestrom_ns"));
        if (k.empty()) {
            return null;
        }
        final long p99 = k.p99();
        return p99 < 2000000 ? "met: " + Stats.duration(p99)
                : "missed: " + Stats.duration(p99)
                        + String.format(Locale.ROOT, " (%.1f× the bound)", p99 / 2e6);
    }

    /** The notification's median over the event's, per collector, waiter and listener. */
    private static String eventLatency(Results.Jdk j) {
        final StringBuilder s = new StringBuilder();
        boolean met = true;
        for (Map.Entry<String, RawFile> e : j.latencyOn.entrySet()) {
            final RawFile f = e.getValue();
            if (!f.hasColumn("event_wait_ns")) {
                continue;
            }
            final Stats mx = new Stats(f.values("mxbean_ns"));
            final Stats wait = new Stats(f.values("event_wait_ns"));
            final Stats listen = new Stats(f.values("event_listener_ns"));
            if (mx.empty() || wait.empty() || listen.empty()) {
                met = false;
                s.append(s.length() == 0 ? "" : "; ").append(e.getKey())
                        .append(": no figure-carrying event (").append(f.missing("event_wait_ns"))
                        .append(" of ").append(f.measured().size()).append(" without)");
                continue;
            }
            final double w = (double) mx.median() / wait.median();
            final double l = (double) mx.median() / listen.median();
            met &= w >= 5 && l >= 5 && f.missing("event_wait_ns") == 0;
            s.append(s.length() == 0 ? "" : "; ").append(e.getKey()).append(' ')
                    .append(Stats.ratio(w)).append(" / ").append(Stats.ratio(l)).append(" (")
                    .append(Stats.duration(wait.median())).append(", ")
                    .append(Stats.duration(listen.median())).append(" vs ")
                    .append(Stats.duration(mx.median()));
            if (f.missing("event_wait_ns") > 0) {
                s.append("; ").append(f.missing("event_wait_ns")).append(" events without");
            }
            s.append(')');
        }
        return s.length() == 0 ? null : (met ? "met: " : "missed: ") + s
                + "; waiter / listener";
    }

    private static String figureShare(Results.Jdk j) {
        if (j.figures.isEmpty()) {
            return null;
        }
        long events = 0;
        long equal = 0;
        final StringBuilder s = new StringBuilder();
        for (RawFile f : j.figures.values()) {
            for (Map.Entry<String, long[]> b : Results.figureCounts(f).entrySet()) {
                events += b.getValue()[0];
                equal += b.getValue()[2];
                s.append(s.length() == 0 ? "" : ", ").append(b.getKey()).append(' ')
                        .append(b.getValue()[2]).append('/').append(b.getValue()[0]);
            }
        }
        return (events > 0 && equal == events ? "met: " : "missed: ") + count(equal) + " of "
                + count(events) + " (" + s + ")";
    }

    /** Kestrom's median and p99 as ratios to a limit's, measured in the same collections. */
    private static String toLimit(Results.Jdk j, String limit) {
        if (j.latency == null || !j.latency.hasColumn(limit)) {
            return null;
        }
        final Stats k = new Stats(j.latency.values("kestrom_ns"));
        final Stats l = new Stats(j.latency.values(limit));
        if (k.empty() || l.empty() || l.median() <= 0 || l.p99() <= 0) {
            return null;
        }
        return "median " + Stats.ratio((double) k.median() / l.median()) + ", p99 "
                + Stats.ratio((double) k.p99() / l.p99()) + " (" + Stats.duration(k.median())
                + " vs " + Stats.duration(l.median()) + "; p99 " + Stats.duration(k.p99()) + " vs "
                + Stats.duration(l.p99()) + ")";
    }

    /** The largest fan-out any JDK ran on a road, or 0. */
    private static int largestFanOut(Results r, String road) {
        int most = 0;
        for (Results.Jdk j : r.jdks) {
            if (!j.fanOut(road).isEmpty()) {
                most = Math.max(most, j.fanOut(road).lastKey());
            }
        }
        return most;
    }

    private static String wokeAllName(Results r, String road, String how) {
        final int n = largestFanOut(r, road);
        return n == 0 ? null : "all " + count(n) + " waiters woken by every collection, " + how;
    }

    private static String wokeAll(Results.Jdk j, String road) {
        final TreeMap<Integer, RawFile> runs = j.fanOut(road);
        if (runs.isEmpty()) {
            return null;
        }
        final Map.Entry<Integer, RawFile> e = runs.lastEntry();
        final RawFile f = e.getValue();
        final boolean met = f.roundsRun() > 0 && f.allWoke() == f.roundsRun()
                && f.roundsRun() == f.measured().size();
        return (met ? "met: " : "missed: ") + f.allWoke() + " of " + f.roundsRun()
                + " collections woke all " + count(e.getKey());
    }

    private static String lastWaiterName(Results r, int waiters, int millis) {
        for (Results.Jdk j : r.jdks) {
            if (j.fanOut("broadcaster").containsKey(waiters)) {
                return "last of " + count(waiters) + " GCCompletionBroadcaster waiters back ≤ "
                        + millis + " ms after the pause (median)";
            }
        }
        return null;
    }

    private static String lastWaiter(Results.Jdk j, int waiters, int millis) {
        final RawFile f = j.fanOut("broadcaster").get(waiters);
        if (f == null) {
            return null;
        }
        final Stats last = new Stats(f.values("last_ns"));
        if (last.empty()) {
            return "missed: no collection woke them all";
        }
        final RawFile direct = j.fanOut("direct").get(waiters);
        final String beside = direct == null || new Stats(direct.values("last_ns")).empty() ? ""
                : "; waiting directly: " + Stats.duration(
                        new Stats(direct.values("last_ns")).median());
        return (last.median() <= millis * 1000000L ? "met: " : "missed: ")
                + Stats.duration(last.median()) + beside;
    }

    private static String directCost(Results.Jdk j) {
        final RawFile direct = j.cost.get("direct");
        final RawFile agent = j.cost.get("agent");
        if (direct == null || agent == null) {
            return null;
        }
        final int n = j.costThreads("direct");
        final double extra = new Stats(direct.values("pause_ns")).median()
                - new Stats(agent.values("pause_ns")).median();
        final double inCallback = new Stats(direct.values("handler_ns")).median();
        return Stats.duration(extra / n) + " of pause per direct waiter (" + Stats.duration(extra)
                + " for " + count(n) + " over the agent with no waiter; "
                + Stats.duration(inCallback / n) + " per waiter of it inside Kestrom's callback)";
    }

    /** "pause with N <what> <against control>", N as measured; null when not run. */
    private static String costName(Results r, String config, String control, String what,
            String against) {
        for (Results.Jdk j : r.jdks) {
            if (j.cost.containsKey(config) && j.cost.containsKey(control)) {
                return "pause with " + count(j.costThreads(config)) + " " + what + " "
                        + String.format(Locale.ROOT, against, count(j.costThreads(control)));
            }
        }
        return null;
    }

    /**
     * The pause of a configuration against a control, VM by VM: the n-th VM of each ran one after
     * the other, so each pair shares the machine's state of the moment. The figure is the median
     * of the pairs' ratios of median pauses; a bound of 0 reports it as measured.
     */
    private static String costRatio(Results.Jdk j, String config, String control, double bound) {
        final List<RawFile> a = j.costRuns.get(config);
        final List<RawFile> b = j.costRuns.get(control);
        if (a == null || b == null) {
            return null;
        }
        final int pairs = Math.min(a.size(), b.size());
        final long[] permille = new long[pairs];
        int longer = 0;
        for (int i = 0; i < pairs; i++) {
            final double x = new Stats(a.get(i).values("pause_ns")).median();
            final double y = new Stats(b.get(i).values("pause_ns")).median();
            permille[i] = Math.round(1000 * x / y);
            longer += x > y ? 1 : 0;
        }
        final double ratio = new Stats(permille).median() / 1000.0;
        final String detail = "median of " + pairs + " paired VMs; " + longer + " of " + pairs
                + " longer; pooled " + Stats.duration(new Stats(j.cost.get(config)
                        .values("pause_ns")).median()) + " vs "
                + Stats.duration(new Stats(j.cost.get(control).values("pause_ns")).median());
        return bound > 0 ? verdict(ratio, bound, false, detail)
                : Stats.ratio(ratio) + " (" + detail + ")";
    }

    /** Bytes per awaitNext in the cost runs' broadcaster waiters, the first round left out. */
    private static String allocationPerWait(Results.Jdk j) {
        final RawFile f = j.cost.get("broadcaster");
        if (f == null || !f.hasColumn("alloc_bytes")) {
            return null;
        }
        final long waits = Stats.sum(f.values("waits"));
        if (waits == 0) {
            return null;
        }
        final long[] perRound = f.values("alloc_bytes");
        final long bytes = Stats.sum(perRound);
        int rounds = 0;
        for (long b : perRound) {
            rounds += b > 0 ? 1 : 0;
        }
        final RawFile direct = j.cost.get("direct");
        return (bytes == 0 ? "met: 0 B" : "missed: " + count(bytes) + " B in all ("
                + String.format(Locale.ROOT, "%.3f", (double) bytes / waits) + " B per awaitNext, in "
                + rounds + " of " + perRound.length + " rounds)") + " over " + count(waits)
                + " waits of " + count(j.costThreads("broadcaster")) + " waiters"
                + (direct == null ? "" : "; waitForGCCompletion: " + Report.bytesPerWait(direct)
                        + " per wait");
    }

    /** The broadcaster's lowest share over the allocation workloads, and where it fell. */
    private static String allocationShare(Results.Jdk j) {
        Results.Share worst = null;
        int met = 0;
        int runs = 0;
        for (Results.Share sh : j.shares) {
            if ("broadcaster".equals(sh.road) && "alloc".equals(sh.workload)) {
                runs++;
                met += sh.share() >= 0.995 ? 1 : 0;
                if (worst == null || sh.share() < worst.share()) {
                    worst = sh;
                }
            }
        }
        if (worst == null) {
            return null;
        }
        return (met == runs ? "met" : "missed") + ": " + met + " of " + runs + " runs; lowest "
                + Stats.percent(worst.share()) + " (" + worst.setting() + ", " + worst.listener()
                + ")";
    }

    private static String backToBackShare(Results.Jdk j) {
        Results.Share direct = null;
        final List<Results.Share> broadcaster = new ArrayList<Results.Share>();
        for (Results.Share sh : j.shares) {
            if ("gc-loop".equals(sh.workload)) {
                if ("direct".equals(sh.road)) {
                    direct = sh;
                } else if ("broadcaster".equals(sh.road)) {
                    broadcaster.add(sh);
                }
            }
        }
        if (direct == null || broadcaster.isEmpty()) {
            return null;
        }
        final StringBuilder s = new StringBuilder();
        boolean met = true;
        for (Results.Share b : broadcaster) {
            met &= b.share() >= direct.share();
            s.append(s.length() == 0 ? "" : ", ").append(Stats.percent(b.share()))
                    .append(" with ").append(b.listener());
        }
        return (met ? "met: " : "missed: ") + s + " vs " + Stats.percent(direct.share())
                + " directly";
    }

    static String count(long n) {
        return String.format(Locale.ROOT, "%,d", n);
    }
}
