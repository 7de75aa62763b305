package com.orvik.nusk.pelq.kestrom.bench;

import com.orvik.nusk.pelq.kestrom.JvmtiGlobalGCDetector;

/**
 * The start-up runs' program with the library jar alone: Kestrom set up from the jar (no
 * -agentpath), its status printed, and the end.
 */
public final class KestromHello {

    private KestromHello() {
    }

    public static void main(String[] args) {
        System.out.println("hello " + JvmtiGlobalGCDetector.init());
    }
}
