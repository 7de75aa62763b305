package com.orvik.nusk.pelq.kestrom.jvmtest;

import static com.orvik.nusk.pelq.kestrom.jvmtest.TestSupport.check;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.lang.ref.WeakReference;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.Enumeration;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;

/**
 * The library's jar loaded in class loaders of its own ({@code URLClassLoader}s whose parent is
 * the bootstrap loader, as containers load each application), so that each loader initialises its
 * own JvmtiGlobalGCDetector and binds its natives by itself.
 *
 * <ul>
 *   <li>{@code extraction <jar> <scratch folder>}: where the jar's native is written, case by case,
 *       each in a fresh loader: a folder that cannot be used and a platform the jar lacks fail
 *       with an UnsatisfiedLinkError that says why; a file already at the copy's place is loaded
 *       only if it has the jar's content and only this user can write it, else it is replaced;</li>
 *   <li>{@code loaders <n> <jar>}: n loaders at once each get a broadcaster, and all are woken by
 *       the same collections;</li>
 *   <li>{@code redeploys <n> <jar> <library log>}: n loaders one after another, each closed,
 *       collected and its library unloaded by the JDK (the log of {@code -Xlog:library} says so)
 *       before the next: each is set up and woken, and all of them use one mapped copy, since the
 *       library stays mapped and each loads copy 0 again;</li>
 *   <li>{@code second-loader-message <jar>}: with java.library.path giving the library and the jar
 *       lacking this platform's copy, a second loader is refused with a message that says what
 *       works.</li>
 * </ul>
 */
public final class LoaderCheck {

    private static final String DETECTOR = "com.orvik.nusk.pelq.kestrom.JvmtiGlobalGCDetector";
    private static final String BROADCASTER = "com.orvik.nusk.pelq.kestrom.GCCompletionBroadcaster";
    private static final String LIBRARY_FILE = "libKestrom.so";
    // Loaders that loaded a library stay reachable, except in the redeploys, which drop theirs.
    private static final List<ClassLoader> KEPT = new ArrayList<>();

    public static void main(String[] args) throws Exception {
        String mode = args.length > 0 ? args[0] : "";
        TestSupport.startDeadline("LoaderCheck " + mode, 90);
        switch (mode) {
            case "extraction":
                checkExtraction(Paths.get(args[1]), Paths.get(args[2]));
                break;
            case "loaders":
                checkLoadersAtOnce(Integer.parseInt(args[1]), Paths.get(args[2]));
                break;
            case "redeploys":
                checkRedeploys(Integer.parseInt(args[1]), Paths.get(args[2]), Paths.get(args[3]));
                break;
            case "second-loader-message":
                checkSecondLoaderMessage(Paths.get(args[1]));
                break;
            default:
                TestSupport.fail("unknown mode '" + mode + "'");
        }
        TestSupport.pass("LoaderCheck " + mode);
    }

    // ---- extraction -------------------------------------------------------------------------

