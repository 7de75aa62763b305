package com.orvik.nusk.pelq.kestrom.bench;

import java.io.File;
import java.io.IOException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.Comparator;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;

/**
 * The model of one bench run, loaded from its manifest ({@code RAWDIR/manifest.tsv}) and the raw
 * files it names: what is common to the run, and each JDK's runs grouped by experiment. Nothing
 * here is read from a file name.
 */
final class Results {

    final String measured;
    final String command;
    final String gc;
    final String machine;
    final boolean smoke;
    /** The JDKs that were not run, each with why. */
    final List<String> skipped;
    /** In order of feature release. */
    final List<Jdk> jdks = new ArrayList<Jdk>();

    /** One JDK's runs. */
    static final class Jdk {
        final String name;
        /** The latency run on the run's collector. */
        RawFile latency;
        String latencyCommand;
        /** Latency runs by collector, the run's own among them. */
        final Map<String, RawFile> latencyOn = new LinkedHashMap<String, RawFile>();
        /** Latency runs on young collections (from allocation), by collector. */
        final Map<String, RawFile> youngOn = new LinkedHashMap<String, RawFile>();
        /**
         * Latency runs with one mechanism alone in its VM, per mechanism, in the order they ran:
         * the n-th of each ran one after the other, a pair.
         */
        final Map<String, List<RawFile>> alone = new LinkedHashMap<String, List<RawFile>>();
        /** First-event runs, one fresh VM each, per kind of collection ("full", "young"). */
        final Map<String, List<RawFile>> first = new LinkedHashMap<String, List<RawFile>>();
        /** The start-up run, or null. */
        RawFile startup;
        /** Fan-out runs per road ("direct", "broadcaster"), by number of waiting threads. */
        final Map<String, TreeMap<Integer, RawFile>> fanOut =
                new LinkedHashMap<String, TreeMap<Integer, RawFile>>();
        /** Each cost configuration's separate JVM runs, in the order they ran. */
        final Map<String, List<RawFile>> costRuns = new LinkedHashMap<String, List<RawFile>>();
        /** Each cost configuration's runs pooled. */
        final Map<String, RawFile> cost = new LinkedHashMap<String, RawFile>();
        /** The figure runs by collector. */
        final Map<String, RawFile> figures = new LinkedHashMap<String, RawFile>();
        /** The share runs, in the order they ran. */
        final List<Share> shares = new ArrayList<Share>();
        /** 1-minute load average before the first and after the last of this JDK's runs. */
        String loadBefore;
        String loadAfter;

        Jdk(String name) {
            this.name = name;
        }

        /** Any run, for what every run's header tells alike (the VM, the cores, the heap). */
        RawFile any() {
            if (latency != null) {
                return latency;
            }
            for (List<RawFile> runs : costRuns.values()) {
                return runs.get(0);
            }
            for (TreeMap<Integer, RawFile> runs : fanOut.values()) {
                return runs.firstEntry().getValue();
            }
            return shares.isEmpty() ? null : shares.get(0).run;
        }

        int feature() {
            return (int) any().metaLong("feature");
        }

        String title() {
            final RawFile any = any();
            return "JDK " + feature() + ": " + any.meta("java_vendor", "?") + " "
                    + any.meta("java_version", "?");
        }

        TreeMap<Integer, RawFile> fanOut(String road) {
            final TreeMap<Integer, RawFile> runs = fanOut.get(road);
            return runs == null ? new TreeMap<Integer, RawFile>() : runs;
        }

        /** Waiting threads of a cost configuration as measured, or 0. */
        int costThreads(String config) {
            final RawFile f = cost.get(config);
            return f == null ? 0 : (int) f.metaLong("threads");
        }
    }

    /** One share run: the witness's finishes and what one road published of them. */
    static final class Share {
        final String collector;
        final String workload;
        final String road;
        final int listenerMillis;
        final RawFile run;

        Share(String collector, String workload, String road, int listenerMillis, RawFile run) {
            this.collector = collector;
            this.workload = workload;
            this.road = road;
            this.listenerMillis = listenerMillis;
            this.run = run;
        }

        long witness() {
            return Long.parseLong(run.cell(run.rows.get(0), "witness"));
        }

        long published() {
            return Long.parseLong(run.cell(run.rows.get(0), "published"));
        }

        double share() {
            return witness() == 0 ? 0 : (double) published() / witness();
        }

        String waiterReturns() {
            return run.cell(run.rows.get(0), "waiter_returns");
        }

        /** The collector and workload, as a reader would name them. */
        String setting() {
            final StringBuilder s = new StringBuilder(collector);
            for (String flag : run.meta("jvm_args", "").split(" ")) {
                if (flag.startsWith("-Xmn")) {
                    s.append(' ').append(flag);
                }
            }
            return s + ("alloc".equals(workload)
                    ? ", " + run.meta("allocating_threads", "?") + " allocating threads"
                    : ", " + run.meta("collections_called", "?") + " back-to-back System.gc()");
        }

        String listener() {
            return listenerMillis == 0 ? "no listener" : listenerMillis + " ms listener";
        }
    }

