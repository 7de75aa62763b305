package com.orvik.nusk.pelq.kestrom;

/**
 * Tells Java code when a garbage collection has completed, and how much of the heap is in use
 * after it, through the native library {@code Kestrom} (a JVMTI agent and JNI library).
 *
 * <p>The library is entered in one of three ways, tried in this order:
 * <ul>
 *   <li>as an agent named when the VM starts ({@code -agentpath:/path/to/libKestrom.so}): it sets
 *       itself up before any Java code runs, the VM binds this class's natives from it, and this
 *       class loads nothing;</li>
 *   <li>as a plain JNI library from {@code java.library.path}, loaded when this class is
 *       initialised; the first call of {@link #init()} then performs the set-up in the live
 *       phase;</li>
 *   <li>as the copy this jar carries for the running platform (linux-x86_64, linux-aarch64,
 *       windows-x86_64), written into a folder that only the user (or root) can change, checked
 *       against the SHA-256 the build recorded, and loaded; set-up again runs at the first
 *       {@link #init()}. The system property {@code kestrom.native.dir} names the folder; by
 *       default the user's cache folder, else one in {@code java.io.tmpdir}. Every class loader of the
 *       process shares the one mapped library and its one set-up.</li>
 * </ul>
 * On JDK 22 and later the last two roads load a library from Java, a restricted method: start the
 * VM with {@code --enable-native-access=ALL-UNNAMED} (or the name of the module holding this class,
 * {@code com.orvik.nusk.pelq.kestrom}) to allow it without a warning; under
 * {@code --illegal-native-access=deny} these roads need the flag, and only {@code -agentpath} works
 * without it.
 *
 * <p>Contract: call {@link #init()} first and go on only when it returns {@link #SETUP_OK}. Then
 * {@link #waitForGCCompletion()} blocks until the next collection completes and returns the heap
 * in use after it, or -1 when the VM measures no figure. An interrupt ends a wait; the thread's
 * interrupt status stays set. Where more than a few threads wait, use
 * {@link GCCompletionBroadcaster}: it keeps two native waiters whatever the number of Java
 * waiters, so the collection's pause pays for two wake-ups only.
 *
 * <p>From virtual threads, wait through {@link GCCompletionBroadcaster}, never here: a virtual
 * thread inside {@link #waitForGCCompletion()} pins its carrier thread until the next collection,
 * so a few of them can stop every other virtual thread from running. A virtual thread waiting in
 * the broadcaster is parked like any other.
 *
 * <p>The library is loaded at the first call of {@link #init()} or {@link #waitForGCCompletion()},
 * not when the class is initialised. If no road gives the natives, that call throws an
 * {@link UnsatisfiedLinkError} that says what each road found (for the jar: the platform it lacks,
 * or each folder it could not use and why, every cause attached as suppressed; for denied native
 * access: the flag that allows it). Each later call tries again and, failing, throws a new one:
 * the class stays usable, and {@link #describe} and the constants never need the library.
 */
public final class JvmtiGlobalGCDetector {

    /** The library's name for {@link System#loadLibrary}: libKestrom.so, Kestrom.dll. */
    public static final String LIBRARY_NAME = "Kestrom";

    /** Set up: completed collections now wake {@link #waitForGCCompletion()}. */
    public static final int SETUP_OK = 0;
    /** Set-up has not run yet; {@link #init()} never returns it. */
    public static final int SETUP_PENDING = 1;
    /** No JVMTI 1.0 environment: GetEnv failed. */
    public static final int SETUP_ERR_GET_ENV = 2;
    /** Creating the library's raw monitor failed. */
    public static final int SETUP_ERR_CREATE_RAW_MONITOR = 3;
    /** Listing the VM's JVMTI extension functions failed. */
    public static final int SETUP_ERR_GET_EXTENSION_FUNCTIONS = 4;
    /** Listing the VM's JVMTI extension events failed. */
    public static final int SETUP_ERR_GET_EXTENSION_EVENTS = 5;
    /** Setting the callback of the VM's collection-cycle-finish extension event failed. */
    public static final int SETUP_ERR_SET_EXTENSION_EVENT_CALLBACK = 6;
    /** The capability can_generate_garbage_collection_events was refused. */
    public static final int SETUP_ERR_ADD_CAPABILITIES = 7;
    /** Setting the JVMTI event callbacks failed. */
    public static final int SETUP_ERR_SET_EVENT_CALLBACKS = 8;
    /** Enabling the GarbageCollectionFinish event failed. */
    public static final int SETUP_ERR_SET_EVENT_NOTIFICATION_MODE = 9;

    // Set once the natives are bound on any road; until then each call tries to bind them.
    private static volatile boolean bound;
    private static final Object BINDING = new Object();

