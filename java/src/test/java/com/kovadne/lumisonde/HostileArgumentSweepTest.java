package com.kovadne.lumisonde;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.kovadne.lumisonde.echo.JniEchoCanceller;
import com.kovadne.lumisonde.voice.JniVoiceProcessor;
import com.kovadne.lumisonde.libsamplerate.JniResamplerManager;
import com.kovadne.lumisonde.macos.JniAudioDeviceChangeListener;
import com.kovadne.lumisonde.macos.JniMacosAudioDevices;
import com.kovadne.lumisonde.noise.JniNoiseManager;
import com.kovadne.lumisonde.opus.JniOpusApplication;
import com.kovadne.lumisonde.opus.JniOpusDecoderManager;
import com.kovadne.lumisonde.opus.JniOpusEncoderManager;
import com.kovadne.lumisonde.rtaudio.JniAudioApiType;
import com.kovadne.lumisonde.rtaudio.JniAudioFormat;
import com.kovadne.lumisonde.rtaudio.JniAudioManager;
import com.kovadne.lumisonde.rtaudio.JniAudioOutputQueue;
import com.kovadne.lumisonde.storage.JniStorage;
import com.kovadne.lumisonde.whiteboard.JniWhiteboard;
import com.snapchat.djinni.NativeObjectManager;
import com.snapchat.djinni.Outcome;
import java.io.IOException;
import java.lang.reflect.Constructor;
import java.lang.reflect.Executable;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.lang.reflect.Proxy;
import java.net.URISyntaxException;
import java.nio.ByteBuffer;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.function.Consumer;
import java.util.function.Function;
import java.util.function.Supplier;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * Does lots of bad things to the whole public surface: every public method and constructor of
 * every public class of the library, found by reflection, is called with a table of hostile
 * arguments per parameter type, on live objects and on closed ones. Each call must return or
 * throw a RuntimeException or an Error (never a linkage or VM error, never a hang, never a
 * crash), and afterwards a fresh object of the class must still do its ordinary work.
 */
class HostileArgumentSweepTest {
    private static final List<String> LIBRARY_PACKAGES = List.of("com/kovadne/lumisonde/", "com/snapchat/djinni/");
    // An application, not library surface: its main would run the demo.
    private static final String EXCLUDED_PACKAGE = "com/kovadne/lumisonde/demo/";
    private static final long CALL_TIMEOUT_S = 30;

    /** How to get a live object of a class whose instances only native code makes, and one ordinary call. */
    private record Factory(Supplier<Object> make, Consumer<Object> ordinaryCall) {}

    private static final Map<Class<?>, Factory> FACTORIES = new LinkedHashMap<>();

