package com.orvik.nusk.pelq.kestrom;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;

/**
 * Binds the natives of {@link JvmtiGlobalGCDetector}, trying three roads in turn:
 * <ol>
 *   <li>they are bound already: the library was named with {@code -agentpath} (HotSpot binds
 *       natives from agent libraries), or this class loader loaded it before;</li>
 *   <li>{@code System.loadLibrary} from {@code java.library.path};</li>
 *   <li>the copy this jar carries for the running platform, written into a folder only the user can
 *       write and loaded with {@code System.load}.</li>
 * </ol>
 *
 * <p>A JNI library serves one class loader: a second loader that asks for the same file is
 * refused. Each extracted copy is a file of its own name ({@code <hash>-<n>-<library file>}), so a
 * loader that is refused copy n takes copy n+1, with its own library state and its own set-up.
 * Copy 0 is tried first, so a loader that follows a collected one (a redeploy) loads the same path
 * again and finds that copy's state, since the library is never unmapped once loaded.
 *
 * <p>System properties, read at each load: {@code kestrom.native.dir} names the folder for the
 * extracted copies (default: the user's cache folder, else {@code java.io.tmpdir}); tests set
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
    private static final String REFUSED_BY_OTHER_LOADER = "already loaded in another classloader";
    private static final int MAX_COPIES = 32;

    private NativeLibrary() {
    }

    /**
     * Runs from {@link JvmtiGlobalGCDetector}'s static initialiser, on its thread.
     *
     * <p>The library named with -agentpath and a JNI library must be one copy of one file, since
     * its one state record is how init learns what Agent_OnLoad did. So a first native call is the
     * probe: on the agent road it simply works and nothing is loaded (loading would also print a
     * restricted-method warning on JDK 22 and later, and could map a second copy). There init
     * only reports the stored status. (If this loader loaded the library as a JNI library before,
     * the probe runs the set-up now, on this same thread, with the outcome that the caller's own
     * first init would have had.)
     */
    static void bind() {
        try {
            JvmtiGlobalGCDetector.init();
            return;
        } catch (UnsatisfiedLinkError notBound) {
            // No agent and no library of this loader provides the natives yet.
        }
        UnsatisfiedLinkError fromPath;
        try {
            System.loadLibrary(JvmtiGlobalGCDetector.LIBRARY_NAME);
            return;
        } catch (UnsatisfiedLinkError e) {
            fromPath = e;
        }
        try {
            loadFromJar();
        } catch (UnsatisfiedLinkError fromJar) {
            throw notLoaded(fromPath, fromJar);
        }
    }

    private static UnsatisfiedLinkError notLoaded(UnsatisfiedLinkError fromPath,
            UnsatisfiedLinkError fromJar) {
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
        if (pathReason.contains(REFUSED_BY_OTHER_LOADER)) {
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
        return error;
    }

    private static void loadFromJar() {
        String platform = platform();
        Map<String, Entry> index = readIndex();
        Entry entry = index.get(platform);
        if (entry == null) {
            throw new UnsatisfiedLinkError("this jar has no native library for " + platform
                    + " (it has: " + (index.isEmpty() ? "none" : String.join(", ", index.keySet()))
                    + ")");
        }
        Path dir = privateFolder();
        for (int copy = 0; copy < MAX_COPIES; copy++) {
            Path file = dir.resolve(entry.sha256.substring(0, 16) + "-" + copy + "-" + entry.file);
            try {
                placeCopy(dir, file, entry);
            } catch (IOException e) {
                throw new UnsatisfiedLinkError("cannot write " + file + ": " + e);
            }
            try {
                System.load(file.toString());
                return;
            } catch (UnsatisfiedLinkError e) {
                if (!String.valueOf(e.getMessage()).contains(REFUSED_BY_OTHER_LOADER)) {
                    throw e;
                }
                // Another class loader holds this copy: take the next one.
            }
        }
        throw new UnsatisfiedLinkError("the " + MAX_COPIES + " copies in " + dir
                + " are all held by other class loaders");
    }

    /** The running platform as the index names it: {@code <os>-<arch>}, e.g. linux-x86_64. */
    static String platform() {
        String os = System.getProperty(OS_PROPERTY);
        if (os == null) {
            String name = System.getProperty("os.name", "").toLowerCase(Locale.ROOT);
            os = name.startsWith("windows") ? "windows"
                    : name.startsWith("mac") || name.startsWith("darwin") ? "macos"
                    : name.replaceAll("[^a-z0-9]", "");
        }
        String arch = System.getProperty(ARCH_PROPERTY);
        if (arch == null) {
            String name = System.getProperty("os.arch", "").toLowerCase(Locale.ROOT);
            arch = name.equals("amd64") || name.equals("x86_64") ? "x86_64"
                    : name.equals("aarch64") || name.equals("arm64") ? "aarch64"
                    : name.replaceAll("[^a-z0-9_]", "");
        }
        return os + "-" + arch;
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
    }

    private static Map<String, Entry> readIndex() {
        Map<String, Entry> index = new LinkedHashMap<>();
        InputStream in = NativeLibrary.class.getResourceAsStream("/" + INDEX);
        if (in == null) {
            return index;
        }
        try (BufferedReader lines = new BufferedReader(
                new InputStreamReader(in, StandardCharsets.UTF_8))) {
            String line;
            while ((line = lines.readLine()) != null) {
                // The file name becomes part of a path: a plain name only.
                String[] fields = line.split("  ", 2);
                if (fields.length != 2 || !fields[0].matches("[0-9a-f]{64}")
                        || !fields[1].matches("[a-z0-9_]+-[a-z0-9_]+/[A-Za-z0-9_][A-Za-z0-9._-]*")) {
                    throw new UnsatisfiedLinkError("malformed line in the jar's " + INDEX + ": "
                            + line);
                }
                int slash = fields[1].indexOf('/');
                index.put(fields[1].substring(0, slash), new Entry(RESOURCE_ROOT + fields[1],
                        fields[1].substring(slash + 1), fields[0]));
            }
        } catch (IOException e) {
            throw new UnsatisfiedLinkError("cannot read the jar's " + INDEX + ": " + e);
        }
        return index;
    }

    // Candidates in order; the first that is, or can be made, a folder only this user can write.
    private static Path privateFolder() {
        List<Path> candidates = new ArrayList<>();
        String chosen = System.getProperty(DIR_PROPERTY);
        if (chosen != null) {
            candidates.add(Paths.get(chosen).toAbsolutePath());
        } else {
            Path cache = userCacheFolder();
            if (cache != null) {
                candidates.add(cache.resolve("kestrom"));
            }
            String user = System.getProperty("user.name", "").replaceAll("[^A-Za-z0-9._-]", "_");
            candidates.add(Paths.get(System.getProperty("java.io.tmpdir"), "kestrom-" + user)
                    .toAbsolutePath());
        }
        StringBuilder reasons = new StringBuilder();
        for (Path dir : candidates) {
            String refused = makePrivateFolder(dir);
            if (refused == null) {
                return dir;
            }
            reasons.append(reasons.length() == 0 ? "" : "; ").append(dir).append(": ")
                    .append(refused);
        }
        throw new UnsatisfiedLinkError("no folder to extract the native library for "
                + platform() + " into (" + reasons + "); name a folder only you can write with -D"
                + DIR_PROPERTY + "=<folder>");
    }

    private static Path userCacheFolder() {
        String os = System.getProperty("os.name", "").toLowerCase(Locale.ROOT);
        String home = System.getProperty("user.home", "");
        Path homePath = home.isEmpty() || home.equals("?") ? null : Paths.get(home);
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

    /**
     * Creates {@code dir} owner-only, or checks the one that is there: a real folder (not a link),
     * owned by this user, that no one else can write. Returns null when usable, else why not.
     * Where the file system has no POSIX permissions (Windows), only the first check applies: the
     * default folders there lie in the user's own profile.
     */
    private static String makePrivateFolder(Path dir) {
        boolean posix = posixFolder(dir);
        try {
            Path parent = dir.getParent();
            if (parent != null && !Files.isDirectory(parent)) {
                // Missing parents too are made owner-only: nothing else is meant to go there.
                Files.createDirectories(parent, ownerOnly(posix, "rwx------"));
            }
            Files.createDirectory(dir, ownerOnly(posix, "rwx------"));
            return null;
        } catch (FileAlreadyExistsException exists) {
            return checkPrivate(dir, posix);
        } catch (IOException | SecurityException | UnsupportedOperationException e) {
            return "cannot create it (" + e + ")";
        }
    }

    private static String checkPrivate(Path dir, boolean posix) {
        try {
            BasicFileAttributes basic = Files.readAttributes(dir, BasicFileAttributes.class,
                    LinkOption.NOFOLLOW_LINKS);
            if (!basic.isDirectory()) {
                return basic.isSymbolicLink() ? "a symbolic link, not a folder" : "not a folder";
            }
            if (!posix) {
                return null;
            }
            PosixFileAttributes attributes = Files.readAttributes(dir, PosixFileAttributes.class,
                    LinkOption.NOFOLLOW_LINKS);
            String notPrivate = notPrivate(attributes);
            if (notPrivate != null) {
                return notPrivate;
            }
            if (!Files.isWritable(dir)) {
                return "not writable";
            }
            return null;
        } catch (IOException | SecurityException e) {
            return "cannot check it (" + e + ")";
        }
    }

    // Whether anyone but this user could replace what lies in (or is) a file of these attributes.
    private static String notPrivate(PosixFileAttributes attributes) throws IOException {
        UserPrincipal me = currentUser();
        if (!attributes.owner().equals(me)) {
            return "owned by " + attributes.owner().getName() + ", not by " + me.getName();
        }
        Set<PosixFilePermission> permissions = attributes.permissions();
        if (permissions.contains(PosixFilePermission.GROUP_WRITE)
                || permissions.contains(PosixFilePermission.OTHERS_WRITE)) {
            return "writable by others (" + PosixFilePermissions.toString(permissions) + ")";
        }
        return null;
    }

    private static UserPrincipal currentUser() throws IOException {
        String name = System.getProperty("user.name");
        if (name == null || name.isEmpty()) {
            throw new IOException("user.name is not set, so the owner cannot be checked");
        }
        return Paths.get("").toAbsolutePath().getFileSystem().getUserPrincipalLookupService()
                .lookupPrincipalByName(name);
    }

    private static boolean posixFolder(Path dir) {
        return dir.getFileSystem().supportedFileAttributeViews().contains("posix");
    }

    private static FileAttribute<?>[] ownerOnly(boolean posix, String permissions) {
        if (!posix) {
            return new FileAttribute<?>[0];
        }
        return new FileAttribute<?>[] {
            PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString(permissions))
        };
    }

    /**
     * Leaves at {@code file} a copy of the entry that only this user can write: the file already
     * there if it is one, else a fresh temporary file (a name no one can guess, created
     * owner-only) written from the jar, its hash checked, and renamed into place in one step, so
     * that no one sees a partial file and a file of other content there is replaced, never loaded.
     */
    private static void placeCopy(Path dir, Path file, Entry entry) throws IOException {
        if (isTrustedCopy(file, entry)) {
            return;
        }
        boolean posix = posixFolder(dir);
        Path temp = Files.createTempFile(dir, ".extract-", ".tmp", ownerOnly(posix, "rwx------"));
        try {
            String written;
            try (InputStream in = NativeLibrary.class.getResourceAsStream("/" + entry.resource);
                    OutputStream out = Files.newOutputStream(temp)) {
                if (in == null) {
                    throw new IOException("the jar lists " + entry.resource + " but lacks it");
                }
                written = copyHashing(in, out);
            }
            if (!written.equals(entry.sha256)) {
                throw new IOException("the jar's " + entry.resource + " has SHA-256 " + written
                        + ", its index says " + entry.sha256);
            }
            Files.move(temp, file, StandardCopyOption.ATOMIC_MOVE,
                    StandardCopyOption.REPLACE_EXISTING);
        } finally {
            Files.deleteIfExists(temp);
        }
    }

    private static boolean isTrustedCopy(Path file, Entry entry) throws IOException {
        BasicFileAttributes basic;
        try {
            basic = Files.readAttributes(file, BasicFileAttributes.class,
                    LinkOption.NOFOLLOW_LINKS);
        } catch (IOException absent) {
            return false;
        }
        if (!basic.isRegularFile()) {
            return false;
        }
        if (posixFolder(file) && notPrivate(Files.getFileAttributeView(file,
                PosixFileAttributeView.class, LinkOption.NOFOLLOW_LINKS).readAttributes()) != null) {
            return false;
        }
        try (InputStream in = Files.newInputStream(file, LinkOption.NOFOLLOW_LINKS)) {
            return copyHashing(in, null).equals(entry.sha256);
        }
    }

    /** Copies {@code in} to {@code out} (when not null) and returns the SHA-256 of what passed. */
    private static String copyHashing(InputStream in, OutputStream out) throws IOException {
        MessageDigest digest;
        try {
            digest = MessageDigest.getInstance("SHA-256");
        } catch (NoSuchAlgorithmException impossible) {
            throw new AssertionError("every Java platform has SHA-256", impossible);
        }
        byte[] buffer = new byte[64 * 1024];
        int n;
        while ((n = in.read(buffer)) > 0) {
            digest.update(buffer, 0, n);
            if (out != null) {
                out.write(buffer, 0, n);
            }
        }
        StringBuilder hex = new StringBuilder();
        for (byte b : digest.digest()) {
            hex.append(Character.forDigit((b >> 4) & 0xf, 16)).append(Character.forDigit(b & 0xf, 16));
        }
        return hex.toString();
    }
}
