package com.orvik.nusk.pelq.kestrom;

import java.io.File;
import java.io.FileInputStream;
import java.io.FilterInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.lang.reflect.Method;
import java.net.URISyntaxException;
import java.net.URL;
import java.nio.channels.Channels;
import java.nio.file.DirectoryIteratorException;
import java.nio.file.DirectoryStream;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.OpenOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFilePermission;
import java.security.CodeSource;
import java.security.SecureRandom;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;

/**
 * Binds the natives of {@link JvmtiGlobalGCDetector}, trying three roads in turn:
 * <ol>
 *   <li>they are bound already: the library was named with {@code -agentpath} (HotSpot binds
 *       natives from agent libraries), or this class loader loaded it before;</li>
 *   <li>{@code System.loadLibrary} from {@code java.library.path};</li>
 *   <li>the copy this jar carries for the running platform, written into a trusted folder, its
 *       SHA-256 checked against the jar's index as it is written (a copy already there is compared
 *       with the jar's bytes instead), and loaded with {@code System.load}.</li>
 * </ol>
 *
 * <p>Trusted folder: the folder and every folder above it, from the root down, is owned by this
 * process's uid or by root (compared by number: a container's arbitrary uid has no name) and
 * writable by no one else, group or other; a folder above it may be writable by others only if it
 * is sticky (as {@code /tmp} is), since then no one else can rename or remove what is ours in it.
 * The root and top-level folders are never used themselves. Candidates, in order:
 * {@code kestrom.native.dir} (an empty value counts as unset), {@code kestrom} in the user's cache
 * folder, {@code <java.io.tmpdir>/kestrom-<uid>}, and, when that fixed name is taken or unusable,
 * a private folder {@code <java.io.tmpdir>/kestrom-<uid>-<random>} of this uid's own making,
 * reused by later runs, so that no pile of them grows. A folder that already holds a right copy
 * needs no write access. Where a candidate cannot be used (untrusted, full, mounted noexec) the
 * next is tried; when none is left the error names each reason, carries each cause as suppressed,
 * and names {@code kestrom.native.dir}.
 *
 * <p>What is loaded is the file that was checked: once the whole chain of folders is trusted, no
 * one but this uid and root can rename, replace or write anything along the path, and both can run
 * code as this user anyway. So the order is: check the chain, then the copy (a regular file of ours
 * or root's that no one else can write, holding the jar's bytes; else a fresh copy is written
 * owner-only under a name no one can guess, hashed as it is written, and renamed into place only
 * when its hash is the index's), then load that
 * path, which the JDK resolves to the same canonical name. Paths are resolved to their real form
 * before the chain is checked, so a symbolic link above the folder is not followed again later.
 *
 * <p>One mapped library for every class loader of the process: the library's state (set-up done
 * once, the one JVMTI environment, the stored code that every {@code init()} returns) lives in the
 * one mapping. The JDK refuses a second class loader only the same path name, and the dynamic
 * loader returns the object already mapped for another hard link to the same file (same device and
 * inode). So a loader refused the copy loads a fresh hard link to it, made in the same trusted
 * folder under an unguessable name and removed right after loading: however many loaders come and
 * go, one file and one mapping (the library is linked never to be unmapped). On Windows a second
 * path name would load a second module with a state of its own, so no link is made there: a
 * second loader alive at once is refused with what works ({@code -agentpath}, or the jar in a
 * shared parent loader), while a loader that follows a collected one loads the same file again and
 * finds the pinned module.
 *
 * <p>System properties, read at each load: {@code kestrom.native.dir} (above); tests set
 * {@code kestrom.native.os} and {@code kestrom.native.arch} to pick another platform's entry of
 * the jar's index. Neither of the latter reaches a file path: they only select an entry.
 */
final class NativeLibrary {

    static final String RESOURCE_ROOT = "META-INF/native/kestrom/" + BuildVersion.VERSION + "/";
    /** Lines of {@code sha256sum}: {@code <hex>  <platform>/<file>}, written by the build. */
    static final String INDEX = RESOURCE_ROOT + "natives.sha256";
    static final String DIR_PROPERTY = "kestrom.native.dir";
    static final String OS_PROPERTY = "kestrom.native.os";
    static final String ARCH_PROPERTY = "kestrom.native.arch";
    static final String MODULE_NAME = "com.orvik.nusk.pelq.kestrom";
    private static final String REFUSED_BY_OTHER_LOADER = "already loaded in another classloader";
    private static final int GROUP_OR_OTHER_WRITE = 022;
    private static final int STICKY = 01000;

    private NativeLibrary() {
    }

