package com.orvik.nusk.pelq.kestrom.bench;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * One run's output, or the manifest of a whole bench run: a header of "# key=value" lines, then
 * tab-separated rows under a line of column names.
 */
final class RawFile {
    final File file;
    /** The header; of a key given more than once, the last value. */
    final Map<String, String> meta = new LinkedHashMap<String, String>();
    /** Every value of a key given more than once, in order. */
    private final Map<String, List<String>> repeated = new LinkedHashMap<String, List<String>>();
    final List<String> columns = new ArrayList<String>();
    final List<String[]> rows = new ArrayList<String[]>();

    /** Several runs of one configuration as one: the first one's header, all rows. */
    static RawFile merge(List<RawFile> runs) {
        final RawFile first = runs.get(0);
        final RawFile merged = new RawFile(first);
        for (RawFile r : runs) {
            merged.rows.addAll(r.rows);
        }
        return merged;
    }

    private RawFile(RawFile header) {
        file = header.file;
        meta.putAll(header.meta);
        repeated.putAll(header.repeated);
        columns.addAll(header.columns);
    }

    private RawFile(File file) throws IOException {
        this.file = file;
        for (String line : Files.readAllLines(file.toPath(), StandardCharsets.UTF_8)) {
            if (line.startsWith("# ")) {
                final int eq = line.indexOf('=');
                if (eq > 2) {
                    final String key = line.substring(2, eq);
                    meta.put(key, line.substring(eq + 1));
                    if (!repeated.containsKey(key)) {
                        repeated.put(key, new ArrayList<String>());
                    }
                    repeated.get(key).add(line.substring(eq + 1));
                }
            } else if (columns.isEmpty()) {
                if (!line.trim().isEmpty()) {
                    columns.addAll(Arrays.asList(line.split("\t")));
                }
            } else if (!line.trim().isEmpty()) {
                rows.add(line.split("\t"));
            }
        }
    }

    /** The file, or null when it does not exist. */
    static RawFile read(File file) throws IOException {
        return file.isFile() ? new RawFile(file) : null;
    }

    String meta(String key, String fallback) {
        final String v = meta.get(key);
        return v == null ? fallback : v;
    }

    /** Every value of a header key, in the order given; empty when absent. */
    List<String> metaAll(String key) {
        final List<String> v = repeated.get(key);
        return v == null ? new ArrayList<String>() : v;
    }

    /** A header value as a number. */
    long metaLong(String key) {
        return Long.parseLong(meta(key, "0"));
    }

    /** The cell of one row in the named column. */
    String cell(String[] row, String name) {
        return row[column(name)];
    }

    boolean hasColumn(String name) {
        return columns.contains(name);
    }

    private int column(String name) {
        final int i = columns.indexOf(name);
        if (i < 0) {
            throw new IllegalStateException(file + ": no column " + name);
        }
        return i;
    }

    /** The measured rows (not warm-up, valid). */
    List<String[]> measured() {
        final List<String[]> out = new ArrayList<String[]>();
        if (columns.isEmpty()) {
            return out;
        }
        final int warm = column("warmup");
        final int valid = column("valid");
        for (String[] row : rows) {
            if ("0".equals(row[warm]) && "1".equals(row[valid])) {
                out.add(row);
            }
        }
        return out;
    }

    /** Rounds that were not warm-up, valid or not. */
    int roundsRun() {
        if (columns.isEmpty()) {
            return 0;
        }
        final int warm = column("warmup");
        int n = 0;
        for (String[] row : rows) {
            if ("0".equals(row[warm])) {
                n++;
            }
        }
        return n;
    }

    /** The values of one column over the measured rows, NA left out. */
    long[] values(String name) {
        final int c = column(name);
        final List<String[]> rows = measured();
        final long[] v = new long[rows.size()];
        int n = 0;
        for (String[] row : rows) {
            if (!"NA".equals(row[c])) {
                v[n++] = Long.parseLong(row[c]);
            }
        }
        return Arrays.copyOf(v, n);
    }

    /** How many measured rows hold NA in the column. */
    int missing(String name) {
        final int c = column(name);
        int n = 0;
        for (String[] row : measured()) {
            if ("NA".equals(row[c])) {
                n++;
            }
        }
        return n;
    }

    /** Measured rows where woke == threads (every waiter returned for that collection). */
    int allWoke() {
        final int woke = column("woke");
        final int threads = column("threads");
        int n = 0;
        for (String[] row : measured()) {
            if (row[woke].equals(row[threads])) {
                n++;
            }
        }
        return n;
    }
}