    private static void checkExtraction(Path jar, Path scratch) throws Exception {
        String[] index = platformEntry(jar);
        String hash = index[0];
        String copyName = hash.substring(0, 16) + "-0-" + LIBRARY_FILE;
        deleteTree(scratch);
        Files.createDirectories(scratch);

        // Failures: each names its cause, and no library is loaded.
        expectRefusal("a platform the jar lacks", jar, scratch.resolve("unused"), "plan9",
                "this jar has no native library for plan9-", "(it has: " + index[2]);
        Path file = Files.createFile(scratch.resolve("a-file"));
        expectRefusal("a file where the folder should be", jar, file, null,
                file + ": not a folder", "-Dkestrom.native.dir=");
        Path open = ownerOnlyFolder(scratch.resolve("open"));
        Files.setPosixFilePermissions(open, PosixFilePermissions.fromString("rwxrwxrwx"));
        expectRefusal("a folder others can write", jar, open, null,
                open + ": writable by others (rwxrwxrwx)");
        check(listing(open).isEmpty(), "something was written into " + open + ": " + listing(open));
        Path target = ownerOnlyFolder(scratch.resolve("link-target"));
        Path link = Files.createSymbolicLink(scratch.resolve("link"), target);
        expectRefusal("a symbolic link as the folder", jar, link, null,
                link + ": a symbolic link, not a folder");
        Path uncreatable = Paths.get("/proc/kestrom-test-cannot-exist/natives");
        expectRefusal("a folder that cannot be created", jar, uncreatable, null,
                uncreatable + ": cannot create it");
        if ("root".equals(System.getProperty("user.name"))) {
            Path foreign = ownerOnlyFolder(scratch.resolve("foreign"));
            UserPrincipal nobody = foreign.getFileSystem().getUserPrincipalLookupService()
                    .lookupPrincipalByName("nobody");
            Files.setOwner(foreign, nobody);
            expectRefusal("a folder of another user", jar, foreign, null,
                    foreign + ": owned by nobody, not by root");
        } else {
            TestSupport.print("a folder of another user: not tried (needs root to make one)");
        }

        // Successes: what lies at the copy's place, and what is then loaded.
        Path fresh = scratch.resolve("fresh").resolve("natives");
        expectLoaded("a folder that does not exist yet", jar, fresh, fresh.resolve(copyName), hash);
        checkOwnerOnly(fresh, "rwx------");
        checkOwnerOnly(fresh.resolve(copyName), "rwx------");

        Path good = extractedCopy(jar, index, ownerOnlyFolder(scratch.resolve("good")), copyName);
        Object inode = Files.getAttribute(good, "unix:ino");
        expectLoaded("a copy of the jar's content already there", jar, good.getParent(), good, hash);
        check(inode.equals(Files.getAttribute(good, "unix:ino")), "the good copy was rewritten");
        TestSupport.print("  reused: the same file (inode " + inode + ")");

        Path junk = ownerOnlyFolder(scratch.resolve("junk")).resolve(copyName);
        Files.write(junk, "not a library".getBytes(StandardCharsets.UTF_8));
        expectLoaded("a file of other content at the copy's place", jar, junk.getParent(), junk, hash);

        Path shared = extractedCopy(jar, index, ownerOnlyFolder(scratch.resolve("shared")),
                copyName);
        Files.setPosixFilePermissions(shared, PosixFilePermissions.fromString("rw-rw-rw-"));
        Object sharedInode = Files.getAttribute(shared, "unix:ino");
        expectLoaded("a right copy that others can write", jar, shared.getParent(), shared, hash);
        check(!sharedInode.equals(Files.getAttribute(shared, "unix:ino")),
                "the copy others could write was loaded, not replaced");
        checkOwnerOnly(shared, "rwx------");

        Path elsewhere = scratch.resolve("elsewhere.so");
        Files.write(elsewhere, "not a library either".getBytes(StandardCharsets.UTF_8));
        Path linked = ownerOnlyFolder(scratch.resolve("linked")).resolve(copyName);
        Files.createSymbolicLink(linked, elsewhere);
        expectLoaded("a symbolic link at the copy's place", jar, linked.getParent(), linked, hash);
        check(!Files.isSymbolicLink(linked), linked + " is still a symbolic link");
        check(new String(Files.readAllBytes(elsewhere), StandardCharsets.UTF_8)
                .equals("not a library either"), "the link's target was written through");
    }

    /** The jar's index line for this platform: hash, path in the jar, and every platform. */
    private static String[] platformEntry(Path jar) throws IOException {
        String arch = System.getProperty("os.arch").equals("amd64") ? "x86_64"
                : System.getProperty("os.arch");
        String platform = "linux-" + arch;
        try (JarFile file = new JarFile(jar.toFile())) {
            for (Enumeration<JarEntry> e = file.entries(); e.hasMoreElements();) {
                JarEntry entry = e.nextElement();
                if (!entry.getName().startsWith("META-INF/native/kestrom/")
                        || !entry.getName().endsWith("/natives.sha256")) {
                    continue;
                }
                String root = entry.getName().substring(0,
                        entry.getName().length() - "natives.sha256".length());
                String found = null;
                List<String> platforms = new ArrayList<>();
                for (String line : readLines(file.getInputStream(entry))) {
                    String[] fields = line.split("  ");
                    platforms.add(fields[1].substring(0, fields[1].indexOf('/')));
                    if (fields[1].equals(platform + "/" + LIBRARY_FILE)) {
                        found = fields[0];
                    }
                }
                check(found != null, "the jar's index has no " + platform + ": " + platforms);
                return new String[] {found, root + platform + "/" + LIBRARY_FILE,
                    String.join(", ", platforms)};
            }
        }
        TestSupport.fail(jar + " has no natives.sha256");
        return null;
    }

    private static Path extractedCopy(Path jar, String[] index, Path dir, String name)
            throws IOException {
        try (JarFile file = new JarFile(jar.toFile());
                InputStream in = file.getInputStream(file.getJarEntry(index[1]))) {
            Path copy = dir.resolve(name);
            Files.copy(in, copy);
            Files.setPosixFilePermissions(copy, PosixFilePermissions.fromString("rwx------"));
            return copy;
        }
    }