    /**
     * Runs from {@link JvmtiGlobalGCDetector}'s first use, under its lock, until it succeeds.
     *
     * <p>The library named with -agentpath and a JNI library must be one copy of one file, since
     * its one state record is how init learns what Agent_OnLoad did. So a first native call is the
     * probe: on the agent road it simply works and nothing is loaded (loading would also print a
     * restricted-method warning on JDK 22 and later, and could map a second copy). There init
     * only reports the stored status.
     *
     * @throws UnsatisfiedLinkError naming what each road found; a new one at each call
     */
    static void bind() {
        try {
            JvmtiGlobalGCDetector.init(true);
            return;
        } catch (UnsatisfiedLinkError notBound) {
            // No agent and no library of this loader provides the natives yet.
        }
        try {
            UnsatisfiedLinkError fromPath;
            try {
                System.loadLibrary(JvmtiGlobalGCDetector.LIBRARY_NAME);
                return;
            } catch (UnsatisfiedLinkError e) {
                fromPath = e;
            }
            List<Throwable> causes = new ArrayList<>();
            try {
                loadFromJar(causes);
            } catch (UnsatisfiedLinkError fromJar) {
                throw notLoaded(fromPath, fromJar, causes);
            }
        } catch (RuntimeException e) {
            throw deniedOrRethrow(e);
        }
    }

    // JDK 24 and later under --illegal-native-access=deny: System.load and loadLibrary throw
    // IllegalCallerException for a module without native access. Only -agentpath needs none.
    private static UnsatisfiedLinkError deniedOrRethrow(RuntimeException e) {
        if (!e.getClass().getName().equals("java.lang.IllegalCallerException")) {
            throw e;
        }
        String module = moduleName();
        UnsatisfiedLinkError error = new UnsatisfiedLinkError("cannot load the native library \""
                + JvmtiGlobalGCDetector.LIBRARY_NAME + "\": native access is denied to "
                + (module == null ? "the unnamed module" : "module " + module) + " (" + e
                + "); start the VM with --enable-native-access="
                + (module == null ? "ALL-UNNAMED" : module)
                + (module == null ? " (or --enable-native-access=" + MODULE_NAME
                        + " with the jar on the module path)" : "")
                + ", or name the library as an agent with -agentpath:<path to "
                + System.mapLibraryName(JvmtiGlobalGCDetector.LIBRARY_NAME)
                + ">, which needs no native access");
        error.initCause(e);
        return error;
    }

    // Class.getModule() is Java 9; this class is built for Java 8.
    private static String moduleName() {
        try {
            Object module = Class.class.getMethod("getModule").invoke(NativeLibrary.class);
            Method getName = module.getClass().getMethod("getName");
            return (String) getName.invoke(module);
        } catch (ReflectiveOperationException | RuntimeException noModules) {
            return null;
        }
    }

    private static UnsatisfiedLinkError notLoaded(UnsatisfiedLinkError fromPath,
            UnsatisfiedLinkError fromJar, List<Throwable> causes) {
        String path = System.getProperty("java.library.path");
        String pathReason = String.valueOf(fromPath.getMessage());
        String libraryFile = System.mapLibraryName(JvmtiGlobalGCDetector.LIBRARY_NAME);
        StringBuilder message = new StringBuilder("cannot load the native library \"")
                .append(JvmtiGlobalGCDetector.LIBRARY_NAME).append("\" (").append(libraryFile)
                .append("): from java.library.path");
        // The VM's own message often names the search path already; say it once.
        if (!pathReason.contains("java.library.path: " + path)) {
            message.append('=').append(path);
        }
        message.append(": ").append(pathReason).append("; from the jar: ")
                .append(fromJar.getMessage());
        if (pathReason.contains(REFUSED_BY_OTHER_LOADER)
                || String.valueOf(fromJar.getMessage()).contains(REFUSED_BY_OTHER_LOADER)) {
            message.append("; a JNI library serves one class loader only: start the VM with"
                    + " -agentpath:<path to ").append(libraryFile).append("> so that every"
                    + " class loader shares it, or load this jar once, in a parent class loader"
                    + " that the applications share");
        } else {
            message.append("; start the VM with -agentpath:<path to ").append(libraryFile)
                    .append(">, or with -Djava.library.path=<its folder>");
        }
        UnsatisfiedLinkError error = new UnsatisfiedLinkError(message.toString());
        error.initCause(fromJar);
        error.addSuppressed(fromPath);
        for (Throwable cause : causes) {
            error.addSuppressed(cause);
        }
        return error;
    }

    /** Why one candidate folder cannot be used; the message begins with the folder. */
    private static final class Refusal extends IOException {
        private static final long serialVersionUID = 1L;

        Refusal(Path dir, String why, Throwable cause) {
            super(dir + ": " + why, cause);
        }
    }

    private static void loadFromJar(List<Throwable> causes) {
        String platform = platform();
        Map<String, Entry> index = readIndex();
        Entry entry = index.get(platform);
        if (entry == null) {
            throw new UnsatisfiedLinkError("this jar has no native library for " + platform
                    + " (it has: " + (index.isEmpty() ? "none" : String.join(", ", index.keySet()))
                    + ")");
        }
        Identity me = Identity.current();
        StringBuilder reasons = new StringBuilder();
        for (Path dir : candidates(me)) {
            try {
                loadIn(dir, entry, me);
                return;
            } catch (Refusal refused) {
                causes.add(refused);
                reasons.append(reasons.length() == 0 ? "" : "; ").append(refused.getMessage());
            }
        }
        try {
            loadInPrivateFolder(entry, me);
            return;
        } catch (Refusal refused) {
            causes.add(refused);
            reasons.append("; ").append(refused.getMessage());
        }
        throw new UnsatisfiedLinkError("no folder to load the native library for " + platform
                + " from (" + reasons + "); name a folder that only you can write, on a volume"
                + " that allows running programs, with -D" + DIR_PROPERTY + "=<folder>");
    }

