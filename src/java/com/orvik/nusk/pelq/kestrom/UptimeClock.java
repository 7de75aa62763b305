package com.orvik.nusk.pelq.kestrom;

import java.lang.management.ManagementFactory;
import java.lang.management.RuntimeMXBean;

/**
 * The VM's uptime clock, which {@code -Xlog:gc} and {@code RuntimeMXBean.getUptime()} count from
 * the VM's start, against the clock of the collector beans' {@code GcInfo} times, which count
 * from {@code RuntimeMXBean.getStartTime()}: on HotSpot the end of the VM's initialisation, tens
 * of milliseconds later. The difference is constant within a run; it is measured once, to the
 * millisecond, from the wall clock that {@code getStartTime()} was read from.
 */
final class UptimeClock {

    /** Add to a {@code GcInfo} time to have it in uptime milliseconds. */
    static final long GC_INFO_OFFSET_MILLIS = measure();

    private UptimeClock() {
    }

    private static long measure() {
        try {
            RuntimeMXBean runtime = ManagementFactory.getRuntimeMXBean();
            long start = runtime.getStartTime();
            long uptime = runtime.getUptime();
            long now = System.currentTimeMillis();
            long offset = uptime - (now - start);
            // A wall clock set back or forth since the start would give nonsense: then no
            // correction is better than a wrong one.
            return offset >= 0 && offset <= uptime ? offset : 0;
        } catch (RuntimeException | Error unavailable) {
            return 0;
        }
    }
}