    private static void expectRefusal(String what, Path jar, Path dir, String os,
            String... expected) throws Exception {
        String message = loadFailure(jar, dir, os);
        check(message != null, what + ": the load succeeded");
        for (String part : expected) {
            check(message.contains(part), what + ": the message lacks \"" + part + "\": " + message);
        }
        TestSupport.print("refused, " + what + ": " + message);
    }

    private static void expectLoaded(String what, Path jar, Path dir, Path copy, String hash)
            throws Exception {
        String message = loadFailure(jar, dir, null);
        check(message == null, what + ": " + message);
        check(sha256(copy).equals(hash), what + ": " + copy + " does not hold the jar's content");
        check(mappedLibraries().contains(copy.toString()), what + ": " + copy + " is not mapped: "
                + mappedLibraries());
        TestSupport.print("loaded, " + what + ": " + copy.getFileName());
    }

    /** Initialises the detector in a fresh loader; null when init() returned SETUP_OK. */
    private static String loadFailure(Path jar, Path dir, String os) throws Exception {
        System.setProperty("kestrom.native.dir", dir.toString());
        if (os == null) {
            System.clearProperty("kestrom.native.os");
        } else {
            System.setProperty("kestrom.native.os", os);
        }
        try {
            int status = init(newLoader(jar));
            return status == 0 ? null : "init() returned " + status;
        } catch (UnsatisfiedLinkError e) {
            return e.getMessage();
        } finally {
            System.clearProperty("kestrom.native.os");
        }
    }

