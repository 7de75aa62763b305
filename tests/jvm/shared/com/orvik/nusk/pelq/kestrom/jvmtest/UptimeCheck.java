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
 * collector, System.gc() until 5 full collections are published (each named "MarkSweepCompact" by
 * its bean and "Pause Full" by the log); the one of bean id k must start within 3 ms of the k-th
 * logged one (the log line's uptime, written at the pause's end, less its duration).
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
        // A collection before the threads first wait is not published: collect until 5 are.
        TestSupport.collectUntil(COLLECTIONS + " full collections published",
                () -> full.size() >= COLLECTIONS);
        // Taken before the log is read: each of these has its line there by now.
        List<GCCompletion> published = new ArrayList<>(full);
        List<Double> logged = new ArrayList<>();
        for (String line : Files.readAllLines(Paths.get(args[0]), StandardCharsets.UTF_8)) {
            Matcher m = FULL.matcher(line.trim());
            if (m.matches()) {
                logged.add(Long.parseLong(m.group(1)) - Double.parseDouble(m.group(2)));
            }
        }
        // The bean's id of a collection is its count: the id-th full collection of the log.
        StringBuilder report = new StringBuilder();
        for (GCCompletion c : published) {
            int index = (int) c.gcId() - 1;
            check(index >= 0 && index < logged.size(), "full collection id " + c.gcId() + ", "
                    + logged.size() + " in the log");
            double difference = c.startMillis() - logged.get(index);
            check(c.startMillis() >= 0 && Math.abs(difference) <= TOLERANCE_MILLIS,
                    "full collection id " + c.gcId() + ": startMillis() " + c.startMillis()
                            + ", the log's start " + logged.get(index));
            report.append(report.length() == 0 ? "" : ", ")
                    .append(String.format("%+.1f", difference));
        }
        TestSupport.print("uptime clock: " + published.size() + " starts within " + TOLERANCE_MILLIS
                + " ms of -Xlog:gc's (ms: " + report + ")");
        TestSupport.pass("UptimeCheck");
    }
}
