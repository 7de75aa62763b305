package com.orvik.nusk.pelq.kestrom.bench.jfr;

import com.orvik.nusk.pelq.kestrom.bench.DeliveryProbe;

import java.time.Instant;
import jdk.jfr.consumer.RecordedEvent;
import jdk.jfr.consumer.RecordingStream;

/**
 * A JFR RecordingStream on jdk.GarbageCollection with its default settings, as a Java user would
 * arm it. Compiled for Java 14 (the first with event streaming) apart from the rest of the bench,
 * and loaded by name only on a VM of 14 or later.
 */
public final class JfrProbe extends DeliveryProbe {

    private RecordingStream stream;
    private long epochToNanoTime;

    @Override
    public String name() {
        return "jfr";
    }

    @Override
    public void start() {
        // Event times come as Instants; place them on the nanoTime scale through the offset
        // between the two clocks, read where the two reads lie closest together.
        long bestWindow = Long.MAX_VALUE;
        for (int i = 0; i < 1000; i++) {
            final long before = System.nanoTime();
            final Instant now = Instant.now();
            final long after = System.nanoTime();
            if (after - before < bestWindow) {
                bestWindow = after - before;
                final long epochNanos = now.getEpochSecond() * 1_000_000_000L + now.getNano();
                epochToNanoTime = before + (after - before) / 2 - epochNanos;
            }
        }
        stream = new RecordingStream();
        stream.enable("jdk.GarbageCollection");
        stream.onEvent("jdk.GarbageCollection", this::onGarbageCollection);
        stream.startAsync();
    }

    private void onGarbageCollection(RecordedEvent event) {
        final long received = System.nanoTime();
        final Instant start = event.getStartTime();
        final long epochNanos = start.getEpochSecond() * 1_000_000_000L + start.getNano();
        deliver(received, event.getString("cause"), epochNanos + epochToNanoTime);
    }

    @Override
    public void close() {
        if (stream != null) {
            stream.close();
        }
    }
}
