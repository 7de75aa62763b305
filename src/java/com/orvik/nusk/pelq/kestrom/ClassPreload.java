package com.orvik.nusk.pelq.kestrom;

import java.io.DataInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;

/**
 * Loads, before the broadcaster's threads first start, every class that Kestrom's own classes
 * name, and initialises Kestrom's own.
 *
 * <p>Why: a symbolic reference is resolved through the loader that defined the referring class,
 * at its first use. An application server's loader refuses every class once its application is
 * stopped, JDK classes too; a thread that resolved {@code GcInfo} or {@code StringBuilder} only
 * then would fail at each collection, for good. A class once loaded through a loader is recorded
 * for it (the loader initiated it), and a later resolution finds it there without asking the
 * loader again. So every class named in the constant pools of Kestrom's classes, and in the
 * descriptors there, is loaded through Kestrom's loader now, following Kestrom's classes from
 * {@link GCCompletionBroadcaster} as they name one another.
 */
final class ClassPreload {

    private static final String PACKAGE = "com/orvik/nusk/pelq/kestrom/";
    private static final Object LOCK = new Object();
    private static volatile boolean done;

    private ClassPreload() {
    }

    /** Preloads once per copy of Kestrom; a class that cannot be had is left out. */
    static void ensure() {
        if (done) {
            return;
        }
        synchronized (LOCK) {
            if (!done) {
                preload(ClassPreload.class.getClassLoader());
                done = true;
            }
        }
    }

    /**
     * True if the failure shows that a class was refused: a thread of Kestrom's that meets one
     * after {@link #ensure()} meets the loader of a stopped application.
     */
    static boolean showsLoaderGone(Throwable failure) {
        for (Throwable t = failure; t != null; t = t.getCause()) {
            if (t instanceof NoClassDefFoundError || t instanceof ClassNotFoundException) {
                return true;
            }
            if (t.getCause() == t) {
                break;
            }
        }
        return false;
    }

    /** The binary names of the classes found, Kestrom's first; for the tests. */
    static List<String> preload(ClassLoader loader) {
        Set<String> own = new HashSet<>();
        Set<String> named = new HashSet<>();
        ArrayDeque<String> todo = new ArrayDeque<>();
        String first = PACKAGE + "GCCompletionBroadcaster";
        own.add(first);
        todo.add(first);
        while (!todo.isEmpty()) {
            String name = todo.poll();
            for (String ref : namesIn(loader, name)) {
                if (ref.startsWith(PACKAGE) && ref.indexOf('/', PACKAGE.length()) < 0) {
                    if (own.add(ref)) {
                        todo.add(ref);
                    }
                } else {
                    named.add(ref);
                }
            }
        }
        List<String> found = new ArrayList<>();
        for (String ref : named) {
            if (load(ref, false, loader)) {
                found.add(ref.replace('/', '.'));
            }
        }
        List<String> mine = new ArrayList<>();
        for (String ref : own) {
            if (load(ref, true, loader)) {
                mine.add(ref.replace('/', '.'));
            }
        }
        mine.addAll(found);
        return mine;
    }

    private static boolean load(String internalName, boolean initialise, ClassLoader loader) {
        try {
            Class.forName(internalName.replace('/', '.'), initialise, loader);
            return true;
        } catch (Throwable absent) {
            // A name in a string constant, or a class of a JDK that lacks it: never used here.
            return false;
        }
    }

    // Every class name in the class file's constant pool: its class entries and the object
    // types of every descriptor or signature.
    private static Set<String> namesIn(ClassLoader loader, String internalName) {
        Set<String> names = new HashSet<>();
        String resource = internalName + ".class";
        try (InputStream raw = loader == null ? ClassLoader.getSystemResourceAsStream(resource)
                : loader.getResourceAsStream(resource)) {
            if (raw == null) {
                return names;
            }
            DataInputStream in = new DataInputStream(raw);
            if (in.readInt() != 0xCAFEBABE) {
                return names;
            }
            in.readUnsignedShort();
            in.readUnsignedShort();
            int count = in.readUnsignedShort();
            String[] utf8 = new String[count];
            List<Integer> classEntries = new ArrayList<>();
            for (int i = 1; i < count; i++) {
                int tag = in.readUnsignedByte();
                switch (tag) {
                    case 1:
                        utf8[i] = in.readUTF();
                        break;
                    case 7:
                        classEntries.add(in.readUnsignedShort());
                        break;
                    case 8: case 16: case 19: case 20:
                        in.readUnsignedShort();
                        break;
                    case 15:
                        in.readUnsignedByte();
                        in.readUnsignedShort();
                        break;
                    case 3: case 4: case 9: case 10: case 11: case 12: case 17: case 18:
                        in.readInt();
                        break;
                    case 5: case 6:
                        in.readLong();
                        i++;
                        break;
                    default:
                        return names;
                }
            }
            for (int index : classEntries) {
                String n = utf8[index];
                if (n != null && !n.startsWith("[")) {
                    names.add(n);
                }
            }
            for (String text : utf8) {
                if (text != null && !text.isEmpty() && "(L[<".indexOf(text.charAt(0)) >= 0) {
                    typesIn(text, names);
                }
            }
        } catch (IOException | RuntimeException unreadable) {
            // Only this class's references are missed; whatever else was found is still loaded.
        }
        return names;
    }

    // The object types of a descriptor or signature: each "L<name>;" or "L<name><...".
    private static void typesIn(String descriptor, Set<String> names) {
        int i = 0;
        int n = descriptor.length();
        while (i < n) {
            char c = descriptor.charAt(i);
            boolean starts = c == 'L' && (i == 0 || "([;<>)*+-^".indexOf(descriptor.charAt(i - 1)) >= 0
                    || descriptor.charAt(i - 1) == '[');
            if (!starts) {
                i++;
                continue;
            }
            int end = i + 1;
            while (end < n && ";<".indexOf(descriptor.charAt(end)) < 0) {
                end++;
            }
            if (end < n && end > i + 1) {
                String name = descriptor.substring(i + 1, end);
                if (name.indexOf('.') < 0 && name.indexOf(' ') < 0) {
                    names.add(name);
                }
            }
            i = end;
        }
    }
}
