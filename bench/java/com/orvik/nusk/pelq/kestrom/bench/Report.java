package com.orvik.nusk.pelq.kestrom.bench;

import java.io.File;
import java.io.IOException;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.TreeMap;

/**
 * Renders one bench run's model ({@link Results}) and its evaluated targets ({@link Targets}):
 * results.md, the plots' data and gnuplot script, and (when asked) the benchmark section of the
 * README. Each table is rendered once; the README block reuses what results.md shows.
 */
final class Report {

    static final String BEGIN = "<!-- bench:begin -->";
    static final String END = "<!-- bench:end -->";

    /** Cost configurations in table order, with what each one is. */
    static final String[][] COST = {
        {"none", "no Kestrom agent"},
        {"agent", "Kestrom agent, no waiter"},
        {"direct", "Kestrom agent, %s threads in waitForGCCompletion"},
        {"broadcaster", "Kestrom agent, %s threads in GCCompletionBroadcaster.awaitNext"},
        {"parked", "control: %s threads parked in Java (LockSupport.park), no Kestrom agent"},
        {"condition", "control: %s threads in Condition.await, never signalled, no Kestrom agent"},
        {"signalled", "fair control: %s threads each woken once per collection through"
                + " Condition.signalAll, no Kestrom agent"},
        {"mxbean", "GarbageCollectorMXBean listener armed, no Kestrom agent"},
        {"jfr", "JFR RecordingStream on jdk.GarbageCollection armed, no Kestrom agent"},
    };

    /** The latency run's columns in table order: column, what it delivered to, plot key. */
    static final String[][] LATENCY_ROWS = {
        {"kestrom_ns", "thread in `waitForGCCompletion` (Kestrom)", "Kestrom waitForGCCompletion"},
        {"mxbean_ns", "GarbageCollectorMXBean notification listener",
            "GarbageCollectorMXBean listener"},
        {"jfr_ns", "JFR RecordingStream, jdk.GarbageCollection", "JFR RecordingStream"},
        {"gcreturn_ns", "return of System.gc() itself", "return of System.gc()"},
        {"event_wait_ns", "GCCompletion with figure, collector and duration to a thread in"
                + " `awaitCompletion`", "GCCompletion to a waiter"},
        {"event_listener_ns", "GCCompletion with figure, collector and duration to a completion"
                + " listener", "GCCompletion to a listener"},
        {"exact_ns", "limit for the full event: thread back from `waitForGCCompletion` that then"
                + " reads the exact figure itself", "direct, then the exact figure"},
        {"gcinfo_ns", "bound for an event that carries the GcInfo: thread back from"
                + " `waitForGCCompletion` that then reads the collection's getLastGcInfo()",
            "direct, then getLastGcInfo()"},
        {"spin_ns", "limit: Java thread spinning on the count the finish callback writes",
            "limit: Java thread spinning"},
        {"native_ns", "limit: native thread woken through a condition variable by the callback",
            "limit: native thread woken"},
    };

    private final Results results;
    private final List<Targets.Row> targets;
    private final File out;
    private final boolean plots;

    private Report(Results results, File out, boolean plots) {
        this.results = results;
        this.targets = Targets.evaluate(results);
        this.out = out;
        this.plots = plots;
    }

    /** Writes the report; the options are in {@link Bench}'s usage. */
    static void main(Map<String, String> args) throws IOException {
        final Results results = Results.load(new File(Bench.required(args, "in")));
        final File out = new File(Bench.required(args, "out"));
        final Report report = new Report(results, out, "true".equals(args.get("plots")));
        out.mkdirs();
        final File plotDir = args.containsKey("plot-dir") ? new File(args.get("plot-dir"))
                : new File(out, "plot");
        plotDir.mkdirs();
        report.write(plotDir, args.get("readme"),
                args.containsKey("image-prefix") ? args.get("image-prefix") : "");
    }

