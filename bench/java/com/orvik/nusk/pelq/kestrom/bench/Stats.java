package com.orvik.nusk.pelq.kestrom.bench;

import java.util.Arrays;
import java.util.Locale;

/** Order statistics of a sample, nearest rank; negative values kept as they are. */
final class Stats {
    final long[] sorted;

    Stats(long[] values) {
        sorted = values.clone();
        Arrays.sort(sorted);
    }

    int n() {
        return sorted.length;
    }

    boolean empty() {
        return sorted.length == 0;
    }

    /** The value at quantile q (0 < q <= 1), nearest rank. */
    long quantile(double q) {
        if (sorted.length == 0) {
            return 0;
        }
        final int rank = (int) Math.ceil(q * sorted.length);
        return sorted[Math.max(0, Math.min(sorted.length - 1, rank - 1))];
    }

    long median() {
        return quantile(0.5);
    }

    long p90() {
        return quantile(0.9);
    }

    long p99() {
        return quantile(0.99);
    }

    long max() {
        return sorted.length == 0 ? 0 : sorted[sorted.length - 1];
    }

    long min() {
        return sorted.length == 0 ? 0 : sorted[0];
    }

    /** A duration in nanoseconds, in the unit that reads best. */
    static String duration(double nanos) {
        final double a = Math.abs(nanos);
        if (a < 1e3) {
            return String.format(Locale.ROOT, "%.0f ns", nanos);
        }
        if (a < 1e6) {
            return String.format(Locale.ROOT, a < 1e4 ? "%.2f µs" : a < 1e5 ? "%.1f µs" : "%.0f µs",
                    nanos / 1e3);
        }
        if (a < 1e9) {
            return String.format(Locale.ROOT, a < 1e7 ? "%.2f ms" : a < 1e8 ? "%.1f ms" : "%.0f ms",
                    nanos / 1e6);
        }
        return String.format(Locale.ROOT, "%.2f s", nanos / 1e9);
    }

    static String ratio(double r) {
        return String.format(Locale.ROOT, r >= 100 ? "%.0f×" : r >= 10 ? "%.1f×" : "%.2f×", r);
    }

    static long sum(long[] values) {
        long s = 0;
        for (long v : values) {
            s += v;
        }
        return s;
    }

    /** A share in percent; two decimals near 100 %, where the goals lie. */
    static String percent(double share) {
        return String.format(Locale.ROOT, share >= 0.99 && share < 1 ? "%.2f %%" : "%.1f %%",
                share * 100);
    }
}
