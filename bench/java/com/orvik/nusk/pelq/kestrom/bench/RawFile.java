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

/** One run's output: its "# key=value" header and its tab-separated rows. */
final class RawFile {
    final File file;
    final Map<String, String> meta = new LinkedHashMap<String, String>();
    final List<String> columns = new ArrayList<String>();
    final List<String[]> rows = new ArrayList<String[]>();
    /** The command that ran it, from the .cmd file beside it, or null. */
    final String command;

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
        columns.addAll(header.columns);
        command = header.command;
    }

    private RawFile(File file) throws IOException {
        this.file = file;
        for (String line : Files.readAllLines(file.toPath(), StandardCharsets.UTF_8)) {
            if (line.startsWith("# ")) {
                final int eq = line.indexOf('=');
                if (eq > 2) {
                    meta.put(line.substring(2, eq), line.substring(eq + 1));
                }
            } else if (columns.isEmpty()) {
                if (!line.trim().isEmpty()) {
                    columns.addAll(Arrays.asList(line.split("\t")));
                }
            } else if (!line.trim().isEmpty()) {
                rows.add(line.split("\t"));
            }
        }
        final File cmd = new File(file.getParentFile(),
                file.getName().replaceAll("\\.tsv$", ".cmd"));
        command = cmd.isFile()
                ? new String(Files.readAllBytes(cmd.toPath()), StandardCharsets.UTF_8).trim() : null;
    }

    /** The file, or null when it does not exist. */
    static RawFile read(File file) throws IOException {
        return file.isFile() ? new RawFile(file) : null;
    }

    String meta(String key, String fallback) {
        final String v = meta.get(key);
        return v == null ? fallback : v;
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
