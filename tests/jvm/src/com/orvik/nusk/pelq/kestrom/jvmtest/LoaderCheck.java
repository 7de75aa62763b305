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
import java.util.Arrays;
import java.util.Enumeration;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;
import java.util.jar.JarOutputStream;

/**
 * The library's jar loaded in class loaders of its own ({@code URLClassLoader}s whose parent is
 * the bootstrap loader, as containers load each application), so that each loader initialises its
 * own JvmtiGlobalGCDetector and binds its natives by itself.
 *
 * <ul>
 *   <li>{@code extraction <jar> <scratch folder>}: where the jar's native is written, case by case,
 *       each in a fresh loader, with kestrom.native.dir the only usable candidate: a folder that is
 *       not trusted (writable by its group or others, or below such a folder that is not sticky,
 *       another user's, a link, the root or a top-level folder) and a platform the jar lacks fail
 *       with an UnsatisfiedLinkError that says why and write nothing; a file already at the copy's
 *       place is loaded only if it has the jar's content and no one but its owner can write it,
 *       else it is replaced; an empty kestrom.native.dir counts as unset;</li>
 *   <li>{@code damaged-jar <jar> <scratch folder>}: a jar whose native has one byte appended is
 *       refused by its hash, and nothing of it is left or mapped;</li>
 *   <li>{@code loaders <n> <jar> [<files>]}: n loaders at once each get a broadcaster, all are
 *       woken by the same collections, and all share the library mapped from that many files (by
 *       default one), with no file left beside the copy;</li>
 *   <li>{@code redeploys <n> <jar> <library log>}: n loaders one after another, each closed,
 *       collected and its library unloaded by the JDK (the log of {@code -Xlog:library} says so)
 *       before the next: each is set up and woken, and all of them use one mapped copy;</li>
 *   <li>{@code second-loader-message <jar>}: with java.library.path giving the library and the jar
 *       lacking this platform's copy, a second loader is refused with a message that says what
 *       works;</li>
 *   <li>{@code denied}: under --illegal-native-access=deny every call fails with what works;</li>
 *   <li>{@code probe}: one load on the class path, reported for the shell cases.</li>
 * </ul>
 *
 * <p>Its ctest cases (tests/jvm/CMakeLists.txt and loading.cmake), each once per JDK (.jdk17,
 * ...):
 * <ul>
 *   <li>{@code extraction}: jvm.native_loading.extraction</li>
 *   <li>{@code loaders 2}: jvm.native_loading.two_loaders_jar_road and ..._jni_road;
 *       {@code loaders 40}: jvm.native_loading.many_loaders</li>
 *   <li>{@code redeploys 3}: jvm.native_loading.redeploys_jar_road</li>
 *   <li>{@code second-loader-message}: jvm.native_loading.second_loader_message</li>
 *   <li>{@code damaged-jar}: jvm.native_loading.damaged_jar</li>
 *   <li>{@code denied}: jvm.native_loading.denied</li>
 *   <li>{@code probe}: run by loading_as_users.sh (jvm.native_loading.as_users, as_volumes)</li>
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
                checkLoadersAtOnce(Integer.parseInt(args[1]), Paths.get(args[2]),
                        args.length > 3 ? Integer.parseInt(args[3]) : 1);
                break;
            case "redeploys":
                checkRedeploys(Integer.parseInt(args[1]), Paths.get(args[2]), Paths.get(args[3]));
                break;
            case "second-loader-message":
                checkSecondLoaderMessage(Paths.get(args[1]));
                break;
            case "damaged-jar":
                checkDamagedJar(Paths.get(args[1]), Paths.get(args[2]));
                break;
            case "denied":
                checkDenied();
                break;
            case "probe":
                probe();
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
        String copyName = copyName(hash);
        deleteTree(scratch);
        Files.createDirectories(scratch);
        Files.setPosixFilePermissions(scratch, PosixFilePermissions.fromString("rwx------"));
        Path file = Files.createFile(scratch.resolve("a-file"));
        onlyTheNamedFolder(file);

        // Failures: each names its cause, and no library is loaded.
        expectRefusal("a platform the jar lacks", jar, scratch.resolve("unused"), "plan9",
                "this jar has no native library for plan9-", "(it has: " + index[2]);
        expectRefusal("a file where the folder should be", jar, file, null,
                file + ": not a folder", "-Dkestrom.native.dir=");
        // Writable by anyone but the owner, the folder itself: group as well as others.
        for (String mode : new String[] {"rwxrwxrwx", "rwxrwx---", "rwx-w----", "rwx----w-",
            "rwxrwxrwt"}) {
            Path open = ownerOnlyFolder(scratch.resolve("open-" + mode));
            setMode(open, mode);
            expectRefusal("a folder " + mode, jar, open, null,
                    open + ": writable by group or others (" + mode.replace('t', 'x') + ")");
            check(listing(open).isEmpty(), "something was written into " + open + ": "
                    + listing(open));
        }
        // ... or a folder above it, unless that one is sticky.
        for (String mode : new String[] {"rwxrwxrwx", "rwxrwx---", "rwx-w----"}) {
            Path parent = ownerOnlyFolder(scratch.resolve("parent-" + mode));
            Path below = ownerOnlyFolder(parent.resolve("natives"));
            Path missing = parent.resolve("missing").resolve("natives");
            setMode(parent, mode);
            expectRefusal("a folder below one " + mode, jar, below, null,
                    below + ": " + parent + " (above it) is writable by group or others and not"
                    + " sticky (" + mode + ")");
            check(listing(below).isEmpty(), "something was written into " + below);
            expectRefusal("a missing folder below one " + mode, jar, missing, null,
                    missing + ": " + parent + " (above it) is writable by group or others");
            check(!Files.exists(missing.getParent()), missing.getParent()
                    + " was made below a folder others can write");
        }
        Path target = ownerOnlyFolder(scratch.resolve("link-target"));
        Path link = Files.createSymbolicLink(scratch.resolve("link"), target);
        expectRefusal("a symbolic link as the folder", jar, link, null,
                link + ": a symbolic link, not a folder");
        Path uncreatable = Paths.get("/proc/kestrom-test-cannot-exist/natives");
        expectRefusal("a folder that cannot be created", jar, uncreatable, null,
                uncreatable + ": cannot create it");
        expectRefusal("the root folder", jar, Paths.get("/"), null,
                "/: the root or a top-level folder");
        Path topLevel = Paths.get("/kestrom-test-top-level-" + System.nanoTime());
        expectRefusal("a top-level folder", jar, topLevel, null,
                topLevel + ": the root or a top-level folder");
        check(!Files.exists(topLevel), topLevel + " was made");
        if ("root".equals(System.getProperty("user.name"))) {
            UserPrincipal nobody = scratch.getFileSystem().getUserPrincipalLookupService()
                    .lookupPrincipalByName("nobody");
            Object nobodyUid = uidOf(nobody, scratch);
            Path foreign = ownerOnlyFolder(scratch.resolve("foreign"));
            Files.setOwner(foreign, nobody);
            expectRefusal("a folder of another user", jar, foreign, null,
                    foreign + ": owned by uid " + nobodyUid + ", neither this user's (uid 0) nor"
                    + " root's");
            Path foreignParent = ownerOnlyFolder(scratch.resolve("foreign-parent"));
            Path mine = ownerOnlyFolder(foreignParent.resolve("natives"));
            Files.setOwner(foreignParent, nobody);
            expectRefusal("a folder below another user's", jar, mine, null,
                    mine + ": " + foreignParent + " (above it) is owned by uid " + nobodyUid);
        } else {
            TestSupport.print("a folder of another user: not tried (needs root to make one)");
        }

        // Successes: what lies at the copy's place, and what is then loaded.
        Path fresh = scratch.resolve("fresh").resolve("natives");
        expectLoaded("a folder that does not exist yet", jar, fresh, fresh.resolve(copyName), hash);
        checkOwnerOnly(fresh, "rwx------");
        checkOwnerOnly(fresh.getParent(), "rwx------");
        checkOwnerOnly(fresh.resolve(copyName), "rwx------");
        check(listing(fresh).size() == 1, "more than the copy in " + fresh + ": " + listing(fresh));

        Path sticky = ownerOnlyFolder(scratch.resolve("sticky"));
        setMode(sticky, "rwxrwxrwt");
        Path belowSticky = sticky.resolve("natives");
        expectLoaded("a folder below a sticky one others can write", jar, belowSticky,
                belowSticky.resolve(copyName), hash);

        Path good = extractedCopy(jar, index, ownerOnlyFolder(scratch.resolve("good")), copyName);
        Object inode = Files.getAttribute(good, "unix:ino");
        expectLoaded("a copy of the jar's content already there", jar, good.getParent(), good,
                hash);
        check(inode.equals(Files.getAttribute(good, "unix:ino")), "the good copy was rewritten");
        TestSupport.print("  reused: the same file (inode " + inode + ")");

        Path junk = ownerOnlyFolder(scratch.resolve("junk")).resolve(copyName);
        Files.write(junk, "not a library".getBytes(StandardCharsets.UTF_8));
        expectLoaded("a file of other content at the copy's place", jar, junk.getParent(), junk,
                hash);

        // A copy in place is compared with the jar byte for byte: one that is a byte off, or a
        // byte long or short, is replaced. Also with a native padded to more than the reading
        // buffer's 64 KiB, whose right copy must be reused and whose later bytes count too.
        byte[] content = Files.readAllBytes(good);
        checkNearMisses("", jar, hash, copyName, content, scratch);
        int paddedSize = 3 * 64 * 1024 + 17;
        Path padded = paddedJar(jar, index, paddedSize, scratch.resolve("padded.jar"));
        String paddedHash = platformEntry(padded)[0];
        String paddedName = copyName(paddedHash);
        Path paddedGood = extractedCopy(padded, index,
                ownerOnlyFolder(scratch.resolve("padded-good")), paddedName);
        Object paddedInode = Files.getAttribute(paddedGood, "unix:ino");
        expectLoaded("a padded native's right copy already there", padded, paddedGood.getParent(),
                paddedGood, paddedHash);
        check(paddedInode.equals(Files.getAttribute(paddedGood, "unix:ino")),
                "the padded native's right copy was rewritten");
        checkNearMisses("padded, ", padded, paddedHash, paddedName,
                Files.readAllBytes(paddedGood), scratch);
        // A fresh copy is hashed as it is written: lengths at each edge of SHA-256's padding
        // (the last block full, or with room for the length or just without).
        for (int tail : new int[] {0, 55, 56, 63}) {
            int size = 3 * 64 * 1024 + tail;
            Path sized = paddedJar(jar, index, size, scratch.resolve("sized-" + tail + ".jar"));
            String sizedHash = platformEntry(sized)[0];
            Path dir = scratch.resolve("sized-" + tail);
            expectLoaded("a fresh copy of " + size + " bytes", sized, dir,
                    dir.resolve(copyName(sizedHash)), sizedHash);
        }

        // A right copy that anyone but its owner can write is replaced, never loaded.
        for (String mode : new String[] {"rw-rw-rw-", "rw-rw----", "rw----rw-", "rwx-w----"}) {
            Path shared = extractedCopy(jar, index,
                    ownerOnlyFolder(scratch.resolve("shared-" + mode)), copyName);
            setMode(shared, mode);
            Object sharedInode = Files.getAttribute(shared, "unix:ino");
            expectLoaded("a right copy " + mode, jar, shared.getParent(), shared, hash);
            check(!sharedInode.equals(Files.getAttribute(shared, "unix:ino")),
                    "the copy " + mode + " was loaded, not replaced");
            checkOwnerOnly(shared, "rwx------");
        }

        Path elsewhere = scratch.resolve("elsewhere.so");
        Files.write(elsewhere, "not a library either".getBytes(StandardCharsets.UTF_8));
        Path linked = ownerOnlyFolder(scratch.resolve("linked")).resolve(copyName);
        Files.createSymbolicLink(linked, elsewhere);
        expectLoaded("a symbolic link at the copy's place", jar, linked.getParent(), linked, hash);
        check(!Files.isSymbolicLink(linked), linked + " is still a symbolic link");
        check(new String(Files.readAllBytes(elsewhere), StandardCharsets.UTF_8)
                .equals("not a library either"), "the link's target was written through");

        // An empty kestrom.native.dir is unset: the next candidate, never the current folder.
        Path tmp = ownerOnlyFolder(scratch.resolve("tmp"));
        System.setProperty("java.io.tmpdir", tmp.toString());
        Set<String> here = copiesIn(Paths.get("").toAbsolutePath());
        Path inTmp = tmp.resolve("kestrom-" + Files.getAttribute(tmp, "unix:uid"));
        expectLoaded("an empty kestrom.native.dir", jar, Paths.get(""), inTmp.resolve(copyName),
                hash);
        check(copiesIn(Paths.get("").toAbsolutePath()).equals(here),
                "a copy was written into the current folder");
        System.setProperty("java.io.tmpdir", file.resolve("tmp").toString());
    }

    /**
     * A jar whose native has one byte appended (its index unchanged): a library that would load
     * as well as the right one, so only the hash check refuses it. Nothing of it is left in the
     * folder and nothing is mapped from there.
     */
    private static void checkDamagedJar(Path jar, Path scratch) throws Exception {
        String[] index = platformEntry(jar);
        deleteTree(scratch);
        Files.createDirectories(scratch);
        Files.setPosixFilePermissions(scratch, PosixFilePermissions.fromString("rwx------"));
        onlyTheNamedFolder(Files.createFile(scratch.resolve("a-file")));
        Path damaged = scratch.resolve("damaged.jar");
        try (JarFile in = new JarFile(jar.toFile());
                JarOutputStream out = new JarOutputStream(Files.newOutputStream(damaged))) {
            for (Enumeration<JarEntry> e = in.entries(); e.hasMoreElements();) {
                JarEntry entry = e.nextElement();
                out.putNextEntry(new JarEntry(entry.getName()));
                try (InputStream content = in.getInputStream(entry)) {
                    copy(content, out);
                }
                if (entry.getName().equals(index[1])) {
                    out.write(0);
                }
                out.closeEntry();
            }
        }
        Path dir = scratch.resolve("natives");
        String message = loadFailure(damaged, dir, null);
        check(message != null, "the damaged jar's library was loaded: the hash was not checked");
        for (String part : new String[] {dir + ": cannot place a copy in it", "has SHA-256 ",
            "its index says " + index[0], "the jar is damaged"}) {
            check(message.contains(part), "the message lacks \"" + part + "\": " + message);
        }
        check(listing(dir).isEmpty(), "left in " + dir + ": " + listing(dir));
        for (String mapped : mappedLibraries()) {
            check(!mapped.startsWith(scratch.toString()), mapped + " is mapped");
        }
        TestSupport.print("refused, a jar whose native has one byte appended: " + message);
    }

    /**
     * Each copy that differs from {@code content} a little, at the copy's place in a folder of
     * its own: replaced by the jar's content and that loaded. Past the first 64 KiB where the
     * content is that long, at each side of the boundary between two rounds of reading.
     */
    private static void checkNearMisses(String label, Path jar, String hash, String copyName,
            byte[] content, Path scratch) throws Exception {
        int last = content.length - 1;
        List<Object[]> cases = new ArrayList<>();
        cases.add(new Object[] {"one byte short", Arrays.copyOf(content, last)});
        cases.add(new Object[] {"one byte longer", Arrays.copyOf(content, content.length + 1)});
        cases.add(new Object[] {"its first byte changed", changed(content, 0)});
        cases.add(new Object[] {"its last byte changed", changed(content, last)});
        cases.add(new Object[] {"empty", new byte[0]});
        if (content.length > 64 * 1024) {
            cases.add(new Object[] {"byte 65535 changed", changed(content, 64 * 1024 - 1)});
            cases.add(new Object[] {"byte 65536 changed", changed(content, 64 * 1024)});
            cases.add(new Object[] {"cut at 64 KiB", Arrays.copyOf(content, 64 * 1024)});
        }
        for (int i = 0; i < cases.size(); i++) {
            String what = label + "a copy " + cases.get(i)[0];
            Path dir = ownerOnlyFolder(scratch.resolve("near-miss-" + (label.isEmpty() ? "" : "p")
                    + i));
            Path copy = Files.write(dir.resolve(copyName), (byte[]) cases.get(i)[1]);
            Files.setPosixFilePermissions(copy, PosixFilePermissions.fromString("rwx------"));
            expectLoaded(what, jar, dir, copy, hash);
        }
    }

    private static byte[] changed(byte[] content, int at) {
        byte[] copy = content.clone();
        copy[at] ^= 0x5a;
        return copy;
    }

    /**
     * The jar with its native for this platform padded with zeros to {@code size} bytes (a
     * library loads as well with bytes after its end) and its index line saying the new hash.
     */
    private static Path paddedJar(Path jar, String[] index, int size, Path padded)
            throws Exception {
        try (JarFile in = new JarFile(jar.toFile());
                JarOutputStream out = new JarOutputStream(Files.newOutputStream(padded))) {
            byte[] library;
            try (InputStream content = in.getInputStream(in.getJarEntry(index[1]))) {
                java.io.ByteArrayOutputStream bytes = new java.io.ByteArrayOutputStream();
                copy(content, bytes);
                library = Arrays.copyOf(bytes.toByteArray(), size);
            }
            check(library.length > bytes(in, index[1]), "the native is already " + size
                    + " bytes or more");
            String platformPath = index[1].substring(index[1].lastIndexOf('/',
                    index[1].lastIndexOf('/') - 1) + 1);
            for (Enumeration<JarEntry> e = in.entries(); e.hasMoreElements();) {
                JarEntry entry = e.nextElement();
                out.putNextEntry(new JarEntry(entry.getName()));
                if (entry.getName().equals(index[1])) {
                    out.write(library);
                } else if (entry.getName().endsWith("/natives.sha256")) {
                    StringBuilder lines = new StringBuilder();
                    try (InputStream content = in.getInputStream(entry)) {
                        for (String line : readLines(content)) {
                            lines.append(line.endsWith("  " + platformPath)
                                    ? sha256(library) + "  " + platformPath : line).append('\n');
                        }
                    }
                    out.write(lines.toString().getBytes(StandardCharsets.UTF_8));
                } else {
                    try (InputStream content = in.getInputStream(entry)) {
                        copy(content, out);
                    }
                }
                out.closeEntry();
            }
        }
        return padded;
    }

    private static long bytes(JarFile jar, String name) {
        return jar.getJarEntry(name).getSize();
    }

    /** Only kestrom.native.dir can serve: the cache and temporary folders lie below a file. */
    private static void onlyTheNamedFolder(Path file) {
        check(System.getenv("XDG_CACHE_HOME") == null,
                "XDG_CACHE_HOME is set; this case needs the cache folder to come from user.home");
        System.setProperty("user.home", file.resolve("home").toString());
        System.setProperty("java.io.tmpdir", file.resolve("tmp").toString());
    }

    private static Object uidOf(UserPrincipal user, Path scratch) throws IOException {
        Path probe = Files.createFile(scratch.resolve("uid-probe"));
        Files.setOwner(probe, user);
        Object uid = Files.getAttribute(probe, "unix:uid");
        Files.delete(probe);
        return uid;
    }

    private static void setMode(Path path, String mode) throws Exception {
        // Sticky ('t' for x) is not a POSIX permission of Java's: chmod says it.
        if (mode.endsWith("t")) {
            Files.setPosixFilePermissions(path, PosixFilePermissions.fromString(
                    mode.substring(0, 8) + "x"));
            run("chmod", "+t", path.toString());
        } else {
            Files.setPosixFilePermissions(path, PosixFilePermissions.fromString(mode));
        }
    }

    private static void run(String... command) throws IOException, InterruptedException {
        Process process = new ProcessBuilder(command).inheritIO().start();
        check(process.waitFor() == 0, String.join(" ", command) + " failed");
    }

    private static Set<String> copiesIn(Path dir) throws IOException {
        Set<String> names = new TreeSet<>();
        for (Path p : listing(dir)) {
            if (p.getFileName().toString().endsWith(LIBRARY_FILE)) {
                names.add(p.getFileName().toString());
            }
        }
        return names;
    }

    private static String copyName(String hash) {
        return hash.substring(0, 16) + "-" + LIBRARY_FILE;
    }

    private static void copy(InputStream in, java.io.OutputStream out) throws IOException {
        byte[] buffer = new byte[64 * 1024];
        int n;
        while ((n = in.read(buffer)) > 0) {
            out.write(buffer, 0, n);
        }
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

    private static void checkLoadersAtOnce(int count, Path jar, int files) throws Exception {
        // The folder outlives the build tree's runs: a copy of an earlier build's native is not
        // one this run left.
        String named = System.getProperty("kestrom.native.dir");
        if (named != null && !named.isEmpty()) {
            deleteTree(Paths.get(named));
        }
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
        Set<String> mappings = mappedFiles();
        check(mappings.size() == files, count + " loaders at once, but the library is mapped from "
                + mappings.size() + " files: " + mappings + " (" + mappedLibraries() + ")");
        String dir = System.getProperty("kestrom.native.dir");
        if (dir != null && !dir.isEmpty() && Files.isDirectory(Paths.get(dir))) {
            List<Path> left = listing(Paths.get(dir));
            check(left.size() <= 1, "files left in " + dir + ": " + left);
        }
        TestSupport.print("loaders: " + count + " at once, each woken; library mapped from "
                + mappings.size() + " file(s): " + mappedLibraries());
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

    // ---- denied native access ---------------------------------------------------------------

    /**
     * Under --illegal-native-access=deny (JDK 24 and later), on the class path: every call throws
     * an UnsatisfiedLinkError that names the cause and what works, the class is never left
     * uninitialisable, and its plain methods work.
     */
    private static void checkDenied() throws Exception {
        String first = null;
        for (int call = 0; call < 3; call++) {
            for (String method : new String[] {"init", "waitForGCCompletion"}) {
                try {
                    Class.forName(DETECTOR).getMethod(method).invoke(null);
                    TestSupport.fail(method + "() worked with native access denied");
                } catch (InvocationTargetException e) {
                    Throwable thrown = e.getCause();
                    check(thrown instanceof UnsatisfiedLinkError, "call " + call + " of " + method
                            + "() threw " + thrown);
                    String message = thrown.getMessage();
                    for (String part : new String[] {"native access is denied",
                        "--enable-native-access=ALL-UNNAMED", "-agentpath:"}) {
                        check(message.contains(part), "the message lacks \"" + part + "\": "
                                + message);
                    }
                    check(thrown.getCause() != null && thrown.getCause().getClass().getName()
                            .equals("java.lang.IllegalCallerException"),
                            "the cause is not the VM's IllegalCallerException: "
                            + thrown.getCause());
                    first = first == null ? message : first;
                }
            }
        }
        String described = (String) Class.forName(DETECTOR).getMethod("describe", int.class)
                .invoke(null, 0);
        check(described.startsWith("SETUP_OK"), "describe(0) returned " + described);
        check(mappedLibraries().isEmpty(), "a library was mapped: " + mappedLibraries());
        TestSupport.print("denied, each of 6 calls: " + first);
    }

    /**
     * For the shell cases: initialises the detector on the class path and says what happened,
     * "loaded: <mapped file>" or "refused: <message>" with one "suppressed: " line per cause.
     */
    private static void probe() throws Exception {
        try {
            int status = (Integer) Class.forName(DETECTOR).getMethod("init").invoke(null);
            check(status == 0, "init() returned " + status);
            // A load refused on a noexec volume may leave its file mapped, though not executable.
            Set<String> mapped = mappedExecutable();
            check(mapped.size() == 1, "mapped executable: " + mapped);
            TestSupport.print("loaded: " + mapped.iterator().next());
        } catch (InvocationTargetException e) {
            Throwable thrown = e.getCause();
            check(thrown instanceof UnsatisfiedLinkError, "init() threw " + thrown);
            TestSupport.print("refused: " + thrown.getMessage());
            for (Throwable cause : thrown.getSuppressed()) {
                TestSupport.print("suppressed: " + cause);
            }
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

    /** The device and inode of each library file mapped into this process. */
    private static Set<String> mappedFiles() throws IOException {
        Set<String> files = new TreeSet<>();
        for (String line : Files.readAllLines(Paths.get("/proc/self/maps"))) {
            String[] fields = line.trim().split("\\s+", 6);
            if (fields.length == 6 && fields[5].endsWith(LIBRARY_FILE)) {
                files.add(fields[3] + " " + fields[4]);
            }
        }
        return files;
    }

    /** Paths of the library files mapped executable into this process. */
    private static Set<String> mappedExecutable() throws IOException {
        Set<String> paths = new TreeSet<>();
        for (String line : Files.readAllLines(Paths.get("/proc/self/maps"))) {
            String[] fields = line.trim().split("\\s+", 6);
            if (fields.length == 6 && fields[5].endsWith(LIBRARY_FILE)
                    && fields[1].indexOf('x') >= 0) {
                paths.add(fields[5]);
            }
        }
        return paths;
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
        return sha256(Files.readAllBytes(file));
    }

    private static String sha256(byte[] content) throws Exception {
        byte[] digest = MessageDigest.getInstance("SHA-256").digest(content);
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