    private void write(File plotDir, String readme, String imagePrefix) throws IOException {
        final String targetTable = targetTable();
        final Map<String, String> latency = new LinkedHashMap<String, String>();
        for (Results.Jdk jdk : results.jdks) {
            latency.put(jdk.name, latencyTable(jdk, jdk.latency));
        }

        final StringBuilder md = new StringBuilder();
        md.append("# Kestrom benchmarks\n\n");
        md.append(preamble());
        md.append("\n## Targets\n\n").append(targetTable).append('\n');
        for (Results.Jdk jdk : results.jdks) {
            md.append("## ").append(jdk.title()).append("\n\n");
            md.append(setupTable(jdk));
            md.append("\n### Latency: from the end of the collection's pause to delivery in Java\n\n")
                    .append(latency.get(jdk.name)).append(latencyPlot(jdk, ""));
            for (Map.Entry<String, RawFile> e : jdk.latencyOn.entrySet()) {
                if (e.getValue() != jdk.latency) {
                    md.append("\n### Latency with ").append(e.getKey()).append("\n\n")
                            .append(latencyTable(jdk, e.getValue()));
                }
            }
            for (Map.Entry<String, RawFile> e : jdk.youngOn.entrySet()) {
                md.append("\n### Latency on young collections with ").append(e.getKey())
                        .append("\n\n").append(latencyTable(jdk, e.getValue()));
            }
            md.append(aloneTable(jdk));
            md.append(firstTable(jdk));
            md.append('\n').append(fanOutTable(jdk));
            md.append('\n').append(costTable(jdk));
            md.append('\n').append(shareTable(jdk));
            md.append('\n').append(figureTable(jdk));
            md.append(startupTable(jdk));
            md.append('\n');
        }
        md.append(methodNotes());
        Files.write(new File(out, "results.md").toPath(),
                md.toString().getBytes(StandardCharsets.UTF_8));

        for (Results.Jdk jdk : results.jdks) {
            writeLatencyData(jdk, new File(plotDir, "latency-" + jdk.name + ".dat"));
        }
        writeFanOutData(new File(plotDir, "fanout.dat"));
        writeGnuplot(new File(plotDir, "plots.gp"));

        if (readme != null) {
            rewriteReadme(new File(readme), imagePrefix, targetTable, latency);
        }
    }

    private String preamble() {
        final StringBuilder s = new StringBuilder();
        s.append("Measured ").append(results.measured).append(" by `").append(results.command)
                .append("` on a ").append(results.cores()).append("-core machine");
        if (!results.machine.isEmpty()) {
            s.append(" (").append(results.machine).append(')');
        }
        s.append(". Each JVM run holds one configuration; figures are nearest-rank order statistics")
                .append(" over the measured collections (warm-up ones left out); negative values")
                .append(" are kept as measured.\n");
        if (results.smoke) {
            s.append("\n**Smoke run**: few collections and small thread counts; the figures only")
                    .append(" show that the bench works.\n");
        }
        for (String skipped : results.skipped) {
            s.append("\nSkipped: ").append(skipped).append(".\n");
        }
        return s.toString();
    }

    private String load(Results.Jdk jdk) {
        return jdk.loadBefore + " → " + jdk.loadAfter;
    }

    // ---- one JDK ----------------------------------------------------------------------------

    private String setupTable(Results.Jdk jdk) {
        final RawFile any = jdk.any();
        final StringBuilder s = new StringBuilder();
        s.append("| | |\n|---|---|\n");
        s.append("| command | `").append(results.command).append("` |\n");
        s.append("| JDK | ").append(any.meta("java_vendor", "?")).append(' ')
                .append(any.meta("java_version", "?")).append(", ").append(any.meta("vm", "?"))
                .append(", `").append(any.meta("java_home", "?")).append("` |\n");
        s.append("| collector | ").append(results.gc).append(" (beans: ")
                .append(any.meta("gc_beans", "?")).append(") |\n");
        s.append("| cores | ").append(any.meta("cores", "?")).append(" |\n");
        s.append("| heap set-up | `").append(heapFlags(any.meta("jvm_args", ""))).append("`, ")
                .append(liveObjects(any)).append(" live objects, the same in every run |\n");
        s.append("| clock check | CLOCK_MONOTONIC read in the agent fell between the two")
                .append(" System.nanoTime() reads around it in ")
                .append(any.metaLong("clock_check_samples") - any.metaLong("clock_check_outside"))
                .append(" of ").append(any.metaLong("clock_check_samples")).append(" reads |\n");
        s.append("| machine load | 1-minute load average ").append(load(jdk))
                .append(" (before → after this JDK's runs; other work on the machine")
                .append(" lengthens pauses and delays wake-ups) |\n");
        if (jdk.latencyCommand != null) {
            s.append("| JVM of the latency run | `").append(jdk.latencyCommand).append("` |\n");
        }
        return s.toString();
    }

    private static String heapFlags(String jvmArgs) {
        final StringBuilder s = new StringBuilder();
        for (String a : jvmArgs.split(" ")) {
            if (a.startsWith("-Xm") || a.startsWith("-XX:+Use") || a.startsWith("-Xss")) {
                s.append(s.length() == 0 ? "" : " ").append(a);
            }
        }
        return s.toString();
    }

    private static String liveObjects(RawFile f) {
        final Map<String, String> a = Bench.parse(f.meta("args", "x").split(" "));
        return Targets.count(Bench.intArg(a, "live", 100000));
    }

