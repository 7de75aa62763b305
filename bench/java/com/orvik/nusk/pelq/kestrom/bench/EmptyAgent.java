package com.orvik.nusk.pelq.kestrom.bench;

/**
 * The start-up runs' control for {@code -javaagent}: a premain that does nothing, so that what
 * the JDK's own agent machinery costs is measured apart from what a watcher adds to it.
 */
public final class EmptyAgent {

    private EmptyAgent() {
    }

    public static void premain(String args) {
    }
}
