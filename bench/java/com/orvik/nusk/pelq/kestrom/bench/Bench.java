package com.orvik.nusk.pelq.kestrom.bench;

import com.orvik.nusk.pelq.kestrom.JvmtiGlobalGCDetector;

import java.io.FileOutputStream;
import java.io.IOException;
import java.io.OutputStreamWriter;
import java.io.PrintWriter;
import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * The bench's entry: one mode per JVM run; {@link #USAGE} lists the modes and their options.
 * Runs write a header of "# key=value" lines and then one tab-separated row per collection.
 */
public final class Bench {

    static final String USAGE = String.join("\n",
        "usage:",
        "  Bench latency --out FILE [--rounds 300] [--warmup 10] [--gap-ms 20] [--live 100000]",
        "                [--young] [--only kestrom|exact|event|mxbean|jfr|limits]",
        "  Bench first   --out FILE [--young] [--live 100000]",
        "  Bench startup --out FILE --watch-jar JAR --kestrom-jar JAR [--pairs 21] [--warmup 2]",
        "                [--live N, ignored]",
        "  Bench waiters --out FILE --road none|direct|broadcaster|tree|parked|condition|signalled",
        "                [--threads 1000] [--kestrom] [--probe none|mxbean|jfr] [--rounds 100]",
        "                [--warmup 3] [--gap-ms 15] [--live 100000]",
        "  Bench share   --out FILE --road direct|broadcaster|watcher --workload alloc|gc-loop",
        "                [--threads 4] [--seconds 4] [--collections 200] [--listener-ms 0]",
        "                [--watch-file FILE] [--live 100000]",
        "  Bench figures --out FILE [--threads 4] [--seconds 2] [--collections 20] [--live 100000]",
        "  Bench report  --in RAWDIR --out DIR [--plots true|false] [--plot-dir DIR]",
        "                [--readme FILE] [--image-prefix PATH]",
        "",
        "latency: one waiter in waitForGCCompletion, an MXBean listener and a JFR stream armed",
        "together (--only: one of them alone; --young: young collections from allocation); first:",
        "the first event of a fresh VM; startup: java Hello with and without Kestrom, paired;",
        "waiters: --threads threads waiting one way (--kestrom loads Kestrom with none",
        "waiting); share: the collections one road published of those the VM finished, under",
        "allocating threads or back-to-back System.gc() (the watcher road needs the watcher as",
        "-javaagent with file=FILE, named again by --watch-file); figures: each GCCompletion's heap",
        "figure beside the MXBean notification's for the same id; report: results.md and plot data from RAWDIR/manifest.tsv and the runs it",
        "names, and with --readme the README's benchmark block.");

    /** The options each mode reads. */
    private static final Map<String, List<String>> OPTIONS = new HashMap<String, List<String>>();

    static {
        OPTIONS.put("latency", Arrays.asList("out", "rounds", "warmup", "gap-ms", "live", "young",
                "only"));
        OPTIONS.put("first", Arrays.asList("out", "young", "live"));
        OPTIONS.put("startup", Arrays.asList("out", "pairs", "warmup", "watch-jar",
                "kestrom-jar", "live"));
        OPTIONS.put("waiters", Arrays.asList("out", "road", "threads", "kestrom", "probe",
                "rounds", "warmup", "gap-ms", "live"));
        OPTIONS.put("share", Arrays.asList("out", "road", "workload", "threads", "seconds",
                "collections", "listener-ms", "watch-file", "live"));
        OPTIONS.put("figures", Arrays.asList("out", "threads", "seconds", "collections", "live"));
        OPTIONS.put("report", Arrays.asList("in", "out", "plots", "plot-dir", "readme",
                "image-prefix"));
    }

    /** Keeps the live data reachable, so that every collection has the same work to do. */
    static volatile Object[] liveData;

    private Bench() {
    }

    public static void main(String[] argv) throws Exception {
        if (argv.length == 0 || !OPTIONS.containsKey(argv[0])) {
            System.err.println(argv.length == 0 ? USAGE : "unknown mode " + argv[0] + "\n" + USAGE);
            System.exit(2);
        }
        final String mode = argv[0];
        final Map<String, String> args = parse(argv);
        for (String key : args.keySet()) {
            if (!OPTIONS.get(mode).contains(key)) {
                System.err.println("Bench " + mode + ": unknown option --" + key + "\n" + USAGE);
                System.exit(2);
            }
        }
        if ("report".equals(mode)) {
            Report.main(args);
            return;
        }
        try (PrintWriter out = open(required(args, "out"))) {
            header(out, mode, argv);
            if ("latency".equals(mode)) {
                LatencyRun.run(args, out);
            } else if ("first".equals(mode)) {
                FirstRun.run(args, out);
            } else if ("startup".equals(mode)) {
                StartupRun.run(args, out);
            } else if ("figures".equals(mode)) {
                FigureRun.run(args, out);
            } else if ("share".equals(mode)) {
                ShareRun.run(args, out);
            } else {
                WaiterRun.run(args, out);
            }
        }
        // Waiting threads and probes are daemons or closed; end at once all the same.
        System.exit(0);
    }