    /** The latency table with its lead-in and the pause line, without a heading. */
    private static String latencyTable(Results.Jdk jdk, RawFile f) {
        if (f == null) {
            return "No latency run.\n";
        }
        final StringBuilder s = new StringBuilder();
        final boolean young = "young".equals(f.meta("collections", "full"));
        s.append(f.measured().size()).append(young
                ? " young collections (the VM's own, from allocation, with live data held; "
                : " collections (System.gc() with live data, ")
                .append("each waited out before the next), every mechanism and limit armed in one VM.")
                .append(" The end of the pause is the last GarbageCollectionFinish callback.\n\n");
        s.append("| delivered to | n | not delivered | median | p90 | p99 | max | min |\n");
        s.append("|---|--:|--:|--:|--:|--:|--:|--:|\n");
        for (String[] r : LATENCY_ROWS) {
            if (!f.hasColumn(r[0])) {
                continue;
            }
            final Stats st = new Stats(f.values(r[0]));
            // Measured after full collections only.
            if (st.empty() && "gcinfo_ns".equals(r[0])) {
                continue;
            }
            s.append("| ").append(r[1]).append(" | ").append(st.n()).append(" | ")
                    .append(f.missing(r[0])).append(" | ");
            if (st.empty()) {
                s.append(("jfr_ns".equals(r[0]) && jdk.feature() < 14) ? "n/a before JDK 14"
                        : "—").append(" | | | | |\n");
            } else {
                s.append(Stats.duration(st.median())).append(" | ")
                        .append(Stats.duration(st.p90())).append(" | ")
                        .append(Stats.duration(st.p99())).append(" | ")
                        .append(Stats.duration(st.max())).append(" | ")
                        .append(Stats.duration(st.min())).append(" |\n");
            }
        }
        final Stats pause = new Stats(f.values("pause_ns"));
        s.append("\nPause of these collections: median ").append(Stats.duration(pause.median()))
                .append(", p90 ").append(Stats.duration(pause.p90())).append(".\n");
        return s.toString();
    }

    private String latencyPlot(Results.Jdk jdk, String imagePrefix) {
        if (!plots || jdk.latency == null) {
            return "";
        }
        return "\n![Latency distribution, " + jdk.name + "](" + imagePrefix + "latency-"
                + jdk.name + ".png)\n";
    }

    private static String fanOutTable(Results.Jdk jdk) {
        if (jdk.fanOut.isEmpty()) {
            return "No fan-out runs.\n";
        }
        final StringBuilder s = new StringBuilder();
        s.append("### Fan-out: many waiting threads, one collection\n\n");
        s.append("Time from the end of the pause until the last waiter has returned, per")
                .append(" collection; \"in the pause\" is the time Kestrom's")
                .append(" GarbageCollectionFinish callback took inside it (the VM's time between")
                .append(" the bench agent's two finish callbacks around it).\n\n");
        s.append("| waiters | road | collections | all woke | last waiter: median | p90 | max |")
                .append(" first waiter: median | median waiter | in the pause: median |")
                .append(" last waiter per waiter | allocated per wait |\n");
        s.append("|--:|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n");
        for (Map.Entry<String, TreeMap<Integer, RawFile>> road : jdk.fanOut.entrySet()) {
            for (Map.Entry<Integer, RawFile> e : road.getValue().entrySet()) {
                final RawFile f = e.getValue();
                final Stats last = new Stats(f.values("last_ns"));
                final Stats first = new Stats(f.values("first_ns"));
                final Stats median = new Stats(f.values("median_ns"));
                final Stats handler = new Stats(f.values("handler_ns"));
                final int n = f.measured().size();
                s.append(String.format(Locale.ROOT, "| %,d | %s | %d | %d of %d | ", e.getKey(),
                        road.getKey(), f.roundsRun(), f.allWoke(), f.roundsRun()));
                if (last.empty()) {
                    s.append("— | | | | | | | |\n");
                    continue;
                }
                s.append(Stats.duration(last.median())).append(" | ")
                        .append(Stats.duration(last.p90())).append(" | ")
                        .append(Stats.duration(last.max())).append(" | ")
                        .append(Stats.duration(first.median())).append(" | ")
                        .append(Stats.duration(median.median())).append(" | ")
                        .append(Stats.duration(handler.median())).append(" | ")
                        .append(Stats.duration((double) last.median() / e.getKey())).append(" | ")
                        .append(bytesPerWait(f)).append(" |\n");
                if (n < f.roundsRun()) {
                    s.append("| | | ").append(f.roundsRun() - n)
                            .append(" collections not counted (extra pauses or no stamp) | | | | | | | | | |\n");
                }
            }
        }
        s.append('\n');
        for (Map.Entry<String, TreeMap<Integer, RawFile>> road : jdk.fanOut.entrySet()) {
            s.append(growth(road.getValue(), road.getKey()));
        }
        return s.toString();
    }

    /** Bytes the waiters allocated per wait over the measured rounds, or "—". */
    static String bytesPerWait(RawFile f) {
        if (!f.hasColumn("alloc_bytes")) {
            return "—";
        }
        final long waits = Stats.sum(f.values("waits"));
        return waits == 0 ? "—" : String.format(Locale.ROOT, "%,.0f B",
                (double) Stats.sum(f.values("alloc_bytes")) / waits);
    }

