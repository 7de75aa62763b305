package com.orvik.nusk.pelq.kestrom.jvmtest.app;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.concurrent.TimeUnit;

/**
 * A program that knows nothing of Kestrom, run with {@code java -javaagent:<watcher's jar>
 * -jar <this jar> <watcher's file>}: it collects until the watcher's file shows a collection
 * after this run's first line (the watcher appends, and writes that line once it is set up, by
 * default beside this program, with eager in premain), and fails after 60 s. Its own jar holds only this class.
 */
public final class WatchedApp {

    private WatchedApp() {
    }

    public static void main(String[] args) throws IOException, InterruptedException {
        Path log = Paths.get(args[0]);
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
        int calls = 0;
        while (System.nanoTime() < end) {
            System.gc();
            calls++;
            String text = Files.exists(log)
                    ? new String(Files.readAllBytes(log), StandardCharsets.UTF_8) : "";
            // This run's first line is the last one not yet closed by a summary: the watcher
            // sets up beside main, so at first the file may end with an earlier run's lines.
            int thisRun = text.lastIndexOf("kestrom-watch: watching garbage collections");
            if (thisRun >= 0 && text.indexOf("kestrom-watch: summary: ", thisRun) < 0
                    && text.indexOf("s] #1 ", thisRun) > 0) {
                System.out.println("watched: the watcher saw a collection after " + calls
                        + " System.gc() call(s)");
                System.out.println("PASS WatchedApp");
                return;
            }
            Thread.sleep(20); // a pace for System.gc(), not a synchronisation: the file is the condition
        }
        System.err.println("FAIL: no collection line in " + log + " after 60 s");
        System.exit(1);
    }
}
