package com.orvik.nusk.pelq.kestrom.bench;

import java.io.File;
import java.io.IOException;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.text.SimpleDateFormat;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.Comparator;
import java.util.Date;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.TimeZone;
import java.util.TreeMap;

/**
 * Turns the runs' raw files into results.md, the plots' data and gnuplot script, and (when asked)
 * the benchmark section of the README.
 *
 * <p>Raw layout: {@code RAWDIR/<jdk>/latency.tsv}, {@code fanout-<road>-<threads>.tsv},
 * {@code cost-<configuration>.tsv}, each with a {@code .cmd} beside it holding its command, and
 * {@code RAWDIR/missing-jdks.txt} naming the JDKs that were not present.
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
        {"condition", "%s threads parked in Condition.await (the broadcaster's way), no Kestrom"
                + " agent"},
        {"mxbean", "GarbageCollectorMXBean listener armed, no Kestrom agent"},
        {"jfr", "JFR RecordingStream on jdk.GarbageCollection armed, no Kestrom agent"},
    };

    private final File raw;
    private final File out;
    private final Map<String, String> args;
    private final List<Jdk> jdks = new ArrayList<Jdk>();

    /** One JDK's runs and the figures the targets need. */
    static final class Jdk {
        String name;
        int feature;
        RawFile latency;
        final TreeMap<Integer, RawFile> direct = new TreeMap<Integer, RawFile>();
        final TreeMap<Integer, RawFile> broadcaster = new TreeMap<Integer, RawFile>();
        final Map<String, RawFile> cost = new TreeMap<String, RawFile>();
        /** Each cost configuration's separate JVM runs. */
        final Map<String, List<RawFile>> costRuns = new TreeMap<String, List<RawFile>>();
        final List<String[]> targets = new ArrayList<String[]>();
        /** 1-minute load average before and after this JDK's runs. */
        String load = "";

        RawFile any() {
            if (latency != null) {
                return latency;
            }
            for (RawFile f : cost.values()) {
                return f;
            }
            return direct.isEmpty() ? null : direct.firstEntry().getValue();
        }
    }

    private Report(Map<String, String> args) {
        this.args = args;
        raw = new File(Bench.required(args, "in"));
        out = new File(Bench.required(args, "out"));
    }

    static void main(Map<String, String> args) throws IOException {
        new Report(args).write();
    }

    private void write() throws IOException {
        final File[] dirs = raw.listFiles();
        if (dirs == null) {
            throw new IOException("no raw results in " + raw);
        }
        for (File dir : dirs) {
            if (dir.isDirectory()) {
                jdks.add(load(dir));
            }
        }
        Collections.sort(jdks, new Comparator<Jdk>() {
            @Override
            public int compare(Jdk a, Jdk b) {
                return Integer.compare(a.feature, b.feature);
            }
        });
        out.mkdirs();
        final File plotDir = args.containsKey("plot-dir") ? new File(args.get("plot-dir"))
                : new File(out, "plot");
        plotDir.mkdirs();
        final boolean plots = "true".equals(args.get("plots"));

        final StringBuilder body = new StringBuilder();
        for (Jdk jdk : jdks) {
            body.append(jdkSection(jdk, plots, ""));
            writeLatencyData(jdk, new File(plotDir, "latency-" + jdk.name + ".dat"));
        }
        writeFanOutData(new File(plotDir, "fanout.dat"));
        writeGnuplot(new File(plotDir, "plots.gp"));

        final StringBuilder md = new StringBuilder();
        md.append("# Kestrom benchmarks\n\n");
        md.append(preamble());
        md.append("\n## Targets\n\n").append(targetTable()).append('\n');
        md.append(body);
        md.append(methodNotes());
        Files.write(new File(out, "results.md").toPath(),
                md.toString().getBytes(StandardCharsets.UTF_8));

        final String readme = args.get("readme");
        if (readme != null) {
            rewriteReadme(new File(readme), plots);
        }
    }

    private Jdk load(File dir) throws IOException {
        final Jdk jdk = new Jdk();
        jdk.name = dir.getName();
        jdk.latency = RawFile.read(new File(dir, "latency.tsv"));
        final File[] files = dir.listFiles();
        Arrays.sort(files);
        for (File f : files) {
            final String n = f.getName();
            if (n.startsWith("fanout-") && n.endsWith(".tsv")) {
                final String[] p = n.substring(7, n.length() - 4).split("-");
                final RawFile r = RawFile.read(f);
                ("direct".equals(p[0]) ? jdk.direct : jdk.broadcaster).put(Integer.parseInt(p[1]), r);
            } else if (n.startsWith("cost-") && n.endsWith(".tsv")) {
                // cost-<configuration>@<run>.tsv: the same configuration in separate VMs.
                final String config = n.substring(5, n.length() - 4).replaceAll("@.*$", "");
                if (!jdk.costRuns.containsKey(config)) {
                    jdk.costRuns.put(config, new ArrayList<RawFile>());
                }
                jdk.costRuns.get(config).add(RawFile.read(f));
            }
        }
        for (Map.Entry<String, List<RawFile>> e : jdk.costRuns.entrySet()) {
            jdk.cost.put(e.getKey(), RawFile.merge(e.getValue()));
        }
        final File load = new File(dir, "load.txt");
        if (load.isFile()) {
            jdk.load = String.join(" → ", Files.readAllLines(load.toPath(), StandardCharsets.UTF_8));
        }
        final RawFile any = jdk.any();
        jdk.feature = any == null ? 0 : Integer.parseInt(any.meta("feature", "0"));
        return jdk;
    }

    private String preamble() throws IOException {
        final StringBuilder s = new StringBuilder();
        final SimpleDateFormat f = new SimpleDateFormat("yyyy-MM-dd HH:mm 'UTC'", Locale.ROOT);
        f.setTimeZone(TimeZone.getTimeZone("UTC"));
        s.append("Measured ").append(f.format(new Date())).append(" by `")
                .append(args.containsKey("command") ? args.get("command") : "bench/run")
                .append("` on a ").append(cores()).append("-core machine");
        if (args.containsKey("machine")) {
            s.append(" (").append(args.get("machine")).append(')');
        }
        s.append(". Each JVM run holds one configuration; figures are nearest-rank order statistics")
                .append(" over the measured collections (warm-up ones left out); negative values")
                .append(" are kept as measured.\n");
        if ("true".equals(args.get("smoke"))) {
            s.append("\n**Smoke run**: few collections and small thread counts; the figures only")
                    .append(" show that the bench works.\n");
        }
        final File missing = new File(raw, "missing-jdks.txt");
        if (missing.isFile()) {
            for (String line : Files.readAllLines(missing.toPath(), StandardCharsets.UTF_8)) {
                if (!line.trim().isEmpty()) {
                    s.append("\nSkipped: no JDK at `").append(line.trim()).append("`.\n");
                }
            }
        }
        return s.toString();
    }

    private String cores() {
        for (Jdk j : jdks) {
            if (j.any() != null) {
                return j.any().meta("cores", "?");
            }
        }
        return "?";
    }

    private static String collector(RawFile f, Map<String, String> args) {
        final String gc = args.containsKey("gc") ? args.get("gc") : "G1";
        return gc + " (beans: " + f.meta("gc_beans", "?") + ")";
    }

    // ---- one JDK ----------------------------------------------------------------------------

    private String jdkSection(Jdk jdk, boolean plots, String imagePrefix) {
        final StringBuilder s = new StringBuilder();
        final RawFile any = jdk.any();
        if (any == null) {
            return "## " + jdk.name + "\n\nNo runs.\n\n";
        }
        s.append("## ").append(title(jdk)).append("\n\n");
        s.append(setupTable(jdk, any));
        s.append('\n').append(latencyTable(jdk));
        if (plots && jdk.latency != null) {
            s.append("\n![Latency distribution, ").append(jdk.name).append("](").append(imagePrefix)
                    .append("latency-").append(jdk.name).append(".png)\n");
        }
        s.append('\n').append(fanOutTable(jdk));
        s.append('\n').append(costTable(jdk));
        s.append('\n');
        return s.toString();
    }

    private static String title(Jdk jdk) {
        final RawFile any = jdk.any();
        return "JDK " + jdk.feature + ": " + any.meta("java_vendor", "?") + " "
                + any.meta("java_version", "?");
    }

    private String setupTable(Jdk jdk, RawFile any) {
        final StringBuilder s = new StringBuilder();
        s.append("| | |\n|---|---|\n");
        s.append("| command | `").append(args.containsKey("command") ? args.get("command")
                : "bench/run").append("` |\n");
        s.append("| JDK | ").append(any.meta("java_vendor", "?")).append(' ')
                .append(any.meta("java_version", "?")).append(", ").append(any.meta("vm", "?"))
                .append(", `").append(any.meta("java_home", "?")).append("` |\n");
        s.append("| collector | ").append(collector(any, args)).append(" |\n");
        s.append("| cores | ").append(any.meta("cores", "?")).append(" |\n");
        s.append("| heap set-up | `").append(heapFlags(any.meta("jvm_args", ""))).append("`, ")
                .append(liveObjects(any)).append(" live objects, the same in every run |\n");
        s.append("| clock check | CLOCK_MONOTONIC read in the agent fell between the two")
                .append(" System.nanoTime() reads around it in ")
                .append(count(any, "clock_check_samples") - count(any, "clock_check_outside"))
                .append(" of ").append(count(any, "clock_check_samples")).append(" reads |\n");
        if (!jdk.load.isEmpty()) {
            s.append("| machine load | 1-minute load average ").append(jdk.load)
                    .append(" (before → after this JDK's runs; other work on the machine")
                    .append(" lengthens pauses and delays wake-ups) |\n");
        }
        if (jdk.latency != null && jdk.latency.command != null) {
            s.append("| JVM of the latency run | `").append(jdk.latency.command).append("` |\n");
        }
        return s.toString();
    }

    private static long count(RawFile f, String key) {
        return Long.parseLong(f.meta(key, "0"));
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
        return String.format(Locale.ROOT, "%,d", Bench.intArg(a, "live", 100000));
    }

    private String latencyTable(Jdk jdk) {
        final RawFile f = jdk.latency;
        if (f == null) {
            return "No latency run.\n";
        }
        final StringBuilder s = new StringBuilder();
        s.append("### Latency: from the end of the collection's pause to delivery in Java\n\n");
        s.append(f.measured().size()).append(" collections (System.gc() with live data, ")
                .append("each waited out before the next), all three mechanisms armed in one VM.")
                .append(" The end of the pause is the last GarbageCollectionFinish callback.\n\n");
        s.append("| delivered to | n | not delivered | median | p90 | p99 | max | min |\n");
        s.append("|---|--:|--:|--:|--:|--:|--:|--:|\n");
        final String[][] rows = {
            {"kestrom_ns", "thread in `waitForGCCompletion` (Kestrom)"},
            {"mxbean_ns", "GarbageCollectorMXBean notification listener"},
            {"jfr_ns", "JFR RecordingStream, jdk.GarbageCollection"},
            {"gcreturn_ns", "return of System.gc() itself"},
        };
        for (String[] r : rows) {
            final Stats st = new Stats(f.values(r[0]));
            s.append("| ").append(r[1]).append(" | ").append(st.n()).append(" | ")
                    .append(f.missing(r[0])).append(" | ");
            if (st.empty()) {
                s.append(("jfr_ns".equals(r[0]) && jdk.feature < 14) ? "n/a before JDK 14"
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

        final Stats k = new Stats(f.values("kestrom_ns"));
        final Stats mx = new Stats(f.values("mxbean_ns"));
        final Stats jfr = new Stats(f.values("jfr_ns"));
        if (!k.empty()) {
            if (!mx.empty()) {
                target(jdk, "Kestrom median latency ≥ 10× lower than the MXBean listener's",
                        (double) mx.median() / k.median(), 10, true,
                        Stats.duration(k.median()) + " vs " + Stats.duration(mx.median()));
            }
            if (!jfr.empty()) {
                target(jdk, "Kestrom median latency ≥ 100× lower than JFR streaming's",
                        (double) jfr.median() / k.median(), 100, true,
                        Stats.duration(k.median()) + " vs " + Stats.duration(jfr.median()));
            } else {
                jdk.targets.add(new String[] {"Kestrom median latency ≥ 100× lower than JFR"
                        + " streaming's", "n/a (no JFR streaming before JDK 14)"});
            }
            final long p99 = k.p99();
            jdk.targets.add(new String[] {"Kestrom p99 latency < 2 ms",
                    (p99 < 2000000 ? "met: " : "missed: ") + Stats.duration(p99)
                            + (p99 < 2000000 ? "" : String.format(Locale.ROOT,
                                    " (%.1f× the bound)", p99 / 2e6))});
        }
        return s.toString();
    }

    /** Records a target: met when value >= bound (or <= bound when !atLeast). */
    private static void target(Jdk jdk, String what, double value, double bound, boolean atLeast,
            String detail) {
        final boolean met = atLeast ? value >= bound : value <= bound;
        final String by;
        if (met) {
            by = "met: " + Stats.ratio(value);
        } else {
            by = "missed: " + Stats.ratio(value) + String.format(Locale.ROOT, " (%.0f%% %s the bound)",
                    Math.abs(value / bound - 1) * 100, atLeast ? "short of" : "over");
        }
        jdk.targets.add(new String[] {what, by + " (" + detail + ")"});
    }

    private String fanOutTable(Jdk jdk) {
        if (jdk.direct.isEmpty() && jdk.broadcaster.isEmpty()) {
            return "No fan-out runs.\n";
        }
        final StringBuilder s = new StringBuilder();
        s.append("### Fan-out: many waiting threads, one collection\n\n");
        s.append("Time from the end of the pause until the last waiter has returned, per")
                .append(" collection; \"in the pause\" is the time Kestrom's")
                .append(" GarbageCollectionFinish callback took inside it (the VM's time between")
                .append(" the bench agent's two finish callbacks around it).\n\n");
        s.append("| waiters | road | collections | all woke | last waiter: median | p90 | max |")
                .append(" median waiter | in the pause: median | last waiter per waiter |\n");
        s.append("|--:|---|--:|--:|--:|--:|--:|--:|--:|--:|\n");
        for (int pass = 0; pass < 2; pass++) {
            final TreeMap<Integer, RawFile> runs = pass == 0 ? jdk.direct : jdk.broadcaster;
            final String road = pass == 0 ? "direct" : "broadcaster";
            for (Map.Entry<Integer, RawFile> e : runs.entrySet()) {
                final RawFile f = e.getValue();
                final Stats last = new Stats(f.values("last_ns"));
                final Stats median = new Stats(f.values("median_ns"));
                final Stats handler = new Stats(f.values("handler_ns"));
                final int n = f.measured().size();
                s.append(String.format(Locale.ROOT, "| %,d | %s | %d | %d of %d | ", e.getKey(), road,
                        f.roundsRun(), f.allWoke(), f.roundsRun()));
                if (last.empty()) {
                    s.append("— | | | | | |\n");
                    continue;
                }
                s.append(Stats.duration(last.median())).append(" | ")
                        .append(Stats.duration(last.p90())).append(" | ")
                        .append(Stats.duration(last.max())).append(" | ")
                        .append(Stats.duration(median.median())).append(" | ")
                        .append(Stats.duration(handler.median())).append(" | ")
                        .append(Stats.duration((double) last.median() / e.getKey())).append(" |\n");
                if (n < f.roundsRun()) {
                    s.append("| | | ").append(f.roundsRun() - n)
                            .append(" collections not counted (extra pauses or no stamp) | | | | | | | |\n");
                }
            }
            if (runs.containsKey(10000)) {
                final RawFile f = runs.get(10000);
                final boolean met = f.roundsRun() > 0 && f.allWoke() == f.roundsRun()
                        && f.roundsRun() == f.measured().size();
                jdk.targets.add(new String[] {"all 10,000 waiters woken by every collection, "
                        + (pass == 0 ? "waiting directly" : "through GCCompletionBroadcaster"),
                        (met ? "met: " : "missed: ") + f.allWoke() + " of " + f.roundsRun()
                                + " collections woke all 10,000"});
            }
        }
        s.append('\n').append(growth(jdk.direct, "direct")).append(growth(jdk.broadcaster,
                "broadcaster"));
        return s.toString();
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

    private String costTable(Jdk jdk) {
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
                    String.format(Locale.ROOT, "%,d", Integer.parseInt(f.meta("threads", "0"))));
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
        final RawFile direct = jdk.cost.get("direct");
        final RawFile agent = jdk.cost.get("agent");
        final RawFile broadcaster = jdk.cost.get("broadcaster");
        final RawFile parked = jdk.cost.get("parked");
        if (direct != null && agent != null) {
            final int n = Integer.parseInt(direct.meta("threads", "1"));
            final double extra = new Stats(direct.values("pause_ns")).median()
                    - new Stats(agent.values("pause_ns")).median();
            final double inCallback = new Stats(direct.values("handler_ns")).median();
            final String perWaiter = Stats.duration(extra / n) + " of pause per direct waiter ("
                    + Stats.duration(extra) + String.format(Locale.ROOT, " for %,d", n)
                    + " over the agent with no waiter; " + Stats.duration(inCallback / n)
                    + " per waiter of it inside Kestrom's callback)";
            s.append("\nDirect waiters: ").append(perWaiter).append(".\n");
            jdk.targets.add(new String[] {"direct-waiter pause cost, per waiter (reported as"
                    + " measured)", perWaiter});
        }
        if (broadcaster != null && parked != null) {
            final double b = new Stats(broadcaster.values("pause_ns")).median();
            final double p = new Stats(parked.values("pause_ns")).median();
            target(jdk, "pause with 1,000 waiters through GCCompletionBroadcaster ≤ 1.05× the"
                    + " control with 1,000 parked threads", b / p, 1.05, false,
                    Stats.duration(b) + " vs " + Stats.duration(p));
        }
        return s.toString();
    }

    private static int runsPerConfig(Jdk jdk) {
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
        final List<String> names = new ArrayList<String>();
        for (Jdk j : jdks) {
            for (String[] t : j.targets) {
                if (!names.contains(t[0])) {
                    names.add(t[0]);
                }
            }
        }
        final StringBuilder s = new StringBuilder();
        s.append("| target |");
        for (Jdk j : jdks) {
            s.append(" JDK ").append(j.feature).append(" |");
        }
        s.append("\n|---|");
        for (int i = 0; i < jdks.size(); i++) {
            s.append("---|");
        }
        s.append('\n');
        for (String name : names) {
            s.append("| ").append(name).append(" |");
            for (Jdk j : jdks) {
                String cell = "not measured";
                for (String[] t : j.targets) {
                    if (t[0].equals(name)) {
                        cell = t[1];
                    }
                }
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
                + " deliveries are matched to collections by the start time JFR reports.\n"
                + "- Fan-out: before each collection every waiter is back in its wait; every"
                + " waiter stamps its return and which collection it saw.\n"
                + "- Cost: the same heap and live data in every configuration; one JVM per"
                + " configuration.\n";
    }

    // ---- plots ------------------------------------------------------------------------------

    private static void writeLatencyData(Jdk jdk, File file) throws IOException {
        try (PrintWriter w = Bench.open(file.getPath())) {
            final String[] cols = {"kestrom_ns", "mxbean_ns", "jfr_ns", "gcreturn_ns"};
            for (String c : cols) {
                w.println("# " + c + ": microseconds, cumulative fraction (values <= 0 left out)");
                if (jdk.latency != null) {
                    final Stats st = new Stats(jdk.latency.values(c));
                    for (int i = 0; i < st.n(); i++) {
                        if (st.sorted[i] > 0) {
                            w.printf(Locale.ROOT, "%.3f %.5f%n", st.sorted[i] / 1e3,
                                    (i + 1) / (double) st.n());
                        }
                    }
                }
                if (jdk.latency == null || new Stats(jdk.latency.values(c)).empty()) {
                    w.println("NaN NaN");
                }
                w.println();
                w.println();
            }
        }
    }

    private void writeFanOutData(File file) throws IOException {
        try (PrintWriter w = Bench.open(file.getPath())) {
            for (Jdk jdk : jdks) {
                for (int pass = 0; pass < 2; pass++) {
                    final TreeMap<Integer, RawFile> runs = pass == 0 ? jdk.direct : jdk.broadcaster;
                    w.println("# " + jdk.name + " " + (pass == 0 ? "direct" : "broadcaster")
                            + ": waiters, last-waiter median µs, p90 µs, in-pause callback µs");
                    boolean any = false;
                    for (Map.Entry<Integer, RawFile> e : runs.entrySet()) {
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
        for (Jdk jdk : jdks) {
            if (jdk.latency == null) {
                continue;
            }
            g.append("set output '").append(pngDir).append("/latency-").append(jdk.name)
                    .append(".png'\n");
            g.append("set title 'From the end of the GC pause to delivery in Java: ")
                    .append(title(jdk).replace("'", "")).append(", ")
                    .append(args.containsKey("gc") ? args.get("gc") : "G1").append(", ")
                    .append(jdk.latency.measured().size()).append(" collections'\n");
            g.append("set xlabel 'latency (µs, log scale)'\nset ylabel 'fraction of collections'\n");
            g.append("set yrange [0:1]\nset xrange [*:*]\nset format x '10^{%L}'\n");
            final String d = dir + "/latency-" + jdk.name + ".dat";
            g.append("plot '").append(d).append("' index 0 using 1:2 with steps lw 2 title")
                    .append(" 'Kestrom waitForGCCompletion', \\\n");
            g.append("     '").append(d).append("' index 1 using 1:2 with steps lw 2 title")
                    .append(" 'GarbageCollectorMXBean listener', \\\n");
            g.append("     '").append(d).append("' index 2 using 1:2 with steps lw 2 title")
                    .append(" 'JFR RecordingStream', \\\n");
            g.append("     '").append(d).append("' index 3 using 1:2 with steps lw 1 dt 2 title")
                    .append(" 'return of System.gc()'\n");
        }
        g.append("set terminal pngcairo size 1200,560 font 'DejaVu Sans,11'\n");
        g.append("set output '").append(pngDir).append("/fanout.png'\n");
        g.append("set multiplot layout 1,2 title 'Fan-out: one collection, many waiting threads ("
                + (args.containsKey("gc") ? args.get("gc") : "G1") + ")'\n");
        g.append("set logscale xy 10\nset yrange [*:*]\nset format x '10^{%L}'\nset format y '10^{%L}'\n");
        g.append("set key inside left top vertical\nset xlabel 'waiting threads'\n");
        final String f = dir + "/fanout.dat";
        for (int panel = 0; panel < 2; panel++) {
            g.append(panel == 0
                    ? "set title 'last waiter returned, after the pause (median)'\nset ylabel 'µs'\n"
                    : "set title 'time inside the pause in Kestrom''s callback (median)'\nset ylabel 'µs'\n");
            g.append("plot ");
            int index = 0;
            for (int j = 0; j < jdks.size(); j++) {
                for (int pass = 0; pass < 2; pass++) {
                    if (index > 0) {
                        g.append(", \\\n     ");
                    }
                    g.append("'").append(f).append("' index ").append(index).append(" using 1:")
                            .append(panel == 0 ? 2 : 4).append(" with linespoints lw 2 pt ")
                            .append(pass == 0 ? 7 : 5).append(" dt ").append(j + 1).append(" title '")
                            .append("JDK ").append(jdks.get(j).feature).append(pass == 0
                                    ? " direct" : " broadcaster").append("'");
                    index++;
                }
            }
            g.append('\n');
        }
        g.append("unset multiplot\n");
        Files.write(file.toPath(), g.toString().getBytes(StandardCharsets.UTF_8));
    }

    // ---- README -----------------------------------------------------------------------------

    private void rewriteReadme(File readme, boolean plots) throws IOException {
        final String text = new String(Files.readAllBytes(readme.toPath()), StandardCharsets.UTF_8);
        final int b = text.indexOf(BEGIN);
        final int e = text.indexOf(END);
        if (b < 0 || e < b) {
            throw new IOException(readme + ": no " + BEGIN + " ... " + END + " section");
        }
        final String prefix = args.containsKey("image-prefix") ? args.get("image-prefix") : "";
        final StringBuilder s = new StringBuilder();
        s.append("\n").append(preamble().replace("\n\n", "\n")).append("Full tables: [")
                .append(prefix).append("results.md](").append(prefix).append("results.md).\n\n");
        s.append(targetTable()).append('\n');
        for (Jdk jdk : jdks) {
            final RawFile any = jdk.any();
            if (any == null) {
                continue;
            }
            s.append("**").append(title(jdk)).append("** — collector ")
                    .append(args.containsKey("gc") ? args.get("gc") : "G1").append(", ")
                    .append(any.meta("cores", "?")).append(" cores, command `")
                    .append(args.containsKey("command") ? args.get("command") : "bench/run")
                    .append('`');
            if (!jdk.load.isEmpty()) {
                s.append(", machine load ").append(jdk.load);
            }
            s.append("\n\n");
            s.append(latencyTable(new Jdk[] {jdk}[0]).replaceFirst("### [^\n]*\n\n", ""));
            if (plots && jdk.latency != null) {
                s.append("\n![Latency distribution, ").append(jdk.name).append("](").append(prefix)
                        .append("latency-").append(jdk.name).append(".png)\n");
            }
            s.append('\n');
        }
        if (plots) {
            s.append("![Fan-out against waiters](").append(prefix).append("fanout.png)\n");
        }
        final String updated = text.substring(0, b + BEGIN.length()) + s + text.substring(e);
        Files.write(readme.toPath(), updated.getBytes(StandardCharsets.UTF_8));
    }
}