    private static String growth(TreeMap<Integer, RawFile> runs, String road) {
        if (runs.size() < 2) {
            return "";
        }
        final Map.Entry<Integer, RawFile> lo = runs.firstEntry();
        final Map.Entry<Integer, RawFile> hi = runs.lastEntry();
        final Stats a = new Stats(lo.getValue().values("last_ns"));
        final Stats b = new Stats(hi.getValue().values("last_ns"));
        if (a.empty() || b.empty()) {
            return "";
        }
        final double perWaiter = (double) (b.median() - a.median()) / (hi.getKey() - lo.getKey());
        final double exponent = Math.log((double) b.median() / a.median())
                / Math.log((double) hi.getKey() / lo.getKey());
        return String.format(Locale.ROOT, "Growth, %s: from %,d to %,d waiters the last waiter's"
                + " median grows by %s per added waiter (as waiters^%.2f).\n\n", road, lo.getKey(),
                hi.getKey(), Stats.duration(perWaiter), exponent);
    }

    private static String costTable(Results.Jdk jdk) {
        if (jdk.cost.isEmpty()) {
            return "No cost runs.\n";
        }
        final StringBuilder s = new StringBuilder();
        s.append("### Cost inside the collection\n\n");
        s.append("The pause is the JVMTI GarbageCollectionStart-to-GarbageCollectionFinish")
                .append(" interval of the bench agent, its finish stamped after every other agent's")
                .append(" callback; \"in Kestrom's callback\" is the part between the bench agent's")
                .append(" two finish callbacks. System.gc() is the whole call, safepoint included.\n\n");
        s.append("Each configuration ran in ").append(runsPerConfig(jdk)).append(" separate VMs, in")
                .append(" turn with the others, since one VM's pauses differ from the next one's by")
                .append(" as much as the effects looked for; the figures pool their collections.\n\n");
        s.append("| configuration | collections | pause: median | p90 | median of each VM |")
                .append(" ratio to no agent | in Kestrom's callback: median | System.gc(): median |")
                .append(" ratio to no agent |\n");
        s.append("|---|--:|--:|--:|--:|--:|--:|--:|--:|\n");
        final RawFile none = jdk.cost.get("none");
        final double basePause = none == null ? 0 : new Stats(none.values("pause_ns")).median();
        final double baseCall = none == null ? 0 : new Stats(none.values("gccall_ns")).median();
        for (String[] c : COST) {
            final RawFile f = jdk.cost.get(c[0]);
            if (f == null) {
                continue;
            }
            final String label = String.format(Locale.ROOT, c[1],
                    Targets.count(jdk.costThreads(c[0])));
            if (f.meta.containsKey("skipped")) {
                s.append("| ").append(label).append(" | — | ").append(f.meta("skipped", ""))
                        .append(" | | | | | | |\n");
                continue;
            }
            final Stats pause = new Stats(f.values("pause_ns"));
            final Stats handler = new Stats(f.values("handler_ns"));
            final Stats call = new Stats(f.values("gccall_ns"));
            s.append("| ").append(label).append(" | ").append(pause.n()).append(" | ")
                    .append(Stats.duration(pause.median())).append(" | ")
                    .append(Stats.duration(pause.p90())).append(" | ")
                    .append(perRunMedians(jdk.costRuns.get(c[0]))).append(" | ")
                    .append(basePause > 0 ? Stats.ratio(pause.median() / basePause) : "—")
                    .append(" | ").append(Stats.duration(handler.median())).append(" | ")
                    .append(Stats.duration(call.median())).append(" | ")
                    .append(baseCall > 0 ? Stats.ratio(call.median() / baseCall) : "—")
                    .append(" |\n");
        }
        return s.toString();
    }

    private static String shareTable(Results.Jdk jdk) {
        if (jdk.shares.isEmpty()) {
            return "";
        }
        final StringBuilder s = new StringBuilder();
        s.append("### Share of the collections published\n\n");
        s.append("The timestamping agent counts every GarbageCollectionFinish (the witness); each")
                .append(" road counts what it delivered: a thread looping on waitForGCCompletion,")
                .append(" GCCompletionBroadcaster's listener calls (a thread in awaitNext beside")
                .append(" them), the kestrom-watch agent's lines. Each row is one VM; the 1 ms")
                .append(" listener is a broadcaster listener that keeps its thread busy for")
                .append(" 1 ms.\n\n");
        s.append("| collector and workload | road | listener | witness finishes | published |")
                .append(" share | awaitNext returns |\n");
        s.append("|---|---|---|--:|--:|--:|--:|\n");
        for (Results.Share sh : jdk.shares) {
            s.append("| ").append(sh.setting()).append(" | ").append(sh.road).append(" | ")
                    .append(sh.listener()).append(" | ").append(sh.witness()).append(" | ")
                    .append(sh.published()).append(" | ").append(Stats.percent(sh.share()))
                    .append(" | ").append(sh.waiterReturns().replace("NA", "—")).append(" |\n");
        }
        return s.toString();
    }