    static {
        FACTORIES.put(JniNoiseManager.class, new Factory(JniNoiseManager::create, o -> {
            JniNoiseManager n = (JniNoiseManager) o;
            assertTrue(n.processFrame(new byte[2 * n.getRequiredSamplesCount()], 0, 2 * n.getRequiredSamplesCount())
                    .isSuccess());
        }));
        FACTORIES.put(JniEchoCanceller.class, new Factory(() -> JniEchoCanceller.create(48000, 1), o -> {
            JniEchoCanceller c = (JniEchoCanceller) o;
            c.analyzeRender(new byte[c.getFrameBytes()]);
            assertEquals(c.getFrameBytes(), c.processCapture(new byte[c.getFrameBytes()]).length);
        }));
        FACTORIES.put(JniVoiceProcessor.class, new Factory(() -> JniVoiceProcessor.create(48000, 1), o -> {
            JniVoiceProcessor p = (JniVoiceProcessor) o;
            p.setGainControl(true, -26);
            assertEquals(0, p.getStats().getCaptureBlocks());
        }));
        FACTORIES.put(JniResamplerManager.class, new Factory(
                () -> JniResamplerManager.create(JniResamplerManager.SRC_SINC_FASTEST, 48000, 16000, 16, 1),
                o -> assertTrue(((JniResamplerManager) o).process(new byte[9600]).length > 0)));
        FACTORIES.put(JniOpusEncoderManager.class, new Factory(() -> {
            JniOpusEncoderManager e = JniOpusEncoderManager.create(ByteBuffer.allocateDirect(1500));
            e.start(48000, 2, JniOpusApplication.VOIP);
            return e;
        }, o -> {
            JniOpusEncoderManager e = (JniOpusEncoderManager) o;
            assertEquals("", e.start(48000, 1, JniOpusApplication.VOIP));
            assertTrue(e.encode(new byte[1920], 0, 1500, 960) > 0);
        }));
        FACTORIES.put(JniOpusDecoderManager.class, new Factory(() -> {
            JniOpusDecoderManager d = JniOpusDecoderManager.create(ByteBuffer.allocateDirect(5760 * 4));
            d.start(48000, 2);
            return d;
        }, o -> {
            JniOpusDecoderManager d = (JniOpusDecoderManager) o;
            assertEquals("", d.start(48000, 2));
            assertEquals(3840, d.decode(new byte[0], 960));
        }));
        FACTORIES.put(JniAudioManager.class, new Factory(() -> JniAudioManager.create(JniAudioApiType.LINUX_PULSE),
                o -> assertTrue(((JniAudioManager) o).getDevices().size() > 0)));
        FACTORIES.put(JniAudioOutputQueue.class, new Factory(HostileArgumentSweepTest::playbackQueue, o -> {
            JniAudioOutputQueue q = (JniAudioOutputQueue) o;
            q.enqueue(new byte[1920]);
            assertTrue(q.getStats().getQueueSize() >= 0);
        }));
        FACTORIES.put(JniMacosAudioDevices.class, new Factory(() -> JniMacosAudioDevices.create(quietListener()),
                o -> ((JniMacosAudioDevices) o).listenToAudioDeviceListChanges()));
        FACTORIES.put(JniWhiteboard.class, new Factory(JniWhiteboard::create,
                o -> assertEquals(List.of((byte) 1, (byte) 2), boxed(((JniWhiteboard) o).sendAndReceiveArray(new byte[] {1, 2})))));
        FACTORIES.put(NativeObjectManager.Handle.class, new Factory(
                () -> NativeObjectManager.manage(new Object(), Harmless.class, 1), o -> {
                    NativeObjectManager.Handle h = (NativeObjectManager.Handle) o;
                    assertEquals(1, h.acquire());
                    h.release(null);
                    h.close();
                    assertTrue(h.isClosed());
                }));
        FACTORIES.put(Outcome.class, new Factory(() -> Outcome.fromResult("r"),
                o -> assertEquals("r", ((Outcome<?, ?>) o).result())));
    }

    /**
     * Ordinary arguments for calls whose interesting paths lie past a valid call: the sweep varies
     * one argument at a time from these. Methods not named here vary from the type defaults.
     */
    private static final Map<String, Object[]> ORDINARY = Map.of(
            "JniResamplerManager.create", new Object[] {JniResamplerManager.SRC_SINC_FASTEST, 48000, 16000, 16, 1},
            "JniOpusEncoderManager.start", new Object[] {48000, 2, JniOpusApplication.VOIP},
            "JniOpusEncoderManager.encode", new Object[] {new byte[3840], 0, 1500, 960},
            "JniOpusDecoderManager.start", new Object[] {48000, 2},
            "JniOpusDecoderManager.decode", new Object[] {new byte[] {(byte) 0xFC, 1, 2, 3}, 960},
            "JniNoiseManager.processFrame", new Object[] {new byte[960], 0, 960},
            "JniNoiseManager.enableVoiceDetectionCutoff", new Object[] {500L, 0.9f, 0.0f},
            "JniStorage.setValue", new Object[] {"sweep", "service", "user", "value"},
            "JniStorage.getValue", new Object[] {"sweep", "service", "user"},
            "JniStorage.deleteValue", new Object[] {"sweep", "service", "user"});

    /** Managers whose playback streams feed the queues the sweep calls; closed at the end. */
    private static final List<JniAudioManager> PLAYING = new ArrayList<>();

