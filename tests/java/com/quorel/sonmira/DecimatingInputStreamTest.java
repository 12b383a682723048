package com.quorel.sonmira;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.lang.reflect.Field;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.util.Arrays;
import java.util.Random;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

class DecimatingInputStreamTest {

  // ---------------------------------------------------------------------------
  // Reflective access to the natives, to check their validation directly.

  private static final Method NATIVE_NEW;
  private static final Method NATIVE_PROCESS;
  private static final Method NATIVE_EXTRA;
  private static final Method NATIVE_CLOSE;
  private static final Field HANDLE;
  private static final Field WRITE_POS;

  static {
    try {
      Class<DecimatingInputStream> c = DecimatingInputStream.class;
      NATIVE_NEW = c.getDeclaredMethod("nativeNew", int.class, int.class, int.class);
      NATIVE_PROCESS =
          c.getDeclaredMethod(
              "nativeProcess", long.class, byte[].class, int.class, byte[].class, int.class,
              int.class);
      NATIVE_EXTRA = c.getDeclaredMethod("nativeGetExtraSamplesNeededInInput", long.class);
      NATIVE_CLOSE = c.getDeclaredMethod("nativeClose", long.class);
      HANDLE = c.getDeclaredField("handle");
      WRITE_POS = c.getDeclaredField("inputBufferWritePos");
      for (var m : new Method[] {NATIVE_NEW, NATIVE_PROCESS, NATIVE_EXTRA, NATIVE_CLOSE}) {
        m.setAccessible(true);
      }
      HANDLE.setAccessible(true);
      WRITE_POS.setAccessible(true);
    } catch (ReflectiveOperationException e) {
      throw new ExceptionInInitializerError(e);
    }
  }

  private static Object invoke(Method method, Object target, Object... args) throws Throwable {
    try {
      return method.invoke(target, args);
    } catch (InvocationTargetException e) {
      throw e.getCause();
    }
  }

  private static long nativeNew(int in, int out, int ideal) throws Throwable {
    return (long) invoke(NATIVE_NEW, null, in, out, ideal);
  }

  private static void nativeClose(long handle) throws Throwable {
    invoke(NATIVE_CLOSE, null, handle);
  }

  private static int nativeExtra(long handle) throws Throwable {
    return (int) invoke(NATIVE_EXTRA, null, handle);
  }

  /** A stream whose native process is called directly. */
  private static final class Direct implements AutoCloseable {
    final DecimatingInputStream stream;
    final long handle;

    Direct(int in, int out, int ideal) throws Exception {
      stream = new DecimatingInputStream(new ByteArrayInputStream(new byte[0]), in, out, ideal);
      handle = ((NativeHandle) HANDLE.get(stream)).address();
    }

    int process(long h, byte[] input, int inputLength, byte[] output, int offset, int length)
        throws Throwable {
      return (int) invoke(NATIVE_PROCESS, stream, h, input, inputLength, output, offset, length);
    }

    int process(byte[] input, int inputLength, byte[] output, int offset, int length)
        throws Throwable {
      return process(handle, input, inputLength, output, offset, length);
    }

    int writePos() throws IllegalAccessException {
      return WRITE_POS.getInt(stream);
    }

    void setWritePos(int value) throws IllegalAccessException {
      WRITE_POS.setInt(stream, value);
    }

    @Override
    public void close() throws IOException {
      stream.close();
    }
  }

  private static <T extends Throwable> void assertThrowsWithMessage(
      Class<T> type, String message, ThrowingCall call) {
    T thrown = assertThrows(type, call::run);
    assertEquals(message, thrown.getMessage());
  }

  private interface ThrowingCall {
    void run() throws Throwable;
  }

  // ---------------------------------------------------------------------------
  // nativeNew, nativeGetExtraSamplesNeededInInput, nativeClose.

