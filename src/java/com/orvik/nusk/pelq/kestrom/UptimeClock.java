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
            // The uptime read between two readings of the wall clock, the tightest of a few
            // tries: a thread descheduled between the two clocks would skew the offset by as long.
            long uptime = 0;
            long now = 0;
            long bracket = Long.MAX_VALUE;
            for (int i = 0; i < 8 && bracket > 0; i++) {
                long before = System.currentTimeMillis();
                long u = runtime.getUptime();
                long after = System.currentTimeMillis();
                if (after - before < bracket) {
                    bracket = after - before;
                    uptime = u;
                    now = before + (after - before) / 2;
                }
            }
            long offset = uptime - (now - start);
            // A wall clock set back or forth since the start would give nonsense: then no
            // correction is better than a wrong one.
            return offset >= 0 && offset <= uptime ? offset : 0;
        } catch (RuntimeException | Error unavailable) {
            return 0;
        }
    }
}