    /** The running platform as the index names it: {@code <os>-<arch>}, e.g. linux-x86_64. */
    static String platform() {
        String os = System.getProperty(OS_PROPERTY);
        if (os == null) {
            String name = System.getProperty("os.name", "").toLowerCase(Locale.ROOT);
            os = name.startsWith("windows") ? "windows"
                    : name.startsWith("mac") || name.startsWith("darwin") ? "macos"
                    : only(name, LOWER_AND_DIGITS, (char) 0);
        }
        String arch = System.getProperty(ARCH_PROPERTY);
        if (arch == null) {
            String name = System.getProperty("os.arch", "").toLowerCase(Locale.ROOT);
            arch = name.equals("amd64") || name.equals("x86_64") ? "x86_64"
                    : name.equals("aarch64") || name.equals("arm64") ? "aarch64"
                    : only(name, LOWER_AND_DIGITS + "_", (char) 0);
        }
        return os + "-" + arch;
    }

    // Plain character checks rather than java.util.regex: the jar-alone road runs them at the
    // program's start, and the regex engine's classes alone cost it milliseconds there.
    private static final String LOWER_AND_DIGITS = "abcdefghijklmnopqrstuvwxyz0123456789";
    private static final String NAME_CHARACTERS =
            LOWER_AND_DIGITS + "ABCDEFGHIJKLMNOPQRSTUVWXYZ_.-";