  @ParameterizedTest(name = "{0}, {1}, {2}: {3}")
  @CsvSource(
      delimiter = ';',
      value = {
        "0; 8000; 160; inputSampleRate must be positive",
        "-16000; -32000; 0; inputSampleRate must be positive",
        "16000; 16000; 160; outputSampleRate must be less than inputSampleRate",
        "16000; 32000; 0; outputSampleRate must be less than inputSampleRate",
        "16000; 0; 160; outputSampleRate must be positive",
        "16000; -8000; 0; outputSampleRate must be positive",
        "16000; 8000; 0; idealBufferSize must be greater than 0",
        "16000; 8000; -160; idealBufferSize must be greater than 0",
        "44100; 16000; 5; idealBufferSize must be between 6 and 65535 for 44100 to 16000"
            + " decimation",
        "44100; 16000; 65536; idealBufferSize must be between 6 and 65535 for 44100 to 16000"
            + " decimation",
      })
  void nativeNewRefusesBadArgumentsInOrder(int in, int out, int ideal, String message) {
    assertThrowsWithMessage(IllegalArgumentException.class, message, () -> nativeNew(in, out, ideal));
  }

  @ParameterizedTest(name = "{0} -> {1}, ideal {2}")
  @CsvSource({
    "44100, 16000, 6", "44100, 16000, 65535", "16000, 8000, 1", "44100, 8000, 5",
    "48000, 16000, 100000", "2147483647, 1, 64"
  })
  void nativeNewAcceptsTheLimits(int in, int out, int ideal) throws Throwable {
    long handle = nativeNew(in, out, ideal);
    assertNotEquals(0L, handle);
    nativeClose(handle);
  }

  @ParameterizedTest(name = "{0} -> {1}: {2}")
  @CsvSource({
    "16000, 8000, 15", "32000, 16000, 15", "24000, 16000, 0", "44100, 16000, 6",
    "48000, 16000, 0", "44100, 8000, 7", "48000, 24000, 7"
  })
  void extraSamplesPerMode(int in, int out, int extra) throws Throwable {
    long handle = nativeNew(in, out, 160);
    assertEquals(extra, nativeExtra(handle));
    nativeClose(handle);
  }

  @Test
  void closedHandleIsRefused() throws Throwable {
    assertThrowsWithMessage(
        IllegalStateException.class, "DecimatingInputStream has been closed", () -> nativeExtra(0));
    nativeClose(0); // does nothing
    try (Direct d = new Direct(16000, 8000, 160)) {
      // The handle test comes before every argument test.
      assertThrowsWithMessage(
          IllegalStateException.class,
          "DecimatingInputStream has been closed",
          () -> d.process(0, null, 3, null, 1, 1));
    }
  }

  // ---------------------------------------------------------------------------
  // nativeProcess validation.

  /** An array of n bytes, or null for a negative n. */
  private static byte[] arrayOf(int n) {
    return n < 0 ? null : new byte[n];
  }

  // Input 4 bytes, output 8 bytes (-1: null). Each row fails at its first bad argument, in the
  // natives' order: input null, oddness, range; then the output's.
  @ParameterizedTest(name = "in {0}/{1}, out {2}/{3}+{4}: {6}")
  @CsvSource(
      delimiter = ';',
      value = {
        "-1; 7; -1; 1; 1; IAE; input buffer can not be null",
        "4; 3; -1; 0; 0; IAE; inputLength is not a multiple of 2",
        "4; 7; 8; 0; 0; IAE; inputLength is not a multiple of 2",
        "4; 6; -1; 0; 0; AIOOBE; inputLength is greater than the length of the input",
        "4; 4; -1; 1; 1; IAE; output buffer can not be null",
        "4; 4; 8; 1; 3; IAE; outputOffset is not a multiple of 2",
        "4; 4; 8; 2; 3; IAE; outputLength is not a multiple of 2",
        "4; 4; 8; 2; 8; AIOOBE; outputLength + outputOffset is greater than the length of the"
            + " output",
        "4; 4; 8; 2147483646; 2; AIOOBE; outputLength + outputOffset is greater than the length"
            + " of the output",
        "4; -2; 8; 0; 0; IAE; inputLength must not be negative",
        "4; -3; 8; 0; 0; IAE; inputLength must not be negative",
        "4; 4; 8; -2; 2; IAE; outputOffset must not be negative",
        "4; 4; 8; 2; -2; IAE; outputLength must not be negative",
      })
  void nativeProcessValidatesInOrder(
      int inBytes,
      int inputLength,
      int outBytes,
      int outputOffset,
      int outputLength,
      String exception,
      String message)
      throws Throwable {
    Class<? extends RuntimeException> type =
        exception.equals("IAE")
            ? IllegalArgumentException.class
            : ArrayIndexOutOfBoundsException.class;
    try (Direct d = new Direct(16000, 8000, 160)) {
      d.setWritePos(-7);
      assertThrowsWithMessage(
          type,
          message,
          () ->
              d.process(
                  arrayOf(inBytes), inputLength, arrayOf(outBytes), outputOffset, outputLength));
      // A refused call touches nothing.
      assertEquals(-7, d.writePos());
    }
  }