    private static String figureTable(Results.Jdk jdk) {
        if (jdk.figures.isEmpty()) {
            return "";
        }
        final StringBuilder s = new StringBuilder();
        s.append("### GCCompletion's figure against the notification's\n\n");
        s.append("Young collections from allocating threads, then full ones from System.gc(); each")
                .append(" pause event's heap figure against the sum over the heap's pools of the")
                .append(" GarbageCollectorMXBean notification's memory after the collection, for the")
                .append(" same bean and id.\n\n");
        s.append("| collector | bean | events | with a figure | equal to the notification's |")
                .append(" no notification | share equal |\n|---|---|--:|--:|--:|--:|--:|\n");
        for (Map.Entry<String, RawFile> e : jdk.figures.entrySet()) {
            for (Map.Entry<String, long[]> b : Results.figureCounts(e.getValue()).entrySet()) {
                final long[] c = b.getValue();
                s.append("| ").append(e.getKey()).append(" | ").append(b.getKey()).append(" | ")
                        .append(c[0]).append(" | ").append(c[1]).append(" | ").append(c[2])
                        .append(" | ").append(c[3]).append(" | ")
                        .append(Stats.percent(c[0] == 0 ? 0 : (double) c[2] / c[0])).append(" |\n");
            }
        }
        return s.toString();
    }

    /** Each mechanism alone in its VM: per mechanism, its VMs' medians and p99s. */
    private static String aloneTable(Results.Jdk jdk) {
        if (jdk.alone.isEmpty()) {
            return "";
        }
        final Map<String, String> column = new LinkedHashMap<String, String>();
        column.put("kestrom", "kestrom_ns");
        column.put("exact", "exact_ns");
        column.put("gcinfo", "gcinfo_ns");
        column.put("event", "event_wait_ns");
        column.put("mxbean", "mxbean_ns");
        column.put("jfr", "jfr_ns");
        final StringBuilder s = new StringBuilder();
        s.append("\n### Each mechanism alone in its VM\n\n");
        s.append("The same System.gc() rounds with one mechanism armed in each VM (the MXBean and")
                .append(" JFR VMs without Kestrom); the n-th VM of each ran one after the other.")
                .append(" \"young-\" rows: the young collections' rounds (`-Xmn16m`), alone the")
                .append(" same way. Per VM: median / p99.\n\n");
        s.append("| mechanism | VMs | per VM: median / p99 | pooled median | pooled p99 |\n");
        s.append("|---|--:|---|--:|--:|\n");
        for (Map.Entry<String, List<RawFile>> e : jdk.alone.entrySet()) {
            // Young collections' VMs are named "young-" and their mechanism.
            final String c = column.get(e.getKey().replaceFirst("^young-", ""));
            if (c == null) {
                continue;
            }
            final StringBuilder each = new StringBuilder();
            for (RawFile f : e.getValue()) {
                final Stats st = new Stats(f.values(c));
                each.append(each.length() == 0 ? "" : ", ").append(st.empty() ? "—"
                        : Stats.duration(st.median()) + " / " + Stats.duration(st.p99()));
            }
            final Stats pooled = new Stats(RawFile.merge(e.getValue()).values(c));
            s.append("| ").append(e.getKey()).append(" | ").append(e.getValue().size())
                    .append(" | ").append(each).append(" | ")
                    .append(pooled.empty() ? "—" : Stats.duration(pooled.median())).append(" | ")
                    .append(pooled.empty() ? "—" : Stats.duration(pooled.p99())).append(" |\n");
        }
        return s.toString();
    }

    private static String firstTable(Results.Jdk jdk) {
        if (jdk.first.isEmpty()) {
            return "";
        }
        final StringBuilder s = new StringBuilder();
        s.append("\n### The first event of a fresh VM\n\n");
        s.append("One VM per row: Kestrom, a thread in awaitCompletion and a completion listener set")
                .append(" up, then the VM's first collection; from the end of its pause.\n\n");
        s.append("| collection | VM | pause | to the waiter | to the listener |\n");
        s.append("|---|--:|--:|--:|--:|\n");
        for (Map.Entry<String, List<RawFile>> e : jdk.first.entrySet()) {
            int vm = 0;
            for (RawFile f : e.getValue()) {
                vm++;
                final Stats p = new Stats(f.values("pause_ns"));
                final Stats w = new Stats(f.values("event_wait_ns"));
                final Stats l = new Stats(f.values("event_listener_ns"));
                s.append("| ").append(e.getKey()).append(" | ").append(vm).append(" | ")
                        .append(p.empty() ? "—" : Stats.duration(p.median())).append(" | ")
                        .append(w.empty() ? "—" : Stats.duration(w.median())).append(" | ")
                        .append(l.empty() ? "—" : Stats.duration(l.median())).append(" |\n");
            }
        }
        return s.toString();
    }