    private static Object playbackQueue() {
        JniAudioManager m = JniAudioManager.create(JniAudioApiType.LINUX_PULSE);
        PLAYING.add(m);
        long device = m.getDevices().stream().filter(d -> d.getIsDefaultOutput()).findFirst().orElseThrow().getId();
        Outcome<JniAudioOutputQueue, ?> opened =
                m.openOutputStream(device, 48000, 2, JniAudioFormat.SINT16, 480, 1920, 2, 10, 100);
        assertTrue(opened.isSuccess(), "could not open a playback stream for the sweep");
        return opened.result();
    }

    /** Static nativeDestroy(long) that does nothing, for handles the sweep makes itself. */
    static final class Harmless {
        static void nativeDestroy(long ref) {}
    }

    private static ExecutorService worker;
    private static long calls;

    @BeforeAll
    static void requireServers() {
        for (String variable : List.of("PULSE_SERVER", "PELLUCAST_SECRET_SERVICE")) {
            String value = System.getenv(variable);
            if (value == null || value.isEmpty()) {
                fail(variable + " is not set: run the tests with scripts/test, which starts the test servers");
            }
        }
    }

    /** Each class gets a thread of its own: calls such as setQos change the calling thread only. */
    private static void newWorker() {
        if (worker != null) worker.shutdownNow();
        worker = Executors.newSingleThreadExecutor(r -> {
            Thread t = new Thread(r, "hostile-sweep");
            t.setDaemon(true);
            return t;
        });
    }

    @AfterAll
    static void removeStoredItems() throws Exception {
        for (JniAudioManager m : PLAYING) m.close();
        // The storage calls may have stored items under the sweep's names: delete each one.
        newWorker();
        Object[] ordinary = ORDINARY.get("JniStorage.deleteValue");
        for (int i = 0; i < ordinary.length; i++) {
            for (Object value : hostile(String.class)) {
                if (value == null) continue;
                Object[] args = ordinary.clone();
                args[i] = value;
                try {
                    call(() -> JniStorage.deleteValue((String) args[0], (String) args[1], (String) args[2]));
                } catch (RuntimeException | InvocationTargetException refused) {
                    // a name the store refuses was never stored either
                }
            }
        }
        worker.shutdownNow();
    }

    @Test
    void everyPublicMethodSurvivesHostileArguments() throws Exception {
        List<Class<?>> classes = libraryClasses();
        assertTrue(classes.contains(JniNoiseManager.class), "the class scan found " + classes);
        List<String> unreachable = new ArrayList<>();
        for (Class<?> cls : classes) {
            newWorker();
            if (!Modifier.isAbstract(cls.getModifiers())) {
                for (Constructor<?> c : cls.getConstructors()) sweep(c, null);
            }
            List<Method> statics = new ArrayList<>(), instance = new ArrayList<>();
            for (Method m : cls.getDeclaredMethods()) {
                if (!Modifier.isPublic(m.getModifiers()) || m.isSynthetic() || m.isBridge()) continue;
                (Modifier.isStatic(m.getModifiers()) ? statics : instance).add(m);
            }
            statics.sort((a, b) -> a.toString().compareTo(b.toString()));
            instance.sort((a, b) -> a.toString().compareTo(b.toString()));
            for (Method m : statics) sweep(m, null);
            if (instance.isEmpty()) continue;
            Supplier<Object> make = makerFor(cls);
            if (make == null) {
                if (instancesReachable(cls, classes)) fail("no way to make a " + cls.getName() + " for the sweep: add a factory");
                unreachable.add(cls.getSimpleName());
                continue;
            }
            for (Method m : instance) {
                Object live = call(make::get);
                sweep(m, live);
                closeQuietly(live);
                if (live instanceof AutoCloseable) sweepClosed(m, make);
                Factory f = FACTORIES.get(cls);
                if (f != null) {
                    // The next ordinary call on a fresh object still works.
                    Object fresh = call(f.make::get);
                    call(() -> {
                        f.ordinaryCall.accept(fresh);
                        return null;
                    });
                    closeQuietly(fresh);
                }
            }
        }
        System.out.println("hostile sweep: " + calls + " calls over " + classes.size()
                + " classes; no instances to call for " + unreachable);
        for (Class<?> made : FACTORIES.keySet()) {
            assertTrue(classes.contains(made), "the class scan missed " + made.getName());
        }
    }