  @Test
  void nativeProcessAcceptsRangesThatEndAtTheEndOfTheArrays() throws Throwable {
    try (Direct d = new Direct(16000, 8000, 160)) {
      byte[] in = new byte[4];
      byte[] out = new byte[8];
      assertEquals(0, d.process(in, in.length, out, 2, out.length - 2));
      assertEquals(in.length, d.writePos());
      // Empty arrays are fine too.
      assertEquals(0, d.process(new byte[0], 0, new byte[0], 0, 0));
      assertEquals(0, d.writePos());
    }
  }

  private static byte[] distinctBytes(int n) {
    byte[] b = new byte[n];
    for (int i = 0; i < n; i++) {
      b[i] = (byte) (i * 7 + 3);
    }
    return b;
  }

  @Test
  void fourteenSamplesAreKeptWhole() throws Throwable {
    try (Direct d = new Direct(16000, 8000, 160)) {
      byte[] in = distinctBytes(64);
      byte[] original = in.clone();
      byte[] out = new byte[16];
      assertEquals(0, d.process(in, 28, out, 0, out.length));
      assertEquals(28, d.writePos());
      assertArrayEquals(original, in);
      assertArrayEquals(new byte[16], out);
    }
  }

  @Test
  void fifteenSamplesGiveOneAndLeaveThirteen() throws Throwable {
    try (Direct d = new Direct(16000, 8000, 160)) {
      byte[] in = distinctBytes(64);
      byte[] original = in.clone();
      byte[] out = new byte[16];
      assertEquals(2, d.process(in, 30, out, 4, 12));
      assertEquals(26, d.writePos());
      assertArrayEquals(Arrays.copyOfRange(original, 4, 30), Arrays.copyOfRange(in, 0, 26));
      // The output starts at outputOffset; the bytes around it are untouched.
      assertArrayEquals(new byte[4], Arrays.copyOfRange(out, 0, 4));
      assertArrayEquals(new byte[10], Arrays.copyOfRange(out, 6, 16));
    }
  }

  @ParameterizedTest(name = "{0} -> {1}: {2} of 100 samples consumed")
  @CsvSource({
    "16000, 8000, 0", // mode 0 takes nothing without room
    "24000, 16000, 9", // mode 1 fills its window to 17 samples
    "44100, 16000, 98", // mode 2 fills its prefiltered buffer (100 minus the 2 it starts with)
    "48000, 16000, 0", // mode 3 takes nothing without room
    "44100, 8000, 100" // mode 4 runs its cascade into its buffer
  })
  void zeroOutputRoom(int in, int out, int consumed) throws Throwable {
    try (Direct d = new Direct(in, out, 100)) {
      byte[] input = distinctBytes(200);
      assertEquals(0, d.process(input, 200, new byte[2], 0, 0));
      assertEquals(200 - 2 * consumed, d.writePos());
    }
  }

  // ---------------------------------------------------------------------------
  // The stream.

  private static byte[] pcm(short[] samples) {
    byte[] b = new byte[2 * samples.length];
    for (int i = 0; i < samples.length; i++) {
      b[2 * i] = (byte) samples[i];
      b[2 * i + 1] = (byte) (samples[i] >> 8);
    }
    return b;
  }

  private static short[] samples(byte[] pcm) {
    short[] s = new short[pcm.length / 2];
    for (int i = 0; i < s.length; i++) {
      s[i] = (short) ((pcm[2 * i] & 0xff) | (pcm[2 * i + 1] << 8));
    }
    return s;
  }

  private static short[] tones(int n, int rate, double[] frequencies, double amplitude) {
    short[] s = new short[n];
    for (int i = 0; i < n; i++) {
      double v = 0;
      for (double f : frequencies) {
        v += amplitude * Math.sin(2 * Math.PI * f * i / rate);
      }
      s[i] = (short) Math.round(v);
    }
    return s;
  }