    /** {@code s} with each character outside {@code allowed} replaced, or dropped when 0. */
    static String only(String s, String allowed, char replacement) {
        StringBuilder kept = new StringBuilder(s.length());
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            if (allowed.indexOf(c) >= 0) {
                kept.append(c);
            } else if (replacement != 0) {
                kept.append(replacement);
            }
        }
        return kept.toString();
    }

    private static boolean allIn(String s, int from, int to, String allowed) {
        if (to > s.length()) {
            return false;
        }
        for (int i = from; i < to; i++) {
            if (allowed.indexOf(s.charAt(i)) < 0) {
                return false;
            }
        }
        return from < to;
    }

    /** Sixty-four lower-case hex digits. */
    static boolean isSha256(String s) {
        return s.length() == 64 && allIn(s, 0, 64, "0123456789abcdef");
    }

    /**
     * {@code <os>-<arch>/<file>}: each of os and arch of {@code [a-z0-9_]}, the file a plain name
     * (no folder, not beginning with a dot or a dash), since it becomes part of a path.
     */
    static boolean isIndexPath(String s) {
        int slash = s.indexOf('/');
        int dash = s.indexOf('-');
        String platformCharacters = LOWER_AND_DIGITS + "_";
        return slash > 0 && dash > 0 && dash < slash
                && allIn(s, 0, dash, platformCharacters)
                && allIn(s, dash + 1, slash, platformCharacters)
                && allIn(s, slash + 1, slash + 2, NAME_CHARACTERS.replace(".", "").replace("-", ""))
                && allIn(s, slash + 1, s.length(), NAME_CHARACTERS);
    }

    /** One native of the jar: where it lies, its file name, and its SHA-256 from the build. */
    private static final class Entry {
        final String resource;
        final String file;
        final String sha256;

        Entry(String resource, String file, String sha256) {
            this.resource = resource;
            this.file = file;
            this.sha256 = sha256;
        }

        /** The copy's name in a folder: its content's hash first, so versions never collide. */
        String copyName() {
            return sha256.substring(0, 16) + "-" + file;
        }
    }

    private static Map<String, Entry> readIndex() {
        Map<String, Entry> index = new LinkedHashMap<>();
        String text;
        try {
            InputStream in = openResource(INDEX);
            if (in == null) {
                return index;
            }
            try {
                text = bytesAsChars(in);
            } finally {
                in.close();
            }
        } catch (IOException e) {
            throw new UnsatisfiedLinkError("cannot read the jar's " + INDEX + ": " + e);
        }
        // Lines as BufferedReader.readLine ends them (\n, \r or \r\n); a byte beyond ASCII
        // fails the checks below like any other character out of place.
        for (int start = 0; start < text.length();) {
            int end = start;
            while (end < text.length() && text.charAt(end) != '\n' && text.charAt(end) != '\r') {
                end++;
            }
            String line = text.substring(start, end);
            start = end + (text.startsWith("\r\n", end) ? 2 : 1);
            // The file name becomes part of a path: a plain name only.
            int gap = line.indexOf("  ");
            String[] fields = gap < 0 ? new String[0]
                    : new String[] {line.substring(0, gap), line.substring(gap + 2)};
            if (fields.length != 2 || !isSha256(fields[0]) || !isIndexPath(fields[1])) {
                throw new UnsatisfiedLinkError("malformed line in the jar's " + INDEX + ": "
                        + line);
            }
            int slash = fields[1].indexOf('/');
            index.put(fields[1].substring(0, slash), new Entry(RESOURCE_ROOT + fields[1],
                    fields[1].substring(slash + 1), fields[0]));
        }
        return index;
    }

    /**
     * Each byte of the stream as one char (ISO 8859-1), read to its end: for the index and
     * /proc, which are ASCII, without bringing up a charset decoder at the program's start.
     */
    private static String bytesAsChars(InputStream in) throws IOException {
        StringBuilder text = new StringBuilder();
        byte[] buffer = new byte[4096];
        int n;
        while ((n = in.read(buffer)) > 0) {
            for (int i = 0; i < n; i++) {
                text.append((char) (buffer[i] & 0xff));
            }
        }
        return text.toString();
    }

    /**
     * Who this process is for the file system: its uid where files have owners (the file-system
     * uid, which new files get), and a name for the fixed temporary folder.
     */
    private static final class Identity {
        /** -1 where files have no POSIX owner (Windows), or where the uid cannot be learnt. */
        final long uid;
        final boolean posix;
        final String tag;

        private Identity(long uid, boolean posix, String tag) {
            this.uid = uid;
            this.posix = posix;
            this.tag = tag;
        }

        static Identity current() {
            boolean posix = Paths.get("").toAbsolutePath().getFileSystem()
                    .supportedFileAttributeViews().contains("unix");
            if (!posix) {
                return new Identity(-1, false, only(System.getProperty("user.name", ""),
                        NAME_CHARACTERS, '_'));
            }
            long uid = fileSystemUid();
            return new Identity(uid, true, uid >= 0 ? Long.toString(uid) : "unknown");
        }

        // Linux says it in /proc/self/status (real, effective, saved, file-system uid); elsewhere
        // the JDK's own UnixSystem knows the uid.
        private static long fileSystemUid() {
            try (InputStream in = new FileInputStream("/proc/self/status")) {
                String status = "\n" + bytesAsChars(in);
                int at = status.indexOf("\nUid:");
                if (at >= 0) {
                    int end = status.indexOf('\n', at + 1);
                    String ids = status.substring(at + 5, end < 0 ? status.length() : end).trim();
                    int last = Math.max(ids.lastIndexOf(' '), ids.lastIndexOf('\t'));
                    return Long.parseLong(ids.substring(last + 1));
                }
            } catch (IOException | RuntimeException noProc) {
                // Not Linux, or no /proc: ask the JDK.
            }
            try {
                Class<?> unix = Class.forName("com.sun.security.auth.module.UnixSystem");
                Object system = unix.getConstructor().newInstance();
                return ((Number) unix.getMethod("getUid").invoke(system)).longValue();
            } catch (ReflectiveOperationException | RuntimeException | LinkageError unknown) {
                return -1;
            }
        }
    }

    // The fixed candidates in order; the private folder comes after them.
    private static List<Path> candidates(Identity me) {
        List<Path> candidates = new ArrayList<>();
        String chosen = System.getProperty(DIR_PROPERTY, "");
        if (!chosen.isEmpty()) {
            candidates.add(Paths.get(chosen).toAbsolutePath());
        }
        Path cache = userCacheFolder();
        if (cache != null) {
            candidates.add(cache.resolve("kestrom"));
        }
        candidates.add(temporaryFolder().resolve("kestrom-" + me.tag));
        return candidates;
    }

    private static Path temporaryFolder() {
        return Paths.get(System.getProperty("java.io.tmpdir", "")).toAbsolutePath();
    }

    private static Path userCacheFolder() {
        String os = System.getProperty("os.name", "").toLowerCase(Locale.ROOT);
        String home = System.getProperty("user.home", "");
        Path homePath = home.isEmpty() || home.equals("?") ? null : absoluteOrNull(home);
        if (os.startsWith("windows")) {
            Path local = absoluteOrNull(System.getenv("LOCALAPPDATA"));
            return local != null ? local
                    : homePath == null ? null : homePath.resolve("AppData").resolve("Local");
        }
        if (os.startsWith("mac")) {
            return homePath == null ? null : homePath.resolve("Library").resolve("Caches");
        }
        Path xdg = absoluteOrNull(System.getenv("XDG_CACHE_HOME"));
        return xdg != null ? xdg : homePath == null ? null : homePath.resolve(".cache");
    }

    private static Path absoluteOrNull(String path) {
        if (path == null || path.isEmpty()) {
            return null;
        }
        Path p = Paths.get(path);
        return p.isAbsolute() ? p : null;
    }

    /** Makes {@code dir} (owner-only) if it is missing, checks it trusted, and loads from it. */
    private static void loadIn(Path dir, Entry entry, Identity me) throws Refusal {
        if (dir.normalize().getNameCount() < 2) {
            throw new Refusal(dir, "the root or a top-level folder: name a folder of its own",
                    null);
        }
        Path existing = dir;
        while (existing != null && !Files.exists(existing, LinkOption.NOFOLLOW_LINKS)) {
            existing = existing.getParent();
        }
        if (existing == null) {
            throw new Refusal(dir, "no part of it exists", null);
        }
        if (!existing.equals(dir)) {
            // Nothing is made below a folder that is not trusted.
            checkChain(dir, realPath(dir, existing), false, me);
            try {
                Files.createDirectories(dir, ownerOnly(me.posix));
            } catch (FileAlreadyExistsException raced) {
                // Made meanwhile, or a non-folder: checked below either way.
            } catch (IOException | SecurityException | UnsupportedOperationException e) {
                throw new Refusal(dir, "cannot create it (" + e + ")", e);
            }
        }
        loadInFolder(checkFolder(dir, me), entry, me);
    }

    /** The folder itself: a real folder, not a link, trusted with every folder above it. */
    private static Path checkFolder(Path dir, Identity me) throws Refusal {
        BasicFileAttributes basic;
        try {
            basic = Files.readAttributes(dir, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
        } catch (IOException e) {
            throw new Refusal(dir, "cannot check it (" + e + ")", e);
        }
        if (!basic.isDirectory()) {
            throw new Refusal(dir, basic.isSymbolicLink() ? "a symbolic link, not a folder"
                    : "not a folder", null);
        }
        Path real = realPath(dir, dir);
        if (real.getNameCount() < 2) {
            throw new Refusal(dir, "the root or a top-level folder: name a folder of its own",
                    null);
        }
        checkChain(dir, real, true, me);
        return real;
    }

    private static Path realPath(Path dir, Path path) throws Refusal {
        try {
            return path.toRealPath();
        } catch (IOException e) {
            throw new Refusal(dir, "cannot resolve " + path + " (" + e + ")", e);
        }
    }

    /**
     * Every folder from {@code real} up to the root: owned by this uid or root, writable by no one
     * else (above the folder itself, a sticky folder may be). Where files have no POSIX owners
     * (Windows) the default folders lie in the user's own profile, and nothing is checked here.
     */
    private static void checkChain(Path dir, Path real, boolean realIsTheFolder, Identity me)
            throws Refusal {
        if (!me.posix) {
            return;
        }
        if (me.uid < 0) {
            throw new Refusal(dir, "cannot tell this process's uid, so no owner can be checked",
                    null);
        }
        for (Path p = real; p != null; p = p.getParent()) {
            boolean itself = realIsTheFolder && p == real;
            Map<String, Object> attributes;
            try {
                attributes = Files.readAttributes(p, "unix:uid,mode", LinkOption.NOFOLLOW_LINKS);
            } catch (IOException | RuntimeException e) {
                throw new Refusal(dir, "cannot check " + (itself ? "it" : p) + " (" + e + ")", e);
            }
            String which = itself ? "" : p + " (above it) is ";
            long owner = ((Number) attributes.get("uid")).longValue();
            int mode = ((Number) attributes.get("mode")).intValue();
            if (owner != me.uid && owner != 0) {
                throw new Refusal(dir, which + "owned by uid " + owner
                        + ", neither this user's (uid " + me.uid + ") nor root's", null);
            }
            if ((mode & GROUP_OR_OTHER_WRITE) != 0 && (itself || (mode & STICKY) == 0)) {
                throw new Refusal(dir, which + "writable by group or others"
                        + (itself ? "" : " and not sticky") + " (" + permissions(mode) + ")", null);
            }
        }
    }

    private static String permissions(int mode) {
        String letters = "rwxrwxrwx";
        StringBuilder text = new StringBuilder();
        for (int bit = 8; bit >= 0; bit--) {
            text.append((mode & (1 << bit)) != 0 ? letters.charAt(8 - bit) : '-');
        }
        return text.toString();
    }

    /**
     * Private folder: {@code <java.io.tmpdir>/kestrom-<uid>-<random>}, for when the fixed name is
     * taken by someone else or unusable. An earlier one of ours that is still trusted is reused;
     * else a new one is made (owner-only, a name no one can guess) and removed again if it does
     * not serve.
     */
    private static void loadInPrivateFolder(Entry entry, Identity me) throws Refusal {
        Path tmp = temporaryFolder();
        String prefix = "kestrom-" + me.tag + "-";
        try (DirectoryStream<Path> ours = Files.newDirectoryStream(tmp, prefix + "*")) {
            for (Path dir : ours) {
                Path real;
                try {
                    real = checkFolder(dir, me);
                } catch (Refusal notOurs) {
                    continue;
                }
                loadInFolder(real, entry, me);
                return;
            }
        } catch (Refusal refused) {
            throw refused;
        } catch (IOException | DirectoryIteratorException | SecurityException e) {
            // Cannot list it: a new folder below is refused with the reason.
        }
        Path made = null;
        try {
            checkChain(tmp, realPath(tmp, tmp), false, me);
            made = Files.createTempDirectory(tmp, prefix, ownerOnly(me.posix));
            loadInFolder(checkFolder(made, me), entry, me);
            made = null;
        } catch (IOException | SecurityException | UnsupportedOperationException e) {
            throw e instanceof Refusal ? (Refusal) e
                    : new Refusal(tmp, "cannot make a private folder in it (" + e + ")", e);
        } finally {
            if (made != null) {
                deleteQuietly(made.resolve(entry.copyName()));
                deleteQuietly(made);
            }
        }
    }

    private static void deleteQuietly(Path path) {
        try {
            Files.deleteIfExists(path);
        } catch (IOException | SecurityException ignored) {
            // Left behind; the next run reuses or replaces it.
        }
    }

    /** In a checked real folder: a right copy there, or a fresh one, and then the load. */
    private static void loadInFolder(Path dir, Entry entry, Identity me) throws Refusal {
        Path file = dir.resolve(entry.copyName());
        Object[] checked;
        try {
            checked = trustedCopy(file, entry, me);
            if (checked == null) {
                checked = writeCopy(dir, file, entry, me);
            }
        } catch (IOException | SecurityException | UnsupportedOperationException e) {
            throw new Refusal(dir, "cannot place a copy in it (" + e + ")", e);
        }
        UnsatisfiedLinkError failed;
        try {
            System.load(file.toString());
            return;
        } catch (UnsatisfiedLinkError e) {
            failed = e;
        }
        if (String.valueOf(failed.getMessage()).contains(REFUSED_BY_OTHER_LOADER)) {
            if (!me.posix) {
                // Windows: another folder's copy would be a second module with a state of its
                // own, so no other candidate is tried; the message says what works.
                throw failed;
            }
            try {
                loadThroughLink(dir, file, entry, checked);
                return;
            } catch (UnsatisfiedLinkError e) {
                failed = e;
            }
        }
        throw new Refusal(dir, "loading " + file.getFileName() + " failed (" + failed.getMessage()
                + ")", failed);
    }

    /**
     * Another class loader holds the copy's path: load a fresh hard link to the same file, which
     * the dynamic loader answers with the object already mapped, and remove the link at once.
     */
    private static void loadThroughLink(Path dir, Path file, Entry entry, Object[] checked)
            throws Refusal {
        Path link = null;
        try {
            for (int attempt = 0; link == null; attempt++) {
                Path name = dir.resolve(".loader-" + Long.toHexString(unguessable()) + "-"
                        + entry.file);
                try {
                    link = Files.createLink(name, file);
                } catch (FileAlreadyExistsException taken) {
                    if (attempt > 8) {
                        throw taken;
                    }
                }
            }
            Object[] linked = identity(link);
            if (!linked[0].equals(checked[0]) || !linked[1].equals(checked[1])) {
                throw new Refusal(dir, file.getFileName() + " changed after it was checked", null);
            }
            System.load(link.toString());
        } catch (IOException | SecurityException | UnsupportedOperationException e) {
            throw e instanceof Refusal ? (Refusal) e : new Refusal(dir,
                    "cannot link " + file.getFileName() + " for a further class loader (" + e + ")",
                    e);
        } finally {
            if (link != null) {
                deleteQuietly(link);
            }
        }
    }

    /**
     * Sixty-four bits no one can guess, for names: from the kernel's /dev/urandom where there is
     * one, since a SecureRandom brings up the security providers at the program's start; else
     * from a SecureRandom, made then.
     */
    private static long unguessable() {
        try (InputStream in = new FileInputStream("/dev/urandom")) {
            byte[] bytes = new byte[8];
            if (readFully(in, bytes) == bytes.length) {
                long value = 0;
                for (byte b : bytes) {
                    value = value << 8 | (b & 0xff);
                }
                return value;
            }
        } catch (IOException | SecurityException noDevice) {
            // Windows, or a sandbox without it.
        }
        return Unguessable.RANDOM.nextLong();
    }

    private static final class Unguessable {
        static final SecureRandom RANDOM = new SecureRandom();
    }

    // Sets of options and permissions as plain HashSets, never EnumSets: an EnumSet asks the enum
    // for its values() reflectively, and on JDK 18 and later core reflection spins method-handle
    // classes for that, milliseconds at a program's start.
    private static Set<OpenOption> createNewForWriting() {
        return new HashSet<OpenOption>(
                Arrays.asList(StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE));
    }

    /** rwx------ from the moment of creation, where files have POSIX permissions. */
    private static FileAttribute<?>[] ownerOnly(boolean posix) {
        if (!posix) {
            return new FileAttribute<?>[0];
        }
        final Set<PosixFilePermission> ownerOnly = Collections.unmodifiableSet(
                new HashSet<PosixFilePermission>(Arrays.asList(PosixFilePermission.OWNER_READ,
                        PosixFilePermission.OWNER_WRITE, PosixFilePermission.OWNER_EXECUTE)));
        return new FileAttribute<?>[] {new FileAttribute<Set<PosixFilePermission>>() {
            @Override
            public String name() {
                return "posix:permissions";
            }

            @Override
            public Set<PosixFilePermission> value() {
                return ownerOnly;
            }
        }};
    }

    /**
     * Writes a fresh copy of the entry: a temporary file of a name no one can guess, created
     * owner-only, written from the jar and hashed as it is written, renamed into place in one step
     * only once its hash is the index's, so that no one sees a partial file and a file of other
     * content is replaced, never loaded. Returns the copy's device and inode.
     */
    private static Object[] writeCopy(Path dir, Path file, Entry entry, Identity me)
            throws IOException {
        Path temp = null;
        OutputStream created = null;
        for (int attempt = 0; created == null; attempt++) {
            temp = dir.resolve(".extract-" + Long.toHexString(unguessable()) + ".tmp");
            try {
                created = Channels.newOutputStream(Files.newByteChannel(temp,
                        createNewForWriting(), ownerOnly(me.posix)));
            } catch (FileAlreadyExistsException taken) {
                if (attempt > 8) {
                    throw taken;
                }
            }
        }
        try {
            String written;
            try (OutputStream out = created; InputStream in = openResource(entry)) {
                written = copyHashing(in, out);
            }
            if (!written.equals(entry.sha256)) {
                throw new IOException("the jar's " + entry.resource + " has SHA-256 " + written
                        + ", its index says " + entry.sha256 + ": the jar is damaged");
            }
            Object[] identity = identity(temp);
            Files.move(temp, file, StandardCopyOption.ATOMIC_MOVE,
                    StandardCopyOption.REPLACE_EXISTING);
            return identity;
        } finally {
            Files.deleteIfExists(temp);
        }
    }

    /**
     * The copy at {@code file} if it can be loaded as it is: a regular file (not a link) of this
     * uid or root that no one else can write, holding the jar's bytes. Returns its device and
     * inode, or null when it must be written afresh.
     */
    private static Object[] trustedCopy(Path file, Entry entry, Identity me) throws IOException {
        BasicFileAttributes basic;
        try {
            basic = Files.readAttributes(file, BasicFileAttributes.class,
                    LinkOption.NOFOLLOW_LINKS);
        } catch (NoSuchFileException absent) {
            return null;
        }
        if (!basic.isRegularFile()) {
            return null;
        }
        if (me.posix) {
            Map<String, Object> attributes = Files.readAttributes(file, "unix:uid,mode",
                    LinkOption.NOFOLLOW_LINKS);
            long owner = ((Number) attributes.get("uid")).longValue();
            int mode = ((Number) attributes.get("mode")).intValue();
            if ((owner != me.uid && owner != 0) || (mode & GROUP_OR_OTHER_WRITE) != 0) {
                return null;
            }
        }
        // A plain FileInputStream rather than a channel, whose classes cost the start more: the
        // file was just seen as a regular file, and in a trusted folder no one else can put a
        // link in its place.
        try (InputStream in = new FileInputStream(file.toFile())) {
            return sameAsResource(in, entry) ? identity(file) : null;
        }
    }

    /**
     * Whether {@code in} holds the jar's entry byte for byte, to its end. As strong a check as the
     * hash, since the copy's name is the index's hash and a copy is written only once its content
     * has that hash; and it needs no message digest, whose providers, VarHandles and lambdas
     * cost a program's start tens of milliseconds when nothing else has brought them up.
     */
    private static boolean sameAsResource(InputStream in, Entry entry) throws IOException {
        try (InputStream jar = openResource(entry)) {
            byte[] ours = new byte[64 * 1024];
            byte[] theirs = new byte[ours.length];
            while (true) {
                int n = readFully(in, ours);
                if (n != readFully(jar, theirs)) {
                    return false;
                }
                if (n < ours.length) {
                    // The last round: its n bytes alone, copied out natively, since the code
                    // runs interpreted here and a loop over the buffers' tails would cost more.
                    return Arrays.equals(Arrays.copyOf(ours, n), Arrays.copyOf(theirs, n));
                }
                if (!Arrays.equals(ours, theirs)) {
                    return false;
                }
            }
        }
    }

    /** Reads until {@code buffer} is full or the stream ends; the number of bytes read. */
    private static int readFully(InputStream in, byte[] buffer) throws IOException {
        int filled = 0;
        int n;
        while (filled < buffer.length
                && (n = in.read(buffer, filled, buffer.length - filled)) > 0) {
            filled += n;
        }
        return filled;
    }

    private static InputStream openResource(Entry entry) throws IOException {
        InputStream in = openResource(entry.resource);
        if (in == null) {
            throw new IOException("the jar lists " + entry.resource + " but lacks it");
        }
        return in;
    }

    /**
     * A resource of this jar, or null. Read straight from the local jar file that defined this
     * class where there is one: the class loader's road (each parent first, the boot and platform
     * loaders asking every module of the runtime image, then a jar: URL connection) costs a
     * program's start milliseconds. Else, or when the jar lacks it, through the class loader.
     */
    private static InputStream openResource(String name) throws IOException {
        final JarFile jar = ownJar();
        if (jar != null) {
            JarEntry found = jar.getJarEntry(name);
            if (found != null) {
                return new FilterInputStream(jar.getInputStream(found)) {
                    @Override
                    public void close() throws IOException {
                        try {
                            super.close();
                        } finally {
                            jar.close();
                        }
                    }
                };
            }
            jar.close();
        }
        return NativeLibrary.class.getResourceAsStream("/" + name);
    }

    /** The jar file this class came from, opened (signatures checked as by the loader), or null. */
    private static JarFile ownJar() {
        try {
            CodeSource code = NativeLibrary.class.getProtectionDomain().getCodeSource();
            URL location = code == null ? null : code.getLocation();
            if (location == null || !"file".equals(location.getProtocol())) {
                return null;
            }
            File file = new File(location.toURI());
            return file.isFile() ? new JarFile(file) : null;
        } catch (IOException | URISyntaxException | RuntimeException elsewhere) {
            // A folder of classes, a nested jar, a remote one, or no permission to ask.
            return null;
        }
    }

    /** Device and inode where the file system has them, else the file key (or the path). */
    private static Object[] identity(Path file) throws IOException {
        if (file.getFileSystem().supportedFileAttributeViews().contains("unix")) {
            Map<String, Object> ids = Files.readAttributes(file, "unix:dev,ino",
                    LinkOption.NOFOLLOW_LINKS);
            return new Object[] {ids.get("dev"), ids.get("ino")};
        }
        Object key = Files.readAttributes(file, BasicFileAttributes.class,
                LinkOption.NOFOLLOW_LINKS).fileKey();
        return new Object[] {String.valueOf(key), ""};
    }

    /**
     * Copies {@code in} to {@code out} and returns the SHA-256 of what passed. Only a fresh copy
     * is hashed, once per content and folder: a copy in place is compared with the jar instead.
     */
    private static String copyHashing(InputStream in, OutputStream out) throws IOException {
        Sha256 digest = new Sha256();
        byte[] buffer = new byte[64 * 1024];
        int n;
        while ((n = in.read(buffer)) > 0) {
            digest.update(buffer, 0, n);
            out.write(buffer, 0, n);
        }
        return digest.hex();
    }

    /**
     * SHA-256 (FIPS 180-4) in plain Java, for a fresh copy only: MessageDigest would bring up the
     * security providers, VarHandles and lambdas at the program's start, tens of milliseconds
     * where a container's first run extracts every time. The index, written by the build's own
     * SHA-256, checks it at every extraction.
     */
    static final class Sha256 {
        private static final int[] K = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
            0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
            0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
            0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
            0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
            0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
            0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
            0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
            0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2
        };
        private final int[] state = {
            0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19
        };
        private final byte[] block = new byte[64];
        private final int[] w = new int[64];
        private int filled;
        private long length;

        void update(byte[] bytes, int offset, int count) {
            length += count;
            while (count > 0) {
                int n = Math.min(64 - filled, count);
                System.arraycopy(bytes, offset, block, filled, n);
                filled += n;
                offset += n;
                count -= n;
                if (filled == 64) {
                    compress();
                    filled = 0;
                }
            }
        }

        /** The digest in lower-case hex; the object is spent. */
        String hex() {
            long bits = length * 8;
            block[filled++] = (byte) 0x80;
            if (filled > 56) {
                Arrays.fill(block, filled, 64, (byte) 0);
                compress();
                filled = 0;
            }
            Arrays.fill(block, filled, 56, (byte) 0);
            for (int i = 0; i < 8; i++) {
                block[56 + i] = (byte) (bits >>> (56 - 8 * i));
            }
            compress();
            StringBuilder hex = new StringBuilder(64);
            for (int word : state) {
                for (int shift = 28; shift >= 0; shift -= 4) {
                    hex.append(Character.forDigit((word >>> shift) & 0xf, 16));
                }
            }
            return hex.toString();
        }

        private void compress() {
            for (int t = 0; t < 16; t++) {
                w[t] = block[4 * t] << 24 | (block[4 * t + 1] & 0xff) << 16
                        | (block[4 * t + 2] & 0xff) << 8 | block[4 * t + 3] & 0xff;
            }
            for (int t = 16; t < 64; t++) {
                int x = w[t - 15];
                int y = w[t - 2];
                int s0 = (x >>> 7 | x << 25) ^ (x >>> 18 | x << 14) ^ x >>> 3;
                int s1 = (y >>> 17 | y << 15) ^ (y >>> 19 | y << 13) ^ y >>> 10;
                w[t] = w[t - 16] + s0 + w[t - 7] + s1;
            }
            int a = state[0];
            int b = state[1];
            int c = state[2];
            int d = state[3];
            int e = state[4];
            int f = state[5];
            int g = state[6];
            int h = state[7];
            for (int t = 0; t < 64; t++) {
                int sum1 = (e >>> 6 | e << 26) ^ (e >>> 11 | e << 21) ^ (e >>> 25 | e << 7);
                int t1 = h + sum1 + (e & f ^ ~e & g) + K[t] + w[t];
                int sum0 = (a >>> 2 | a << 30) ^ (a >>> 13 | a << 19) ^ (a >>> 22 | a << 10);
                int t2 = sum0 + (a & b ^ a & c ^ b & c);
                h = g;
                g = f;
                f = e;
                e = d + t1;
                d = c;
                c = b;
                b = a;
                a = t1 + t2;
            }
            state[0] += a;
            state[1] += b;
            state[2] += c;
            state[3] += d;
            state[4] += e;
            state[5] += f;
            state[6] += g;
            state[7] += h;
        }
    }
}