    private static void sweep(Executable e, Object receiver) throws Exception {
        Class<?>[] types = e.getParameterTypes();
        Object[] ordinary = ORDINARY.get(e.getDeclaringClass().getSimpleName() + "." + e.getName());
        if (ordinary == null || ordinary.length != types.length) {
            ordinary = new Object[types.length];
            for (int i = 0; i < types.length; i++) ordinary[i] = hostile(types[i]).get(0);
        }
        invoke(e, receiver, ordinary.clone());
        // Every argument hostile at once: the k-th hostile value of each type together.
        int longest = 0;
        for (Class<?> t : types) longest = Math.max(longest, hostile(t).size());
        for (int k = 1; k < longest && types.length > 1; k++) {
            Object[] args = new Object[types.length];
            for (int i = 0; i < types.length; i++) {
                List<Object> h = hostile(types[i]);
                args[i] = h.get(k % h.size());
            }
            invoke(e, receiver, args);
        }
        for (int i = 0; i < types.length; i++) {
            for (Object value : hostile(types[i])) {
                Object[] args = ordinary.clone();
                args[i] = value;
                invoke(e, receiver, args);
            }
        }
    }

    /** Every call on a closed object is refused with IllegalStateException; close() does nothing. */
    private static void sweepClosed(Method m, Supplier<Object> make) throws Exception {
        Object closed = call(make::get);
        closeQuietly(closed);
        Object[] args = new Object[m.getParameterCount()];
        for (int i = 0; i < args.length; i++) args[i] = hostile(m.getParameterTypes()[i]).get(0);
        Throwable t = invoke(m, closed, args);
        if (m.getName().equals("close")) {
            assertEquals(null, t, "close() on a closed object");
        } else {
            assertTrue(t instanceof IllegalStateException, m + " on a closed object threw " + t);
        }
    }

    /** Calls on the worker thread; returns what the call threw (null if it returned). */
    private static Throwable invoke(Executable e, Object receiver, Object[] args) throws Exception {
        calls++;
        try {
            call(() -> {
                if (e instanceof Method m) {
                    m.invoke(receiver, args);
                } else {
                    ((Constructor<?>) e).newInstance(args);
                }
                return null;
            });
            if (receiver instanceof JniAudioManager a) call(() -> {
                try {
                    a.closeStream();  // whatever the call opened
                } catch (IllegalStateException closedByTheCall) {
                    // the call was close()
                }
                return null;
            });
            return null;
        } catch (InvocationTargetException ite) {
            Throwable t = ite.getCause();
            boolean allowed = (t instanceof RuntimeException || t instanceof Error)
                    && !(t instanceof VirtualMachineError) && !(t instanceof LinkageError);
            if (!allowed) throw new AssertionError(describe(e, args) + " threw " + t, t);
            return t;
        }
    }

    private interface Call<T> {
        T run() throws Exception;
    }

    /** Runs on the worker thread with a deadline: a call that hangs fails the sweep. */
    private static <T> T call(Call<T> c) throws Exception {
        Future<T> f = worker.submit(c::run);
        try {
            return f.get(CALL_TIMEOUT_S, TimeUnit.SECONDS);
        } catch (TimeoutException te) {
            throw new AssertionError("a call hung for " + CALL_TIMEOUT_S + " s");
        } catch (java.util.concurrent.ExecutionException ee) {
            if (ee.getCause() instanceof Exception ex) throw ex;
            throw new InvocationTargetException(ee.getCause());
        }
    }

    private static String describe(Executable e, Object[] args) {
        StringBuilder b = new StringBuilder(e.toString()).append(" with (");
        for (int i = 0; i < args.length; i++) {
            if (i > 0) b.append(", ");
            Object a = args[i];
            if (a instanceof byte[] bytes) b.append("byte[").append(bytes.length).append(']');
            else if (a instanceof String s && s.length() > 40) b.append("String of ").append(s.length());
            else b.append(a);
        }
        return b.append(')').toString();
    }