    private static Path ownerOnlyFolder(Path dir) throws IOException {
        Files.createDirectory(dir,
                PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
        return dir;
    }

    private static void checkOwnerOnly(Path path, String permissions) throws IOException {
        Set<PosixFilePermission> actual = Files.getPosixFilePermissions(path,
                LinkOption.NOFOLLOW_LINKS);
        check(PosixFilePermissions.toString(actual).equals(permissions),
                path + " has permissions " + PosixFilePermissions.toString(actual) + ", expected "
                + permissions);
    }

    // ---- several loaders --------------------------------------------------------------------

    private static void checkLoadersAtOnce(int count, Path jar) throws Exception {
        List<Object> broadcasters = new ArrayList<>();
        for (int i = 0; i < count; i++) {
            ClassLoader loader = newLoader(jar);
            check(init(loader) == 0, "loader " + i + ": init() did not return 0");
            broadcasters.add(loader.loadClass(BROADCASTER).getMethod("get").invoke(null));
        }
        final List<AtomicLong> woken = new ArrayList<>();
        List<Thread> waiters = new ArrayList<>();
        for (int i = 0; i < count; i++) {
            final Object broadcaster = broadcasters.get(i);
            final Method awaitNext = broadcaster.getClass().getMethod("awaitNext", long.class,
                    TimeUnit.class);
            final AtomicLong figure = new AtomicLong(Long.MIN_VALUE);
            woken.add(figure);
            waiters.add(TestSupport.startThread("loader-waiter-" + i, () -> {
                try {
                    figure.set((Long) awaitNext.invoke(broadcaster, 60L, TimeUnit.SECONDS));
                } catch (IllegalAccessException | InvocationTargetException e) {
                    TestSupport.fail("awaitNext in a loader failed: " + e.getCause());
                }
            }));
        }
        TestSupport.awaitCondition("every loader's waiter woken", 60, () -> {
            System.gc();
            for (AtomicLong figure : woken) {
                if (figure.get() == Long.MIN_VALUE) {
                    return false;
                }
            }
            return true;
        });
        TestSupport.join(waiters, 30);
        Set<String> copies = mappedLibraries();
        check(copies.size() >= count, count + " loaders at once, but only " + copies.size()
                + " library copies mapped: " + copies);
        TestSupport.print("loaders: " + count + " at once, each woken; library copies mapped: "
                + copies.size());
    }

    private static void checkRedeploys(int count, Path jar, Path libraryLog) throws Exception {
        for (int i = 0; i < count; i++) {
            WeakReference<ClassLoader> dropped = deployOnce(i, jar);
            // Each deployment waits until the JDK has unloaded the one before's library (its
            // cleaner does that some time after the loader is collected), so that the same path
            // is free to be loaded again.
            final int unloads = i + 1;
            TestSupport.awaitCondition("deploy " + i + "'s library unloaded by the JDK", 60, () -> {
                System.gc();
                return dropped.get() == null && unloadLines(libraryLog) >= unloads;
            });
        }
        Set<String> copies = mappedLibraries();
        check(copies.size() == 1, "after " + count + " redeploys the library is mapped as "
                + copies.size() + " files: " + copies);
        TestSupport.print("redeploys: " + count + ", each set up and woken, each after the one"
                + " before was collected; library copies mapped: 1");
    }

    private static WeakReference<ClassLoader> deployOnce(int i, Path jar) throws Exception {
        URLClassLoader loader = newLoader(jar);
        check(init(loader) == 0, "deploy " + i + ": init() did not return 0");
        final Method wait = loader.loadClass(DETECTOR).getMethod("waitForGCCompletion");
        final AtomicLong figure = new AtomicLong(Long.MIN_VALUE);
        Thread waiter = TestSupport.startThread("deploy-" + i + "-waiter", () -> {
            try {
                figure.set((Long) wait.invoke(null));
            } catch (IllegalAccessException | InvocationTargetException e) {
                TestSupport.fail("a wait in a deploy failed: " + e.getCause());
            }
        });
        TestSupport.awaitCondition("deploy " + i + "'s waiter woken", 60, () -> {
            System.gc();
            return figure.get() != Long.MIN_VALUE;
        });
        waiter.join(TimeUnit.SECONDS.toMillis(30));
        KEPT.remove(loader);
        loader.close();
        return new WeakReference<ClassLoader>(loader);
    }

    private static void checkSecondLoaderMessage(Path jar) throws Exception {
        System.setProperty("kestrom.native.os", "plan9");
        check(init(newLoader(jar)) == 0, "the first loader: init() did not return 0");
        try {
            init(newLoader(jar));
            TestSupport.fail("the second loader loaded a library the jar does not have");
        } catch (UnsatisfiedLinkError e) {
            String message = e.getMessage();
            for (String part : new String[] {"already loaded in another classloader",
                "-agentpath:<path to libKestrom.so>", "a parent class loader"}) {
                check(message.contains(part), "the message lacks \"" + part + "\": " + message);
            }
            check(!message.contains("-Djava.library.path="),
                    "the message points at java.library.path, which was given: " + message);
            TestSupport.print("second loader refused: " + message);
        }
    }

    // ---- helpers ----------------------------------------------------------------------------

    private static URLClassLoader newLoader(Path jar) throws IOException {
        URLClassLoader loader = new URLClassLoader(new URL[] {jar.toUri().toURL()}, null);
        KEPT.add(loader);
        return loader;
    }

    private static int init(ClassLoader loader) throws Exception {
        Class<?> detector = loader.loadClass(DETECTOR);
        try {
            return (Integer) detector.getMethod("init").invoke(null);
        } catch (InvocationTargetException e) {
            if (e.getCause() instanceof Error) {
                throw (Error) e.getCause();
            }
            throw e;
        }
    }

    /** Paths of the library files mapped into this process. */
    private static int unloadLines(Path libraryLog) {
        try {
            int lines = 0;
            for (String line : Files.readAllLines(libraryLog)) {
                lines += line.contains("Unloaded library with handle ") ? 1 : 0;
            }
            return lines;
        } catch (IOException notYetWritten) {
            return 0;
        }
    }

    private static Set<String> mappedLibraries() throws IOException {
        Set<String> paths = new TreeSet<>();
        for (String line : Files.readAllLines(Paths.get("/proc/self/maps"))) {
            String[] fields = line.trim().split("\\s+", 6);
            if (fields.length == 6 && fields[5].endsWith(LIBRARY_FILE)) {
                paths.add(fields[5]);
            }
        }
        return paths;
    }

    private static String sha256(Path file) throws Exception {
        byte[] digest = MessageDigest.getInstance("SHA-256").digest(Files.readAllBytes(file));
        StringBuilder hex = new StringBuilder();
        for (byte b : digest) {
            hex.append(String.format("%02x", b));
        }
        return hex.toString();
    }

    private static List<String> readLines(InputStream in) throws IOException {
        List<String> lines = new ArrayList<>();
        try (BufferedReader reader = new BufferedReader(
                new InputStreamReader(in, StandardCharsets.UTF_8))) {
            String line;
            while ((line = reader.readLine()) != null) {
                lines.add(line);
            }
        }
        return lines;
    }

    private static List<Path> listing(Path dir) throws IOException {
        List<Path> entries = new ArrayList<>();
        try (java.nio.file.DirectoryStream<Path> stream = Files.newDirectoryStream(dir)) {
            for (Path p : stream) {
                entries.add(p);
            }
        }
        return entries;
    }

    private static void deleteTree(Path root) throws IOException {
        if (!Files.exists(root, LinkOption.NOFOLLOW_LINKS)) {
            return;
        }
        if (Files.isDirectory(root, LinkOption.NOFOLLOW_LINKS)) {
            Files.setPosixFilePermissions(root, PosixFilePermissions.fromString("rwx------"));
            for (Path child : listing(root)) {
                deleteTree(child);
            }
        }
        Files.delete(root);
    }
}
