package com.orvik.nusk.pelq.kestrom.bench;

import java.io.File;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.jar.Attributes;
import java.util.jar.JarEntry;
import java.util.jar.JarOutputStream;
import java.util.jar.Manifest;

/**
 * What Kestrom adds to the start of a short-lived program: {@code java Hello} started again and
 * again on this VM's own java, plain and with each addition, in paired runs (one of each variant
 * per pair, in an order that turns with every pair, so that each pair shares the machine's state of
 * the moment). Per run: wall time from start to exit, and the child's user and system CPU time;
 * per variant, once more with -Xlog:class+load, the classes loaded.
 */
final class StartupRun {

    /** Variant names, and what each adds to {@code java -cp HELLO Hello}. */
    static final String[][] VARIANTS = {
        {"none", "nothing: `java Hello`"},
        {"empty-agent", "`-javaagent` with an empty premain (the JDK's own agent machinery)"},
        {"watcher", "the one-flag watcher, `-javaagent:kestrom-watch.jar` (set up beside main)"},
        {"watcher-eager", "the one-flag watcher with `eager` (set up in premain, before main)"},
        {"jar", "the library jar alone: Kestrom set up from the jar by the program (`init()`)"},
    };

    private static final String PKG = "com/orvik/nusk/pelq/kestrom/bench/";
    private static final String MAIN = "com.orvik.nusk.pelq.kestrom.bench.";

    private StartupRun() {
    }

    static void run(Map<String, String> args, PrintWriter out) throws Exception {
        final int pairs = Bench.intArg(args, "pairs", 21);
        final int warmup = Bench.intArg(args, "warmup", 2);
        final String watchJar = Bench.required(args, "watch-jar");
        final String kestromJar = Bench.required(args, "kestrom-jar");
        final File work = new File(Bench.required(args, "out") + ".d");
        final File hello = new File(work, "hello");
        new File(hello, PKG).mkdirs();
        for (String c : new String[] {"Hello", "KestromHello"}) {
            copyClass(c, new File(hello, PKG + c + ".class"));
        }
        final File emptyAgent = new File(work, "empty-agent.jar");
        writeAgentJar(emptyAgent);
        final String java = System.getProperty("java.home") + File.separator + "bin"
                + File.separator + "java";
        final List<List<String>> commands = new ArrayList<List<String>>();
        for (String[] v : VARIANTS) {
            commands.add(command(v[0], java, hello.getPath(), emptyAgent.getPath(), watchJar,
                    kestromJar));
        }
        for (int i = 0; i < VARIANTS.length; i++) {
            out.println("# variant_" + VARIANTS[i][0] + "=" + String.join(" ", commands.get(i)));
        }
        for (int i = 0; i < VARIANTS.length; i++) {
            final File log = new File(work, "classes-" + VARIANTS[i][0] + ".log");
            final List<String> cmd = new ArrayList<String>(commands.get(i));
            cmd.add(1, "-Xlog:class+load=info:file=" + log.getPath());
            start(cmd);
            int classes = 0;
            for (String line : Files.readAllLines(log.toPath(), StandardCharsets.UTF_8)) {
                classes += line.contains(" source: ") ? 1 : 0;
            }
            out.println("# classes_" + VARIANTS[i][0] + "=" + classes);
        }
        final StringBuilder header = new StringBuilder("round\twarmup\tvalid");
        for (String[] v : VARIANTS) {
            header.append('\t').append(v[0]).append("_wall_ns\t").append(v[0]).append("_cpu_ns");
        }
        out.println(header);
        for (int p = 0; p < warmup + pairs; p++) {
            final long[] wall = new long[VARIANTS.length];
            final long[] cpu = new long[VARIANTS.length];
            for (int k = 0; k < VARIANTS.length; k++) {
                final int i = (p + k) % VARIANTS.length;
                final long cpuBefore = PauseClock.childrenCpuNanos();
                wall[i] = start(commands.get(i));
                cpu[i] = PauseClock.childrenCpuNanos() - cpuBefore;
            }
            final StringBuilder row = new StringBuilder();
            row.append(p).append('\t').append(p < warmup ? 1 : 0).append("\t1");
            for (int i = 0; i < VARIANTS.length; i++) {
                row.append('\t').append(wall[i]).append('\t').append(cpu[i]);
            }
            out.println(row);
        }
    }

    private static List<String> command(String variant, String java, String hello,
            String emptyAgent, String watchJar, String kestromJar) {
        final List<String> c = new ArrayList<String>(Arrays.asList(java));
        if ("empty-agent".equals(variant)) {
            c.add("-javaagent:" + emptyAgent);
        } else if ("watcher".equals(variant)) {
            c.add("-javaagent:" + watchJar);
        } else if ("watcher-eager".equals(variant)) {
            c.add("-javaagent:" + watchJar + "=eager");
        }
        if ("jar".equals(variant)) {
            c.addAll(Arrays.asList("-cp", hello + File.pathSeparator + kestromJar,
                    MAIN + "KestromHello"));
        } else {
            c.addAll(Arrays.asList("-cp", hello, MAIN + "Hello"));
        }
        return c;
    }

    /** Runs the command to its end, its output thrown away; the wall time in nanoseconds. */
    private static long start(List<String> command) throws IOException, InterruptedException {
        final ProcessBuilder pb = new ProcessBuilder(command);
        pb.redirectOutput(ProcessBuilder.Redirect.appendTo(new File("/dev/null")));
        pb.redirectError(ProcessBuilder.Redirect.appendTo(new File("/dev/null")));
        final long t0 = System.nanoTime();
        final Process p = pb.start();
        final int exit = p.waitFor();
        final long wall = System.nanoTime() - t0;
        if (exit != 0) {
            throw new IllegalStateException("exit " + exit + ": " + String.join(" ", command));
        }
        return wall;
    }

    private static void copyClass(String name, File to) throws IOException {
        try (InputStream in = StartupRun.class.getResourceAsStream(name + ".class");
                OutputStream o = new FileOutputStream(to)) {
            if (in == null) {
                throw new IOException("no " + name + ".class beside StartupRun");
            }
            final byte[] buf = new byte[8192];
            for (int n; (n = in.read(buf)) > 0;) {
                o.write(buf, 0, n);
            }
        }
    }

    private static void writeAgentJar(File jar) throws IOException {
        final Manifest m = new Manifest();
        m.getMainAttributes().put(Attributes.Name.MANIFEST_VERSION, "1.0");
        m.getMainAttributes().put(new Attributes.Name("Premain-Class"), MAIN + "EmptyAgent");
        try (JarOutputStream o = new JarOutputStream(new FileOutputStream(jar), m);
                InputStream in = StartupRun.class.getResourceAsStream("EmptyAgent.class")) {
            o.putNextEntry(new JarEntry(PKG + "EmptyAgent.class"));
            final byte[] buf = new byte[8192];
            for (int n; (n = in.read(buf)) > 0;) {
                o.write(buf, 0, n);
            }
            o.closeEntry();
        }
    }
}