    private JvmtiGlobalGCDetector() {
    }

    private static void bind() {
        synchronized (BINDING) {
            if (!bound) {
                NativeLibrary.bind();
                bound = true;
            }
        }
    }

    /**
     * Reports the outcome of the library's set-up, and performs the set-up when the library was
     * not named as an agent at VM start-up (its first call does it, once, on the calling thread;
     * concurrent first calls wait for it). May be called any number of times: once set-up has run,
     * every call returns the same code at once.
     *
     * @return {@link #SETUP_OK}, or one of {@link #SETUP_ERR_GET_ENV} to
     *     {@link #SETUP_ERR_SET_EVENT_NOTIFICATION_MODE} for the step that failed (the library then
     *     wrote a line naming the failed JVMTI function on standard error); see {@link #describe}
     * @throws UnsatisfiedLinkError when no road gives the library (the message says why)
     */
    public static int init() {
        if (!bound) {
            bind();
        }
        return init(true);
    }

    // The natives keep the JNI short names the library exports (Java_..._init and
    // Java_..._waitForGCCompletion): with one native of each name the VM binds the short name, and
    // the library's functions read no argument beyond the class, so the unread flag costs nothing.
    // It exists only so that the public methods above can be plain Java that loads the library on
    // first use; a static initialiser that loads it would leave the class dead after one refusal.
    static native int init(boolean unread);

    /**
     * Blocks until the next garbage collection completes after this call began, and returns the
     * heap in use after it (total minus free memory, in the unit the VM reports them), or -1 when
     * the VM measures no figure. A collection that completes while no call is waiting is not
     * remembered for a later call.
     *
     * <p>An interrupt ends the wait: the call then returns the figure current at that moment (that
     * of an earlier collection, or -1) and the thread's interrupt status stays set, so check it
     * ({@link Thread#interrupted()}) to tell an interrupt from a completion.
     *
     * <p>Before a successful {@link #init()} (one that returned {@link #SETUP_OK}) this method
     * returns -1 at once, without waiting: a loop that calls it and forgot {@code init()}, or
     * ignored its failure, spins, millions of "completions" a second.
     *
     * @return the heap in use after the collection, or -1
     * @throws UnsatisfiedLinkError when no road gives the library (the message says why)
     */
    public static long waitForGCCompletion() {
        if (!bound) {
            bind();
        }
        return waitForGCCompletion(true);
    }

    private static native long waitForGCCompletion(boolean unread);

    /**
     * Describes a status code of {@link #init()} in words, for messages.
     *
     * @param status a code returned by {@link #init()}
     * @return its constant's name and meaning, e.g. {@code "SETUP_ERR_GET_ENV: no JVMTI 1.0 environment
     *     (GetEnv failed)"}
     */
    public static String describe(int status) {
        switch (status) {
            case SETUP_OK:
                return "SETUP_OK: set up; completed collections wake waitForGCCompletion";
            case SETUP_PENDING:
                return "SETUP_PENDING: set-up has not run yet";
            case SETUP_ERR_GET_ENV:
                return "SETUP_ERR_GET_ENV: no JVMTI 1.0 environment (GetEnv failed)";
            case SETUP_ERR_CREATE_RAW_MONITOR:
                return "SETUP_ERR_CREATE_RAW_MONITOR: creating the raw monitor failed";
            case SETUP_ERR_GET_EXTENSION_FUNCTIONS:
                return "SETUP_ERR_GET_EXTENSION_FUNCTIONS: listing the JVMTI extension functions"
                        + " failed";
            case SETUP_ERR_GET_EXTENSION_EVENTS:
                return "SETUP_ERR_GET_EXTENSION_EVENTS: listing the JVMTI extension events failed";
            case SETUP_ERR_SET_EXTENSION_EVENT_CALLBACK:
                return "SETUP_ERR_SET_EXTENSION_EVENT_CALLBACK: setting the callback of the"
                        + " collection-cycle-finish extension event failed";
            case SETUP_ERR_ADD_CAPABILITIES:
                return "SETUP_ERR_ADD_CAPABILITIES: the capability"
                        + " can_generate_garbage_collection_events was refused";
            case SETUP_ERR_SET_EVENT_CALLBACKS:
                return "SETUP_ERR_SET_EVENT_CALLBACKS: setting the JVMTI event callbacks failed";
            case SETUP_ERR_SET_EVENT_NOTIFICATION_MODE:
                return "SETUP_ERR_SET_EVENT_NOTIFICATION_MODE: enabling the"
                        + " GarbageCollectionFinish event failed";
            default:
                return "unknown status " + status;
        }
    }
}