    private static String startupTable(Results.Jdk jdk) {
        final RawFile f = jdk.startup;
        if (f == null) {
            return "";
        }
        final StringBuilder s = new StringBuilder();
        s.append("\n### Start-up of `java Hello`\n\n");
        s.append(f.measured().size()).append(" pairs: one run of each variant per pair, the order")
                .append(" turning with each pair; added = median over the pairs of the variant's")
                .append(" time less the plain run's of the same pair. CPU is the child's user and")
                .append(" system time.\n\n");
        s.append("| variant | wall: median | added | CPU: median | added | classes loaded |\n");
        s.append("|---|--:|--:|--:|--:|--:|\n");
        for (String[] v : StartupRun.VARIANTS) {
            if (!f.hasColumn(v[0] + "_wall_ns")) {
                continue;
            }
            final Stats wall = new Stats(f.values(v[0] + "_wall_ns"));
            final Stats cpu = new Stats(f.values(v[0] + "_cpu_ns"));
            final long[] dw = delta(f, v[0] + "_wall_ns", "none_wall_ns");
            final long[] dc = delta(f, v[0] + "_cpu_ns", "none_cpu_ns");
            s.append("| ").append(v[1]).append(" | ").append(Stats.duration(wall.median()))
                    .append(" | ").append("none".equals(v[0]) ? "—"
                            : Stats.duration(new Stats(dw).median())).append(" | ")
                    .append(Stats.duration(cpu.median())).append(" | ")
                    .append("none".equals(v[0]) ? "—" : Stats.duration(new Stats(dc).median()))
                    .append(" | ").append(Targets.count(f.metaLong("classes_" + v[0])))
                    .append(" |\n");
        }
        return s.toString();
    }

    private static long[] delta(RawFile f, String column, String base) {
        final long[] a = f.values(column);
        final long[] b = f.values(base);
        final long[] d = new long[Math.min(a.length, b.length)];
        for (int i = 0; i < d.length; i++) {
            d[i] = a[i] - b[i];
        }
        return d;
    }

    private static int runsPerConfig(Results.Jdk jdk) {
        int most = 0;
        for (List<RawFile> runs : jdk.costRuns.values()) {
            most = Math.max(most, runs.size());
        }
        return most;
    }

    private static String perRunMedians(List<RawFile> runs) {
        final StringBuilder s = new StringBuilder();
        for (RawFile r : runs) {
            final Stats st = new Stats(r.values("pause_ns"));
            if (!st.empty()) {
                s.append(s.length() == 0 ? "" : ", ").append(Stats.duration(st.median()));
            }
        }
        return s.toString();
    }

    // ---- all JDKs ---------------------------------------------------------------------------

    private String targetTable() {
        final StringBuilder s = new StringBuilder();
        s.append("| target |");
        for (Results.Jdk j : results.jdks) {
            s.append(" JDK ").append(j.feature()).append(" |");
        }
        s.append("\n|---|");
        for (int i = 0; i < results.jdks.size(); i++) {
            s.append("---|");
        }
        s.append('\n');
        for (Targets.Row row : targets) {
            s.append("| ").append(row.name).append(" |");
            for (String cell : row.cells) {
                s.append(' ').append(cell).append(" |");
            }
            s.append('\n');
        }
        return s.toString();
    }