    private Results(RawFile manifest) {
        measured = manifest.meta("measured", "?");
        command = manifest.meta("command", "bench/run");
        gc = manifest.meta("gc", "G1");
        machine = manifest.meta("machine", "");
        smoke = "true".equals(manifest.meta("smoke", "false"));
        skipped = manifest.metaAll("skipped");
    }

    static Results load(File rawDir) throws IOException {
        final RawFile manifest = RawFile.read(new File(rawDir, "manifest.tsv"));
        if (manifest == null) {
            throw new IOException("no manifest.tsv in " + rawDir);
        }
        final Results results = new Results(manifest);
        final Map<String, Jdk> byName = new LinkedHashMap<String, Jdk>();
        for (String[] row : manifest.rows) {
            final String name = manifest.cell(row, "jdk");
            Jdk jdk = byName.get(name);
            if (jdk == null) {
                jdk = new Jdk(name);
                jdk.loadBefore = manifest.cell(row, "load_before");
                byName.put(name, jdk);
            }
            jdk.loadAfter = manifest.cell(row, "load_after");
            final RawFile run = RawFile.read(new File(rawDir, manifest.cell(row, "file")));
            if (run == null) {
                throw new IOException("the manifest names " + manifest.cell(row, "file")
                        + ", which is not in " + rawDir);
            }
            final String experiment = manifest.cell(row, "experiment");
            final String config = manifest.cell(row, "config");
            if ("latency".equals(experiment) && "young".equals(config)) {
                jdk.youngOn.put(manifest.cell(row, "collector"), run);
            } else if ("alone".equals(experiment) || "first".equals(experiment)) {
                final Map<String, List<RawFile>> m = "alone".equals(experiment) ? jdk.alone
                        : jdk.first;
                if (!m.containsKey(config)) {
                    m.put(config, new ArrayList<RawFile>());
                }
                m.get(config).add(run);
            } else if ("startup".equals(experiment)) {
                jdk.startup = run;
            } else if ("latency".equals(experiment)) {
                final String collector = manifest.cell(row, "collector");
                jdk.latencyOn.put(collector, run);
                if (collector.equals(results.gc)) {
                    jdk.latency = run;
                    jdk.latencyCommand = manifest.cell(row, "command");
                }
            } else if ("fanout".equals(experiment)) {
                if (!jdk.fanOut.containsKey(config)) {
                    jdk.fanOut.put(config, new TreeMap<Integer, RawFile>());
                }
                jdk.fanOut.get(config).put(Integer.parseInt(manifest.cell(row, "threads")), run);
            } else if ("cost".equals(experiment)) {
                if (!jdk.costRuns.containsKey(config)) {
                    jdk.costRuns.put(config, new ArrayList<RawFile>());
                }
                jdk.costRuns.get(config).add(run);
            } else if ("figures".equals(experiment)) {
                jdk.figures.put(manifest.cell(row, "collector"), run);
            } else if ("share".equals(experiment)) {
                jdk.shares.add(new Share(manifest.cell(row, "collector"),
                        manifest.cell(row, "workload"), config,
                        Integer.parseInt(manifest.cell(row, "listener_ms")), run));
            } else {
                throw new IOException("manifest: unknown experiment " + experiment);
            }
        }
        for (Jdk jdk : byName.values()) {
            for (Map.Entry<String, List<RawFile>> e : jdk.costRuns.entrySet()) {
                jdk.cost.put(e.getKey(), RawFile.merge(e.getValue()));
            }
            results.jdks.add(jdk);
        }
        Collections.sort(results.jdks, new Comparator<Jdk>() {
            @Override
            public int compare(Jdk a, Jdk b) {
                return Integer.compare(a.feature(), b.feature());
            }
        });
        return results;
    }

    /** Young and full collection beans of the stop-the-world collectors. */
    static final List<String> YOUNG_AND_FULL = Arrays.asList("Copy", "MarkSweepCompact",
            "PS Scavenge", "PS MarkSweep", "G1 Young Generation", "G1 Old Generation");

    /** Per collector bean: pause events, with a figure, equal to the notification's. */
    static Map<String, long[]> figureCounts(RawFile f) {
        final Map<String, long[]> counts = new LinkedHashMap<String, long[]>();
        for (String[] row : f.rows) {
            final String bean = f.cell(row, "collector");
            if (!"PAUSE".equals(f.cell(row, "kind")) || !YOUNG_AND_FULL.contains(bean)) {
                continue;
            }
            if (!counts.containsKey(bean)) {
                counts.put(bean, new long[4]);
            }
            final long[] c = counts.get(bean);
            final String after = f.cell(row, "heap_after");
            final String notified = f.cell(row, "notified_after");
            c[0]++;
            c[1] += "-1".equals(after) ? 0 : 1;
            c[2] += after.equals(notified) ? 1 : 0;
            c[3] += "NA".equals(notified) ? 1 : 0;
        }
        return counts;
    }

    /** Cores of the machine, as the runs saw them. */
    String cores() {
        return jdks.isEmpty() ? "?" : jdks.get(0).any().meta("cores", "?");
    }
}