    static Map<String, String> parse(String[] argv) {
        final Map<String, String> args = new HashMap<String, String>();
        for (int i = 1; i < argv.length; i++) {
            final String a = argv[i];
            if (!a.startsWith("--")) {
                throw new IllegalArgumentException("unexpected argument " + a);
            }
            if (i + 1 < argv.length && !argv[i + 1].startsWith("--")) {
                args.put(a.substring(2), argv[++i]);
            } else {
                args.put(a.substring(2), "true");
            }
        }
        return args;
    }

    static String required(Map<String, String> args, String key) {
        final String v = args.get(key);
        if (v == null) {
            throw new IllegalArgumentException("missing --" + key);
        }
        return v;
    }

    static int intArg(Map<String, String> args, String key, int fallback) {
        final String v = args.get(key);
        return v == null ? fallback : Integer.parseInt(v);
    }

    static PrintWriter open(String path) throws IOException {
        return new PrintWriter(new OutputStreamWriter(new FileOutputStream(path),
                StandardCharsets.UTF_8));
    }

    /** Feature release of the running VM: 8 for "1.8.0_x", else the first number ("17.0.15"). */
    static int feature() {
        final String[] parts = System.getProperty("java.version").split("[.+_-]");
        return "1".equals(parts[0]) ? Integer.parseInt(parts[1]) : Integer.parseInt(parts[0]);
    }

    private static void header(PrintWriter out, String mode, String[] argv) {
        out.println("# mode=" + mode);
        final StringBuilder a = new StringBuilder();
        for (String s : argv) {
            a.append(a.length() == 0 ? "" : " ").append(s);
        }
        out.println("# args=" + a);
        out.println("# java_version=" + System.getProperty("java.version"));
        out.println("# java_vendor=" + System.getProperty("java.vendor"));
        out.println("# java_home=" + System.getProperty("java.home"));
        out.println("# vm=" + System.getProperty("java.vm.name") + " "
                + System.getProperty("java.vm.version"));
        out.println("# feature=" + feature());
        out.println("# cores=" + Runtime.getRuntime().availableProcessors());
        final List<String> beans = new ArrayList<String>();
        for (GarbageCollectorMXBean b : ManagementFactory.getGarbageCollectorMXBeans()) {
            beans.add(b.getName());
        }
        out.println("# gc_beans=" + String.join(", ", beans));
        out.println("# jvm_args=" + String.join(" ",
                ManagementFactory.getRuntimeMXBean().getInputArguments()));
        out.println("# bracketed=" + PauseClock.bracketed());
        clockCheck(out);
    }

    /**
     * The pause stamps are CLOCK_MONOTONIC read in the agent; the delivery times are
     * System.nanoTime(). They are one clock when every native read falls between the two Java
     * reads around it.
     */
    private static void clockCheck(PrintWriter out) {
        final int samples = 100000;
        int outside = 0;
        long widest = 0;
        for (int i = 0; i < samples; i++) {
            final long before = System.nanoTime();
            final long nativeNow = PauseClock.monotonicNanos();
            final long after = System.nanoTime();
            if (nativeNow < before || nativeNow > after) {
                outside++;
            }
            widest = Math.max(widest, after - before);
        }
        out.println("# clock_check_samples=" + samples);
        out.println("# clock_check_outside=" + outside);
        out.println("# clock_check_widest_ns=" + widest);
        if (outside != 0) {
            System.err.println("bench: CLOCK_MONOTONIC and System.nanoTime disagree in " + outside
                    + " of " + samples + " reads; the latency figures are not comparable");
        }
    }

    /** Builds the live data: {@code objects} small arrays held from one array. */
    static void buildLiveData(int objects) {
        final Object[] live = new Object[objects];
        for (int i = 0; i < objects; i++) {
            live[i] = new long[6];
        }
        liveData = live;
    }

    static void requireKestrom() {
        final int status = JvmtiGlobalGCDetector.init();
        if (status != JvmtiGlobalGCDetector.SETUP_OK) {
            throw new IllegalStateException("Kestrom set-up failed: "
                    + JvmtiGlobalGCDetector.describe(status));
        }
    }

    static void requireBracketed() {
        if (!PauseClock.bracketed()) {
            throw new IllegalStateException("name the pause clock agent twice: "
                    + "-agentpath:...=first [other agents] -agentpath:...=last");
        }
    }

    /** The JFR probe on a VM of 14 or later, else null. */
    static DeliveryProbe jfrProbe() throws Exception {
        if (feature() < 14) {
            return null;
        }
        return (DeliveryProbe) Class.forName("com.orvik.nusk.pelq.kestrom.bench.jfr.JfrProbe")
                .getDeclaredConstructor().newInstance();
    }

    static void sleepMillis(long millis) {
        try {
            Thread.sleep(millis);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    static String ns(long value) {
        return value == PauseClock.NO_STAMP ? "NA" : Long.toString(value);
    }
}
