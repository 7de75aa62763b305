package com.orvik.nusk.pelq.kestrom;

/**
 * The JMX view of {@link GCCompletionBroadcaster}, under the name
 * {@value GCCompletionBroadcaster#MBEAN_NAME} (a further copy of Kestrom in the process, in another
 * class loader, adds {@code ,copy=2}, {@code ,copy=3}, ...), so that any JMX consumer (jconsole, an
 * exporter of JMX metrics) sees Kestrom's figures without code. Registered by
 * {@link GCCompletionBroadcaster#registerMBean()} and by the watcher.
 */
public interface GCCompletionsMXBean {

    /**
     * Returns the number of completions published so far.
     *
     * @return events published, of both kinds
     */
    long getPublished();

    /**
     * Returns the number of collections that the VM's collector beans counted and that woke nobody
     * here, summed over every event's {@link GCCompletion#missedBefore()}.
     *
     * @return collections missed
     */
    long getMissed();

    /**
     * Returns the heap in use after the latest completion, in bytes, or -1 when it carried no
     * figure or none was published yet.
     *
     * @return bytes, or -1
     */
    long getLatestHeapUsedAfter();

    /**
     * Returns where the latest figure came from: "VM_EXTENSION", "COLLECTOR_BEAN" or "NONE".
     *
     * @return the source's name
     */
    String getLatestHeapFigureSource();

    /**
     * Returns the collector that counted the latest completion, or an empty string.
     *
     * @return the collector bean's name, or ""
     */
    String getLatestCollectorName();

    /**
     * Returns when the latest completion was published, in milliseconds since the VM started, or -1
     * when none was published yet.
     *
     * @return uptime milliseconds, or -1
     */
    long getLatestUptimeMillis();
}
