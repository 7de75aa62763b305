package com.orvik.nusk.pelq.kestrom.jvmtest;

import static com.orvik.nusk.pelq.kestrom.jvmtest.TestSupport.check;

import com.orvik.nusk.pelq.kestrom.GCCompletion;
import com.orvik.nusk.pelq.kestrom.GCCompletionBroadcaster;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * GCCompletion.startMillis() on the clock of -Xlog:gc, as its javadoc says: under the Serial
 * collector, 5 System.gc() calls (each one full collection, named "MarkSweepCompact" by its bean
 * and "Pause Full" by the log); the k-th published full collection's start must be within 3 ms of
 * the k-th logged one's (the log line's uptime, written at the pause's end, less its duration).
 * Argument: the GC log, written with {@code -Xlog:gc:file=<log>:uptimemillis}.
 */
public final class UptimeCheck {

    private static final int COLLECTIONS = 5;
    private static final long TOLERANCE_MILLIS = 3;
    private static final Pattern FULL =
            Pattern.compile("^\\[(\\d+)ms\\] GC\\(\\d+\\) Pause Full .* ([0-9.]+)ms$");

    private UptimeCheck() {
    }

    public static void main(String[] args) throws Exception {
        TestSupport.startDeadline("UptimeCheck", 100);
        final List<GCCompletion> full = new CopyOnWriteArrayList<>();
        GCCompletionBroadcaster.get().addCompletionListener(c -> {
            if ("MarkSweepCompact".equals(c.collectorName())) {
                full.add(c);
            }
        });
        for (int i = 1; i <= COLLECTIONS; i++) {
            final int n = i;
            System.gc();
            TestSupport.awaitCondition("full collection " + n + " published", 30,
                    () -> full.size() >= n);
        }
        List<Double> logged = new ArrayList<>();
        for (String line : Files.readAllLines(Paths.get(args[0]), StandardCharsets.UTF_8)) {
            Matcher m = FULL.matcher(line.trim());
            if (m.matches()) {
                logged.add(Long.parseLong(m.group(1)) - Double.parseDouble(m.group(2)));
            }
        }
        check(logged.size() == full.size(), full.size() + " full collections published, "
                + logged.size() + " in the log");
        StringBuilder report = new StringBuilder();
        for (int i = 0; i < full.size(); i++) {
            GCCompletion c = full.get(i);
            double difference = c.startMillis() - logged.get(i);
            check(c.startMillis() >= 0 && Math.abs(difference) <= TOLERANCE_MILLIS,
                    "full collection " + (i + 1) + ": startMillis() " + c.startMillis()
                            + ", the log's start " + logged.get(i));
            report.append(i == 0 ? "" : ", ").append(String.format("%+.1f", difference));
        }
        TestSupport.print("uptime clock: " + full.size() + " starts within " + TOLERANCE_MILLIS
                + " ms of -Xlog:gc's (ms: " + report + ")");
        TestSupport.pass("UptimeCheck");
    }
}