    /** The hostile values of one parameter type; the first is the ordinary one. */
    private static List<Object> hostile(Class<?> t) {
        if (t == int.class) return List.of(1, Integer.MIN_VALUE, -1, 0, Integer.MAX_VALUE, 960, 48000);
        if (t == long.class) return List.of(1L, Long.MIN_VALUE, -1L, 0L, Long.MAX_VALUE, 0xFFFF_FFFF_0000_0001L);
        if (t == short.class) return List.of((short) 1, Short.MIN_VALUE, (short) -1, (short) 0, Short.MAX_VALUE);
        if (t == byte.class) return List.of((byte) 1, Byte.MIN_VALUE, (byte) -1, (byte) 0, Byte.MAX_VALUE);
        if (t == float.class) return List.of(0.5f, Float.NaN, Float.NEGATIVE_INFINITY, Float.POSITIVE_INFINITY,
                -1f, 0f, Float.MAX_VALUE, -Float.MAX_VALUE);
        if (t == double.class) return List.of(0.5, Double.NaN, Double.NEGATIVE_INFINITY, Double.MAX_VALUE, -1.0);
        if (t == boolean.class) return List.of(true, false);
        if (t == byte[].class) return Arrays.asList(new byte[960], null, new byte[0], new byte[1], new byte[1 << 20]);
        if (t == String.class) return Arrays.asList("sweep", null, "", "\u0000inside", "\uD800 lone surrogate",
                "\u00fc\u20ac\uD834\uDD1E", "x".repeat(1 << 16));
        if (t == ByteBuffer.class) return Arrays.asList(ByteBuffer.allocateDirect(1 << 16), null,
                ByteBuffer.allocate(4096), ByteBuffer.allocateDirect(4096).asReadOnlyBuffer(),
                ByteBuffer.allocateDirect(0), ByteBuffer.allocateDirect(4097).position(1).slice());
        if (t == Class.class) return Arrays.asList(Harmless.class, null, Object.class);
        if (t.isEnum()) {
            List<Object> values = new ArrayList<>(Arrays.asList(t.getEnumConstants()));
            values.add(null);
            return values;
        }
        if (t == ArrayList.class || t == List.class) {
            return Arrays.asList(new ArrayList<>(List.of(48000L)), null, new ArrayList<>(),
                    new ArrayList<>(Collections.singletonList(null)));
        }
        if (t == Function.class) return Arrays.asList(Function.identity(), null, (Function<Object, Object>) x -> {
            throw new IllegalStateException("hostile function");
        });
        if (t == Object.class) return Arrays.asList(new Object(), null);
        if (t.isInterface()) return Arrays.asList(quiet(t), null, throwing(t));
        List<Object> values = new ArrayList<>();
        Object record = recordOf(t);
        if (record != null) values.add(record);
        values.add(null);
        return values;
    }

    /** A record built with each parameter's first hostile value after the ordinary one. */
    private static Object recordOf(Class<?> t) {
        Constructor<?>[] cs = t.getConstructors();
        if (cs.length != 1 || Modifier.isAbstract(t.getModifiers())) return null;
        Class<?>[] types = cs[0].getParameterTypes();
        Object[] args = new Object[types.length];
        for (int i = 0; i < types.length; i++) {
            List<Object> h = hostile(types[i]);
            args[i] = h.get(Math.min(1, h.size() - 1));
        }
        try {
            return cs[0].newInstance(args);
        } catch (ReflectiveOperationException e) {
            return null;
        }
    }