    private static String methodNotes() {
        return "## How it is measured\n\n"
                + "- The bench's own JVMTI agent (`bench/native/pause_clock.cpp`) is named twice,"
                + " before and after Kestrom, so its two environments' GarbageCollectionStart and"
                + " GarbageCollectionFinish callbacks bracket Kestrom's (HotSpot calls"
                + " environments in the order they were created). Each callback reads"
                + " CLOCK_MONOTONIC, the clock of System.nanoTime() on Linux, which every run"
                + " checks.\n"
                + "- Latency: the last finish callback is the end of the pause. A Kestrom waiter,"
                + " an MXBean listener and a JFR stream (default settings) are armed together;"
                + " each stamps System.nanoTime() first thing when it gets the collection. JFR"
                + " deliveries are matched to collections by the start time JFR reports. Two"
                + " limits run beside them: a Java thread that spins on the agent's count of"
                + " finishes (read through JNI; it sees the end of the pause as soon as the VM"
                + " lets Java threads run), and a native thread, which no safepoint holds, that the"
                + " last finish callback wakes through a condition variable.\n"
                + "- The exact figure, the full event's reference: a second thread in"
                + " waitForGCCompletion that, once back, reads the heap in use after the collection"
                + " itself, the cheapest exact way: after a full collection the sum of the heap"
                + " pools' getCollectionUsage(), after a young one the young bean's"
                + " getLastGcInfo() (heap pools of its usage after the collection). After a full"
                + " collection, a third such thread reads the collection's getLastGcInfo(), which"
                + " an event with the collection's duration and pools' figures cannot do"
                + " without.\n"
                + "- Young collections: the bench's thread allocates short-lived arrays until a"
                + " pause has finished (`-Xmn16m`); JFR is not armed there (its deliveries are"
                + " matched to System.gc() calls).\n"
                + "- Alone: the latency rounds with a single mechanism armed per VM (the MXBean and"
                + " JFR VMs carry no Kestrom agent); the n-th VM of each ran one after the other,"
                + " and the targets take the median of the pairs' ratios.\n"
                + "- First event: one fresh VM per row, its first collection after Kestrom, a"
                + " waiter in awaitCompletion and a listener are set up.\n"
                + "- Unpark tree: the broadcaster's fan-out control; a thread in"
                + " waitForGCCompletion (not counted) unparks four parked waiters, each waiter"
                + " four more as it wakes. Its bound for an event that carries the GcInfo,"
                + " \"gcinfo-tree\": the same tree, whose root first reads the collection's"
                + " getLastGcInfo(). On G1 that read, like the first allocation of any thread"
                + " after a pause, waits for the heap lock, which the thread that asked for the"
                + " collection holds until its request returns; the tree itself allocates"
                + " nothing.\n"
                + "- Start-up: `java Hello` started by the bench on the same JDK, each variant"
                + " once per pair in an order that turns with every pair; wall time from start to"
                + " exit, CPU from getrusage(RUSAGE_CHILDREN); classes from one more run each with"
                + " -Xlog:class+load.\n"
                + "- Fan-out: before each collection every waiter is back in its wait; every"
                + " waiter stamps its return and which collection it saw. \"Allocated per wait\""
                + " is what the waiting threads allocated per wait, from"
                + " com.sun.management.ThreadMXBean.getThreadAllocatedBytes read between rounds,"
                + " warm-up rounds (a thread's first wait among them) left out.\n"
                + "- Cost: the same heap and live data in every configuration; one JVM per"
                + " configuration. The VMs of one repetition run one after the other, so a"
                + " configuration and a control of the same repetition form a pair.\n"
                + "- Share: each road in a VM of its own; the witness is the agent's count of"
                + " GarbageCollectionFinish events between the start and the end of the workload,"
                + " after which the run waits until neither count moves for 300 ms.\n";
    }

    // ---- plots ------------------------------------------------------------------------------

    private static final String[] FAN_OUT_ROADS = {"direct", "broadcaster"};

    private static void writeLatencyData(Results.Jdk jdk, File file) throws IOException {
        try (PrintWriter w = Bench.open(file.getPath())) {
            for (String[] row : LATENCY_ROWS) {
                final String c = row[0];
                w.println("# " + c + ": microseconds, cumulative fraction (values <= 0 left out)");
                final Stats st = new Stats(jdk.latency == null || !jdk.latency.hasColumn(c)
                        ? new long[0] : jdk.latency.values(c));
                for (int i = 0; i < st.n(); i++) {
                    if (st.sorted[i] > 0) {
                        w.printf(Locale.ROOT, "%.3f %.5f%n", st.sorted[i] / 1e3,
                                (i + 1) / (double) st.n());
                    }
                }
                if (st.empty()) {
                    w.println("NaN NaN");
                }
                w.println();
                w.println();
            }
        }
    }

    private void writeFanOutData(File file) throws IOException {
        try (PrintWriter w = Bench.open(file.getPath())) {
            for (Results.Jdk jdk : results.jdks) {
                for (String road : FAN_OUT_ROADS) {
                    w.println("# " + jdk.name + " " + road
                            + ": waiters, last-waiter median µs, p90 µs, in-pause callback µs");
                    boolean any = false;
                    for (Map.Entry<Integer, RawFile> e : jdk.fanOut(road).entrySet()) {
                        final Stats last = new Stats(e.getValue().values("last_ns"));
                        final Stats handler = new Stats(e.getValue().values("handler_ns"));
                        if (!last.empty()) {
                            w.printf(Locale.ROOT, "%d %.3f %.3f %.3f%n", e.getKey(),
                                    last.median() / 1e3, last.p90() / 1e3, handler.median() / 1e3);
                            any = true;
                        }
                    }
                    if (!any) {
                        w.println("NaN NaN NaN NaN");
                    }
                    w.println();
                    w.println();
                }
            }
        }
    }

