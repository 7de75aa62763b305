/**
 * The Kestrom watcher: a {@code -javaagent} that prints one line per completed garbage collection
 * of any program ({@link com.orvik.nusk.pelq.kestrom.watch.GcWatcher}), and a small workload to
 * watch ({@link com.orvik.nusk.pelq.kestrom.watch.DemoWorkload}). Its jar names the library's jar,
 * {@code kestrom-<version>.jar}, in its manifest: beside it, or where a Maven repository puts it.
 */
package com.orvik.nusk.pelq.kestrom.watch;