  /** Amplitude of the component at frequency f, skipping the first samples. */
  private static double amplitude(short[] y, double f, int rate, int skip) {
    double re = 0;
    double im = 0;
    for (int i = skip; i < y.length; i++) {
      re += y[i] * Math.cos(2 * Math.PI * f * i / rate);
      im += y[i] * Math.sin(2 * Math.PI * f * i / rate);
    }
    return 2 * Math.hypot(re, im) / (y.length - skip);
  }

  private static byte[] readAll(InputStream in, int chunk) throws IOException {
    ByteArrayOutputStream all = new ByteArrayOutputStream();
    byte[] b = new byte[chunk];
    int n;
    while ((n = in.read(b, 0, b.length)) >= 0) {
      all.write(b, 0, n);
    }
    return all.toByteArray();
  }

  /** A source that hands out its bytes in random, often odd, pieces. */
  private static final class TrickleSource extends InputStream {
    private final byte[] data;
    private final Random random;
    private int pos;
    boolean closed;

    TrickleSource(byte[] data, long seed) {
      this.data = data;
      this.random = new Random(seed);
    }

    @Override
    public int read() {
      return pos < data.length ? data[pos++] & 0xff : -1;
    }

    @Override
    public int read(byte[] b, int off, int len) {
      if (pos == data.length) {
        return -1;
      }
      int n = Math.min(Math.min(len, data.length - pos), 1 + random.nextInt(97));
      System.arraycopy(data, pos, b, off, n);
      pos += n;
      return n;
    }

    @Override
    public void close() {
      closed = true;
    }
  }

  @Test
  void decimatesAToneEndToEnd() throws IOException {
    // One second at 44.1 kHz: 1 kHz in band, 12 kHz above the new Nyquist
    // frequency (it would alias to 4 kHz).
    short[] x = tones(44100, 44100, new double[] {1000, 12000}, 10000);
    byte[] y;
    try (InputStream s = new DecimatingInputStream(new ByteArrayInputStream(pcm(x)), 44100, 16000)) {
      y = readAll(s, 4096);
    }
    short[] out = samples(y);
    assertTrue(Math.abs(out.length - 16000) <= 4, "output samples: " + out.length);
    double inBand = amplitude(out, 1000, 16000, 100);
    double alias = amplitude(out, 4000, 16000, 100);
    assertTrue(Math.abs(inBand - 10000) < 500, "1 kHz amplitude " + inBand);
    assertTrue(alias < 500, "4 kHz alias amplitude " + alias);
  }

  @ParameterizedTest(name = "{0} -> {1}, ideal {2}")
  @CsvSource({
    "16000, 8000, 160", "32000, 16000, 7", "24000, 16000, 240", "44100, 16000, 6",
    "48000, 16000, 480", "44100, 8000, 6", "48000, 8000, 33", "192000, 8000, 6",
    "16001, 16000, 6", "22050, 16000, 441"
  })
  void outputDoesNotDependOnHowTheSourceDeliversBytes(int in, int out, int ideal)
      throws IOException {
    Random random = new Random(in * 31L + out + ideal);
    short[] x = new short[20000];
    for (int i = 0; i < x.length; i++) {
      x[i] = (short) (8000 * Math.sin(i * 0.05) + random.nextInt(8001) - 4000);
    }
    byte[] bytes = pcm(x);
    byte[] whole;
    try (InputStream s = new DecimatingInputStream(new ByteArrayInputStream(bytes), in, out, ideal)) {
      whole = readAll(s, 1 << 16);
    }
    // The output covers the input, less the few samples the filters hold.
    long expected = (long) x.length * out / in;
    assertTrue(Math.abs(whole.length / 2 - expected) <= 16, "output samples " + whole.length / 2);

    TrickleSource trickle = new TrickleSource(bytes, 7);
    try (DecimatingInputStream s = new DecimatingInputStream(trickle, in, out, ideal)) {
      ByteArrayOutputStream got = new ByteArrayOutputStream();
      Random sizes = new Random(11);
      byte[] b = new byte[300];
      while (true) {
        int n;
        if (sizes.nextInt(5) == 0) {
          n = s.read();
          if (n < 0) {
            break;
          }
          got.write(n);
        } else {
          n = s.read(b, 1, 1 + sizes.nextInt(b.length - 1));
          if (n < 0) {
            break;
          }
          got.write(b, 1, n);
        }
      }
      assertArrayEquals(whole, got.toByteArray());
    }
    assertTrue(trickle.closed);
  }