    private void writeGnuplot(File file) throws IOException {
        final String dir = file.getParentFile().getAbsolutePath();
        final String pngDir = out.getAbsolutePath();
        final StringBuilder g = new StringBuilder();
        g.append("set terminal pngcairo size 1000,620 font 'DejaVu Sans,11'\n");
        g.append("set grid\nset key outside bottom center horizontal\nset logscale x 10\n");
        for (Results.Jdk jdk : results.jdks) {
            if (jdk.latency == null) {
                continue;
            }
            g.append("set output '").append(pngDir).append("/latency-").append(jdk.name)
                    .append(".png'\n");
            g.append("set title 'From the end of the GC pause to delivery in Java: ")
                    .append(jdk.title().replace("'", "")).append(", ").append(results.gc)
                    .append(", ").append(jdk.latency.measured().size()).append(" collections'\n");
            g.append("set xlabel 'latency (µs, log scale)'\nset ylabel 'fraction of collections'\n");
            g.append("set yrange [0:1]\nset xrange [*:*]\nset format x '10^{%L}'\n");
            final String d = dir + "/latency-" + jdk.name + ".dat";
            g.append("plot ");
            for (int i = 0; i < LATENCY_ROWS.length; i++) {
                final String c = LATENCY_ROWS[i][0];
                final String dashes = "gcreturn_ns".equals(c) ? " dt 2"
                        : "spin_ns".equals(c) || "native_ns".equals(c) ? " dt 3" : "";
                g.append(i == 0 ? "" : ", \\\n     ").append("'").append(d).append("' index ")
                        .append(i).append(" using 1:2 with steps lw ")
                        .append(dashes.isEmpty() ? 2 : 1).append(dashes).append(" title '")
                        .append(LATENCY_ROWS[i][2]).append("'");
            }
            g.append('\n');
        }
        g.append("set terminal pngcairo size 1200,560 font 'DejaVu Sans,11'\n");
        g.append("set output '").append(pngDir).append("/fanout.png'\n");
        g.append("set multiplot layout 1,2 title 'Fan-out: one collection, many waiting threads (")
                .append(results.gc).append(")'\n");
        g.append("set logscale xy 10\nset yrange [*:*]\nset format x '10^{%L}'\nset format y '10^{%L}'\n");
        g.append("set key inside left top vertical\nset xlabel 'waiting threads'\n");
        final String f = dir + "/fanout.dat";
        for (int panel = 0; panel < 2; panel++) {
            g.append(panel == 0
                    ? "set title 'last waiter returned, after the pause (median)'\nset ylabel 'µs'\n"
                    : "set title 'time inside the pause in Kestrom''s callback (median)'\nset ylabel 'µs'\n");
            g.append("plot ");
            int index = 0;
            for (int j = 0; j < results.jdks.size(); j++) {
                for (int road = 0; road < FAN_OUT_ROADS.length; road++) {
                    if (index > 0) {
                        g.append(", \\\n     ");
                    }
                    g.append("'").append(f).append("' index ").append(index).append(" using 1:")
                            .append(panel == 0 ? 2 : 4).append(" with linespoints lw 2 pt ")
                            .append(road == 0 ? 7 : 5).append(" dt ").append(j + 1)
                            .append(" title 'JDK ").append(results.jdks.get(j).feature())
                            .append(' ').append(FAN_OUT_ROADS[road]).append("'");
                    index++;
                }
            }
            g.append('\n');
        }
        g.append("unset multiplot\n");
        Files.write(file.toPath(), g.toString().getBytes(StandardCharsets.UTF_8));
    }

    // ---- README -----------------------------------------------------------------------------

    /** Replaces the README's benchmark block with the target table and each JDK's latency table. */
    private void rewriteReadme(File readme, String prefix, String targetTable,
            Map<String, String> latency) throws IOException {
        final String text = new String(Files.readAllBytes(readme.toPath()), StandardCharsets.UTF_8);
        final int b = text.indexOf(BEGIN);
        final int e = text.indexOf(END);
        if (b < 0 || e < b) {
            throw new IOException(readme + ": no " + BEGIN + " ... " + END + " section");
        }
        final StringBuilder s = new StringBuilder();
        s.append("\n").append(preamble().replace("\n\n", "\n")).append("Full tables: [")
                .append(prefix).append("results.md](").append(prefix).append("results.md).\n\n");
        s.append(targetTable).append('\n');
        for (Results.Jdk jdk : results.jdks) {
            s.append("**").append(jdk.title()).append("** — collector ").append(results.gc)
                    .append(", ").append(jdk.any().meta("cores", "?")).append(" cores, command `")
                    .append(results.command).append("`, machine load ").append(load(jdk))
                    .append("\n\n");
            s.append(latency.get(jdk.name)).append(latencyPlot(jdk, prefix)).append('\n');
        }
        if (plots) {
            s.append("![Fan-out against waiters](").append(prefix).append("fanout.png)\n");
        }
        final String updated = text.substring(0, b + BEGIN.length()) + s + text.substring(e);
        Files.write(readme.toPath(), updated.getBytes(StandardCharsets.UTF_8));
    }
}
