/**
 * Kestrom's Java API: learn when a garbage collection has completed, and the heap in use after it.
 *
 * <p>{@link com.orvik.nusk.pelq.kestrom.GCCompletionBroadcaster} is the entry for most programs:
 * any number of threads wait on it, and listeners are called, through one native waiter.
 * {@link com.orvik.nusk.pelq.kestrom.JvmtiGlobalGCDetector} is the native interface beneath it:
 * {@code init()} and a blocking {@code waitForGCCompletion()}.
 *
 * <p>The jar carries the native library for linux-x86_64, linux-aarch64 and windows-x86_64 and
 * loads it by itself when the VM was not started with {@code -agentpath} and
 * {@code java.library.path} does not hold it (see {@link
 * com.orvik.nusk.pelq.kestrom.JvmtiGlobalGCDetector} for the order and the folder it uses).
 */
package com.orvik.nusk.pelq.kestrom;