  @Test
  void aTrailingHalfSampleIsDropped() throws IOException {
    short[] x = tones(3000, 48000, new double[] {700}, 9000);
    byte[] even = pcm(x);
    byte[] odd = Arrays.copyOf(even, even.length + 1);
    odd[even.length] = 0x55;
    byte[] a;
    byte[] b;
    try (InputStream s = new DecimatingInputStream(new ByteArrayInputStream(even), 48000, 16000)) {
      a = readAll(s, 512);
    }
    try (InputStream s = new DecimatingInputStream(new TrickleSource(odd, 3), 48000, 16000)) {
      b = readAll(s, 512);
    }
    assertArrayEquals(a, b);
  }

  @Test
  void behavesLikeAJavaInputStream() throws IOException {
    TrickleSource source = new TrickleSource(pcm(tones(4000, 16000, new double[] {500}, 5000)), 5);
    DecimatingInputStream s = new DecimatingInputStream(source, 16000, 8000);
    byte[] b = new byte[16];
    assertThrows(NullPointerException.class, () -> s.read(null, 0, 1));
    assertThrows(IndexOutOfBoundsException.class, () -> s.read(b, -1, 1));
    assertThrows(IndexOutOfBoundsException.class, () -> s.read(b, 0, 17));
    assertThrows(IndexOutOfBoundsException.class, () -> s.read(b, 10, -1));
    assertEquals(0, s.read(b, 0, 0));
    assertTrue(s.read(b, 3, 13) > 0);
    assertTrue(s.read() >= 0);
    s.close();
    assertTrue(source.closed);
    s.close(); // a second close does nothing
    for (ThrowingCall call :
        new ThrowingCall[] {s::read, () -> s.read(b), () -> s.read(b, 0, 0), s::available,
          () -> s.skip(4)}) {
      assertThrowsWithMessage(IOException.class, "Stream closed", call);
    }
  }

  @Test
  void closingWhileReadingTheSourceEndsTheRead() throws IOException {
    // The source closes the stream from inside read(), as another thread
    // closing during a blocked read would; the decimator is not used after.
    final DecimatingInputStream[] holder = new DecimatingInputStream[1];
    InputStream source =
        new InputStream() {
          @Override
          public int read() {
            return 0;
          }

          @Override
          public int read(byte[] b, int off, int len) throws IOException {
            holder[0].close();
            return len;
          }
        };
    holder[0] = new DecimatingInputStream(source, 16000, 8000);
    assertThrowsWithMessage(IOException.class, "Stream closed", holder[0]::read);
  }

  @Test
  void constructorChecksItsArguments() {
    assertThrows(
        NullPointerException.class, () -> new DecimatingInputStream(null, 16000, 8000).close());
    assertThrowsWithMessage(
        IllegalArgumentException.class,
        "outputSampleRate must be less than inputSampleRate",
        () -> new DecimatingInputStream(new ByteArrayInputStream(new byte[0]), 8000, 16000));
    assertThrowsWithMessage(
        IllegalArgumentException.class,
        "idealBufferSize is too large: 2147483647",
        () ->
            new DecimatingInputStream(
                new ByteArrayInputStream(new byte[0]), 16000, 8000, Integer.MAX_VALUE));
  }

  @Test
  void defaultBufferSuitsEveryRate() throws IOException {
    for (int[] rates : new int[][] {{300, 100}, {44100, 16000}, {384000, 16000}}) {
      short[] x = tones(rates[0] / 2, rates[0], new double[] {rates[1] / 20.0}, 3000);
      try (InputStream s =
          new DecimatingInputStream(new ByteArrayInputStream(pcm(x)), rates[0], rates[1])) {
        int n = readAll(s, 1000).length / 2;
        assertTrue(Math.abs(n - rates[1] / 2) <= 16, rates[0] + " -> " + rates[1] + ": " + n);
      }
    }
  }
}
