package com.example.consumer;

import com.orvik.nusk.pelq.kestrom.GCCompletionBroadcaster;

import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;

/** Waits for one completed collection through the library alone: no agent, no library path. */
public final class Consumer {

    private Consumer() {
    }

    public static void main(String[] args) throws InterruptedException {
        GCCompletionBroadcaster gc = GCCompletionBroadcaster.get();
        Thread collector = new Thread(() -> {
            while (!Thread.currentThread().isInterrupted()) {
                System.gc();
                try {
                    Thread.sleep(50); // a pace for System.gc(); the wait below is the condition
                } catch (InterruptedException e) {
                    return;
                }
            }
        }, "collector");
        collector.setDaemon(true);
        collector.start();
        try {
            long heapUsed = gc.awaitNext(60, TimeUnit.SECONDS);
            System.out.println("consumer: woken by a completed collection, heap figure " + heapUsed);
        } catch (TimeoutException e) {
            System.out.println("consumer: no completion within 60 s");
            System.exit(1);
        }
    }
}