    private static Supplier<Object> makerFor(Class<?> cls) {
        Factory f = FACTORIES.get(cls);
        if (f != null) return f.make;
        Constructor<?>[] cs = cls.getConstructors();
        if (cs.length == 0 || Modifier.isAbstract(cls.getModifiers())) return null;
        return () -> {
            Class<?>[] types = cs[0].getParameterTypes();
            Object[] args = new Object[types.length];
            for (int i = 0; i < types.length; i++) args[i] = hostile(types[i]).get(0);
            try {
                return cs[0].newInstance(args);
            } catch (ReflectiveOperationException e) {
                throw new AssertionError("cannot make a " + cls.getName(), e);
            }
        };
    }

    /** Whether any public method of the library hands out instances of {@code cls}. */
    private static boolean instancesReachable(Class<?> cls, List<Class<?>> classes) {
        for (Class<?> c : classes) {
            for (Method m : c.getMethods()) {
                if (cls.isAssignableFrom(m.getReturnType()) && m.getReturnType() != Object.class) return true;
                for (String part : m.getGenericReturnType().getTypeName().split("[<>,? ]+")) {
                    if (part.equals(cls.getName())) return true;  // inside an Outcome or a list
                }
            }
        }
        return false;
    }

    private static JniAudioDeviceChangeListener quietListener() {
        return (JniAudioDeviceChangeListener) quiet(JniAudioDeviceChangeListener.class);
    }

    private static Object quiet(Class<?> iface) {
        return Proxy.newProxyInstance(iface.getClassLoader(), new Class<?>[] {iface}, (p, m, a) -> {
            if (m.getName().equals("toString")) return "quiet " + iface.getSimpleName();
            if (m.getName().equals("hashCode")) return System.identityHashCode(p);
            if (m.getName().equals("equals")) return p == a[0];
            return null;
        });
    }

    private static Object throwing(Class<?> iface) {
        return Proxy.newProxyInstance(iface.getClassLoader(), new Class<?>[] {iface}, (p, m, a) -> {
            if (m.getName().equals("toString")) return "throwing " + iface.getSimpleName();
            if (m.getName().equals("hashCode")) return System.identityHashCode(p);
            if (m.getName().equals("equals")) return p == a[0];
            throw new IllegalStateException("hostile listener");
        });
    }

    private static void closeQuietly(Object o) throws Exception {
        if (o instanceof AutoCloseable c) call(() -> {
            c.close();
            return null;
        });
    }

    private static List<Byte> boxed(byte[] bytes) {
        List<Byte> out = new ArrayList<>();
        for (byte b : bytes) out.add(b);
        return out;
    }

    /** Public classes of the library, found in the class folder or jar it was loaded from. */
    private static List<Class<?>> libraryClasses() throws IOException, URISyntaxException, ClassNotFoundException {
        Path root = Path.of(NativeLibrary.class.getProtectionDomain().getCodeSource().getLocation().toURI());
        List<String> names = new ArrayList<>();
        if (Files.isDirectory(root)) {
            try (Stream<Path> files = Files.walk(root)) {
                files.filter(p -> p.toString().endsWith(".class"))
                        .map(p -> root.relativize(p).toString())
                        .forEach(names::add);
            }
        } else {
            try (java.util.jar.JarFile jar = new java.util.jar.JarFile(root.toFile())) {
                jar.stream().map(java.util.jar.JarEntry::getName).filter(n -> n.endsWith(".class")).forEach(names::add);
            }
        }
        List<Class<?>> classes = new ArrayList<>();
        for (String n : names) {
            if (LIBRARY_PACKAGES.stream().noneMatch(n::startsWith) || n.startsWith(EXCLUDED_PACKAGE)) continue;
            Class<?> c = Class.forName(n.substring(0, n.length() - 6).replace('/', '.'), false,
                    HostileArgumentSweepTest.class.getClassLoader());
            if (isPublicAllTheWay(c) && !c.isInterface() && !c.isAnnotation()) classes.add(c);
        }
        classes.sort((a, b) -> a.getName().compareTo(b.getName()));
        return classes;
    }

    private static boolean isPublicAllTheWay(Class<?> c) {
        for (Class<?> k = c; k != null; k = k.getEnclosingClass()) {
            if (!Modifier.isPublic(k.getModifiers())) return false;
        }
        return !c.isAnonymousClass() && !c.isLocalClass();
    }
}
