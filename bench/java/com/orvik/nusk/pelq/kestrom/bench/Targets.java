package com.orvik.nusk.pelq.kestrom.bench;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.TreeMap;
import java.util.TreeSet;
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
        new Definition(r -> "full GCCompletion to a waiter ≤ 1.5× \"direct, then the exact figure"
                + " on the woken thread\" (young: the young bean's getLastGcInfo(); full: the heap"
                + " pools' getCollectionUsage() sum), median, young and full, every stop-the-world"
                + " collector", j -> toExact(j, "event_wait_ns", "exact_ns", 1.5)),
        new Definition(r -> "full GCCompletion to a waiter against \"direct, then getLastGcInfo()\","
                + " the read an event with the collection's duration and pools needs, full"
                + " collections, median (reported as measured)",
            j -> toExact(j, "event_wait_ns", "gcinfo_ns", 0)),
        new Definition(r -> "full GCCompletion to a listener ≤ 1.3× to a waiter, median, young and"
                + " full, every stop-the-world collector",
            j -> toExact(j, "event_listener_ns", "event_wait_ns", 1.3)),
        new Definition(r -> "p99 of the full GCCompletion ≤ the MXBean notification's p99, same"
                + " run, to a waiter and to a listener, young and full", Targets::tailBound),
        new Definition(r -> "first event of a fresh VM ≤ 1 ms after its pause (median of its"
                + " VMs, to a waiter; the slowest beside)", Targets::firstEvent),
        new Definition(r -> treeName(r), Targets::treeRatio),
        new Definition(r -> startupName(r, "watcher", "the one-flag watcher"),
            j -> startupCost(j, "watcher")),
        new Definition(r -> startupName(r, "jar", "the library jar alone (init() from the jar)"),
            j -> startupCost(j, "jar")),
        new Definition(r -> startupName(r, "empty-agent", "bound: -javaagent with an empty premain"
                + " (reported as measured)"), j -> startupCost(j, "empty-agent")),
        new Definition(r -> startupName(r, "watcher-eager", "the watcher with eager (reported as"
                + " measured)"), j -> startupCost(j, "watcher-eager")),
        new Definition(r -> aloneName(r, "mxbean", "Kestrom median latency ≥ 10× lower than the"
                + " MXBean listener's, each alone in its VM"),
            j -> aloneRatio(j, "mxbean", "mxbean_ns", "kestrom", "kestrom_ns", 10, true)),
        new Definition(r -> aloneName(r, "jfr", "Kestrom median latency ≥ 100× lower than JFR"
                + " streaming's, each alone in its VM"),
            j -> aloneRatio(j, "jfr", "jfr_ns", "kestrom", "kestrom_ns", 100, true)),
        new Definition(r -> aloneName(r, "event", "full GCCompletion to a waiter ≥ 5× sooner than"
                + " the MXBean notification at the median, each alone in its VM"),
            j -> aloneRatio(j, "mxbean", "mxbean_ns", "event", "event_wait_ns", 5, true)),
        new Definition(r -> aloneName(r, "exact", "full GCCompletion to a waiter ≤ 1.5× \"direct,"
                + " then the exact figure\", each alone in its VM"),
            j -> aloneRatio(j, "event", "event_wait_ns", "exact", "exact_ns", 1.5, false)),
        new Definition(r -> aloneName(r, "gcinfo", "full GCCompletion to a waiter against"
                + " \"direct, then getLastGcInfo()\", each alone in its VM (reported as measured)"),
            j -> aloneRatio(j, "event", "event_wait_ns", "gcinfo", "gcinfo_ns", 0, false)),
        new Definition(r -> aloneName(r, "kestrom", null) == null ? null : "Kestrom p99 latency"
                + " < 2 ms, alone in its VM (pooled over the VMs)", Targets::aloneP99),
        new Definition(r -> aloneName(r, "event", null) == null ? null : "p99 of the full"
                + " GCCompletion to a waiter ≤ the MXBean notification's p99, each alone in its VM"
                + " (pooled over the VMs)", j -> aloneTail(j, "")),
        new Definition(r -> aloneName(r, "young-exact", "young collections: full GCCompletion to"
                + " a waiter ≤ 1.5× \"direct, then the exact figure\" (the young bean's"
                + " getLastGcInfo()), each alone in its VM"),
            j -> aloneRatio(j, "young-event", "event_wait_ns", "young-exact", "exact_ns", 1.5,
                    false)),
        new Definition(r -> aloneName(r, "young-event", null) == null ? null : "young"
                + " collections: p99 of the full GCCompletion to a waiter ≤ the MXBean"
                + " notification's p99, each alone in its VM (pooled over the VMs)",
            j -> aloneTail(j, "young-")),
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
        return underTwoMillis(k.p99());
    }

    private static String underTwoMillis(long p99) {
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

    /** Every latency run of a JDK, full and young, with a label. */
    private static Map<String, RawFile> allLatency(Results.Jdk j) {
        final Map<String, RawFile> all = new java.util.LinkedHashMap<String, RawFile>();
        for (Map.Entry<String, RawFile> e : j.youngOn.entrySet()) {
            all.put(e.getKey() + " young", e.getValue());
        }
        for (Map.Entry<String, RawFile> e : j.latencyOn.entrySet()) {
            all.put(e.getKey() + " full", e.getValue());
        }
        return all;
    }

    /** Median of one column over another's, per latency run, against a bound it must stay in. */
    private static String toExact(Results.Jdk j, String column, String reference, double bound) {
        final StringBuilder s = new StringBuilder();
        boolean met = true;
        for (Map.Entry<String, RawFile> e : allLatency(j).entrySet()) {
            final RawFile f = e.getValue();
            if (!f.hasColumn(reference) || !f.hasColumn(column)) {
                continue;
            }
            final Stats a = new Stats(f.values(column));
            final Stats b = new Stats(f.values(reference));
            if (bound <= 0 && b.empty()) {
                continue;
            }
            s.append(s.length() == 0 ? "" : "; ").append(e.getKey()).append(' ');
            if (a.empty() || b.empty() || b.median() <= 0) {
                met = false;
                s.append("not measured");
                continue;
            }
            final double ratio = (double) a.median() / b.median();
            met &= bound <= 0 || ratio <= bound;
            s.append(Stats.ratio(ratio)).append(" (").append(Stats.duration(a.median()))
                    .append(" vs ").append(Stats.duration(b.median())).append(')');
        }
        return s.length() == 0 ? null : (bound <= 0 ? "" : met ? "met: " : "missed: ") + s;
    }

    /** The event's p99 against the notification's, each alone in its VMs, pooled. */
    private static String aloneP99(Results.Jdk j) {
        final List<RawFile> k = j.alone.get("kestrom");
        if (k == null) {
            return null;
        }
        final Stats st = new Stats(RawFile.merge(k).values("kestrom_ns"));
        if (st.empty()) {
            return "missed: not measured";
        }
        return underTwoMillis(st.p99()) + " (" + k.size() + " VMs, " + st.n() + " collections)";
    }

    /** The alone VMs' tails, pooled; {@code prefix} "young-" for the young collections' VMs. */
    private static String aloneTail(Results.Jdk j, String prefix) {
        final List<RawFile> e = j.alone.get(prefix + "event");
        final List<RawFile> m = j.alone.get(prefix + "mxbean");
        if (e == null || m == null) {
            return null;
        }
        final Stats w = new Stats(RawFile.merge(e).values("event_wait_ns"));
        final Stats mx = new Stats(RawFile.merge(m).values("mxbean_ns"));
        if (w.empty() || mx.empty()) {
            return "missed: not measured";
        }
        return (w.p99() <= mx.p99() ? "met: " : "missed: ") + Stats.duration(w.p99()) + " vs "
                + Stats.duration(mx.p99()) + " (" + e.size() + " and " + m.size() + " VMs, "
                + w.n() + " and " + mx.n() + " collections)";
    }

    private static String tailBound(Results.Jdk j) {
        final StringBuilder s = new StringBuilder();
        boolean met = true;
        for (Map.Entry<String, RawFile> e : allLatency(j).entrySet()) {
            final RawFile f = e.getValue();
            if (!f.hasColumn("event_wait_ns")) {
                continue;
            }
            final Stats mx = new Stats(f.values("mxbean_ns"));
            final Stats w = new Stats(f.values("event_wait_ns"));
            final Stats l = new Stats(f.values("event_listener_ns"));
            s.append(s.length() == 0 ? "" : "; ").append(e.getKey()).append(' ');
            if (mx.empty() || w.empty() || l.empty()) {
                met = false;
                s.append("not measured");
                continue;
            }
            met &= w.p99() <= mx.p99() && l.p99() <= mx.p99();
            s.append(Stats.duration(w.p99())).append(" / ").append(Stats.duration(l.p99()))
                    .append(" vs ").append(Stats.duration(mx.p99()));
        }
        return s.length() == 0 ? null : (met ? "met: " : "missed: ") + s
                + " (waiter / listener vs notification)";
    }

    private static String firstEvent(Results.Jdk j) {
        final StringBuilder s = new StringBuilder();
        boolean met = true;
        for (Map.Entry<String, List<RawFile>> e : j.first.entrySet()) {
            final Stats w = new Stats(RawFile.merge(e.getValue()).values("event_wait_ns"));
            final Stats l = new Stats(RawFile.merge(e.getValue()).values("event_listener_ns"));
            s.append(s.length() == 0 ? "" : "; ").append(e.getKey()).append(' ');
            if (w.empty()) {
                met = false;
                s.append("no event in ").append(e.getValue().size()).append(" VMs");
                continue;
            }
            met &= w.median() <= 1000000;
            s.append(Stats.duration(w.median())).append(", slowest ")
                    .append(Stats.duration(w.max())).append("; listener ")
                    .append(Stats.duration(l.empty() ? 0 : l.median())).append(" (")
                    .append(w.n()).append(" VMs)");
        }
        return s.length() == 0 ? null : (met ? "met: " : "missed: ") + s;
    }

    /**
     * The fan-out sizes run on both the broadcaster and the unpark tree, from 1,000 waiters up;
     * the largest one when none is that large (a smoke run).
     */
    private static List<Integer> treeSizes(Results.Jdk j) {
        final List<Integer> sizes = new ArrayList<Integer>();
        int most = 0;
        for (Integer n : j.fanOut("tree").keySet()) {
            if (j.fanOut("broadcaster").containsKey(n)) {
                most = Math.max(most, n);
                if (n >= 1000) {
                    sizes.add(n);
                }
            }
        }
        if (sizes.isEmpty() && most > 0) {
            sizes.add(most);
        }
        return sizes;
    }

    private static String treeName(Results r) {
        final TreeSet<Integer> sizes = new TreeSet<Integer>();
        for (Results.Jdk j : r.jdks) {
            sizes.addAll(treeSizes(j));
        }
        if (sizes.isEmpty()) {
            return null;
        }
        final StringBuilder of = new StringBuilder();
        for (Integer n : sizes) {
            of.append(of.length() == 0 ? "" : " and of ").append(count(n));
        }
        return "first of " + of + " GCCompletionBroadcaster waiters ≤ 1.5× a 4-ary unpark tree's"
                + " started from the end of the pause (median); the last beside; bound: the same"
                + " tree started once its root has read the collection's getLastGcInfo(), which"
                + " an event with the collection's figure and duration cannot do without";
    }

    private static String treeRatio(Results.Jdk j) {
        final List<Integer> sizes = treeSizes(j);
        if (sizes.isEmpty()) {
            return null;
        }
        final StringBuilder s = new StringBuilder();
        boolean met = true;
        for (Integer n : sizes) {
            final Stats bf = new Stats(j.fanOut("broadcaster").get(n).values("first_ns"));
            final Stats tf = new Stats(j.fanOut("tree").get(n).values("first_ns"));
            final Stats bl = new Stats(j.fanOut("broadcaster").get(n).values("last_ns"));
            final Stats tl = new Stats(j.fanOut("tree").get(n).values("last_ns"));
            s.append(s.length() == 0 ? "" : "; ").append(count(n)).append(": ");
            if (bf.empty() || tf.empty() || tf.median() <= 0) {
                met = false;
                s.append("no collection woke them");
                continue;
            }
            final double ratio = (double) bf.median() / tf.median();
            met &= ratio <= 1.5;
            s.append(Stats.ratio(ratio)).append(" (").append(Stats.duration(bf.median()))
                    .append(" vs ").append(Stats.duration(tf.median()));
            final RawFile read = j.fanOut("gcinfo-tree").get(n);
            final Stats rf = read == null ? null : new Stats(read.values("first_ns"));
            if (rf != null && !rf.empty()) {
                s.append("; bound ").append(Stats.duration(rf.median())).append(", ")
                        .append(Stats.ratio((double) rf.median() / tf.median()));
            }
            s.append("; last ").append(Stats.duration(bl.median())).append(" vs ")
                    .append(Stats.duration(tl.median())).append(')');
        }
        return (met ? "met: " : "missed: ") + s;
    }

    private static String startupName(Results r, String variant, String what) {
        for (Results.Jdk j : r.jdks) {
            if (j.startup != null && j.startup.hasColumn(variant + "_wall_ns")) {
                final String bound = variant.equals("watcher") || variant.equals("jar")
                        ? " adds ≤ 20 ms" : " adds";
                return what + bound + " to the start of `java Hello` (median of "
                        + j.startup.measured().size() + " paired runs: wall, CPU; classes"
                        + " loaded)";
            }
        }
        return null;
    }

    /** Median over the pairs of (variant − none), wall and CPU. */
    private static String startupCost(Results.Jdk j, String variant) {
        final RawFile f = j.startup;
        if (f == null || !f.hasColumn(variant + "_wall_ns")) {
            return null;
        }
        final long wall = pairedDelta(f, variant + "_wall_ns", "none_wall_ns");
        final long cpu = pairedDelta(f, variant + "_cpu_ns", "none_cpu_ns");
        final String detail = "CPU +" + Stats.duration(cpu) + "; " + count(f.metaLong("classes_"
                + variant)) + " classes vs " + count(f.metaLong("classes_none"));
        final boolean bounded = variant.equals("watcher") || variant.equals("jar");
        if (!bounded) {
            return "+" + Stats.duration(wall) + " wall, " + detail;
        }
        return (wall <= 20000000 ? "met: +" : "missed: +") + Stats.duration(wall) + " wall ("
                + detail + ")";
    }

    private static long pairedDelta(RawFile f, String column, String base) {
        final long[] a = f.values(column);
        final long[] b = f.values(base);
        final long[] d = new long[Math.min(a.length, b.length)];
        for (int i = 0; i < d.length; i++) {
            d[i] = a[i] - b[i];
        }
        return new Stats(d).median();
    }

    private static String aloneName(Results r, String mechanism, String name) {
        for (Results.Jdk j : r.jdks) {
            if (j.alone.containsKey(mechanism)) {
                return name + " (median of paired VMs' ratios of medians)";
            }
        }
        return null;
    }

    /**
     * Two mechanisms each alone in its VM: the n-th VM of one beside the n-th of the other, the
     * ratio of their medians (slow over fast when atLeast, else the one over its reference);
     * the median of those ratios against the bound.
     */
    private static String aloneRatio(Results.Jdk j, String slow, String slowColumn, String fast,
            String fastColumn, double bound, boolean atLeast) {
        final List<RawFile> a = j.alone.get(slow);
        final List<RawFile> b = j.alone.get(fast);
        if (a == null || b == null) {
            return null;
        }
        final int pairs = Math.min(a.size(), b.size());
        final long[] permille = new long[pairs];
        final long[] am = new long[pairs];
        final long[] bm = new long[pairs];
        for (int i = 0; i < pairs; i++) {
            final Stats x = new Stats(a.get(i).values(slowColumn));
            final Stats y = new Stats(b.get(i).values(fastColumn));
            if (x.empty() || y.empty() || y.median() <= 0) {
                return "missed: pair " + (i + 1) + " not measured";
            }
            am[i] = x.median();
            bm[i] = y.median();
            permille[i] = Math.round(1000.0 * x.median() / y.median());
        }
        final double ratio = new Stats(permille).median() / 1000.0;
        if (bound <= 0) {
            return Stats.ratio(ratio) + " (" + pairs + " pairs; " + Stats.duration(
                    new Stats(bm).median()) + " vs " + Stats.duration(new Stats(am).median()) + ")";
        }
        return verdict(ratio, bound, atLeast, pairs + " pairs; " + Stats.duration(
                new Stats(bm).median()) + " vs " + Stats.duration(new Stats(am).median()));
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
