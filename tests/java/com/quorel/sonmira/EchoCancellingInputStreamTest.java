package com.quorel.sonmira;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

class EchoCancellingInputStreamTest {
  private static final int RATE = 16000;
  /** EchoCancellerConfig with precomputed_alignment (id 4) = 480. */
  private static final byte[] PRECOMPUTED_480 = {1, 4, (byte) 0xe0, 0x01, 0, 0};

  private EchoCancellingInputStream stream;

  @BeforeEach
  void open() {
    stream = new EchoCancellingInputStream(silence(0), silence(0), RATE);
  }

  @AfterEach
  void close() throws IOException {
    stream.close();
  }

  private static InputStream silence(int bytes) {
    return new ByteArrayInputStream(new byte[bytes]);
  }

  private static byte[] pcm(short[] samples) {
    byte[] out = new byte[2 * samples.length];
    for (int i = 0; i < samples.length; ++i) {
      out[2 * i] = (byte) samples[i];
      out[2 * i + 1] = (byte) (samples[i] >> 8);
    }
    return out;
  }

  private static short[] samples(byte[] bytes, int length) {
    short[] out = new short[length / 2];
    for (int i = 0; i < out.length; ++i) {
      out[i] = (short) ((bytes[2 * i] & 0xff) | (bytes[2 * i + 1] << 8));
    }
    return out;
  }

  private static byte[] noise(int samples, long seed) {
    Random random = new Random(seed);
    short[] out = new short[samples];
    for (int i = 0; i < samples; ++i) {
      out[i] = (short) (random.nextInt(20001) - 10000);
    }
    return pcm(out);
  }

  // ---- natives ---------------------------------------------------------------------------

  static Stream<Arguments> processValidation() {
    byte[] a8 = new byte[8];
    return Stream.of(
        Arguments.of("mixed null first", null, 3, null, 3, null, 3, 3,
            IllegalArgumentException.class, "mixedInput can not be null"),
        Arguments.of("reference null before odd counts", a8, 3, null, 3, null, 3, 3,
            IllegalArgumentException.class, "referenceInput cannot be null"),
        Arguments.of("odd mixed count", a8, 3, a8, 3, null, 3, 3,
            IllegalArgumentException.class, "mixedBytesRead is not a multiple of 2"),
        Arguments.of("odd reference count before output null", a8, 2, a8, 3, null, 3, 3,
            IllegalArgumentException.class, "referenceBytesRead is not a multiple of 2"),
        Arguments.of("output null before odd offset", a8, 2, a8, 2, null, 3, 3,
            IllegalArgumentException.class, "output cannot be null"),
        Arguments.of("odd offset", a8, 2, a8, 2, a8, 3, 3,
            IllegalArgumentException.class, "outputByteOffset is not a multiple of 2"),
        Arguments.of("odd size", a8, 2, a8, 2, a8, 2, 3,
            IllegalArgumentException.class, "outputSizeBytes is not a multiple of 2"),
        Arguments.of("odd count beyond the array is odd first", a8, 11, a8, 2, a8, 0, 2,
            IllegalArgumentException.class, "mixedBytesRead is not a multiple of 2"),
        Arguments.of("negative mixed count", a8, -2, a8, 2, a8, 0, 2,
            IllegalArgumentException.class, "mixedBytesRead must not be negative"),
        Arguments.of("negative offset", a8, 2, a8, 2, a8, -2, 2,
            IllegalArgumentException.class, "outputByteOffset must not be negative"),
        Arguments.of("mixed count beyond the array", a8, 10, a8, 2, a8, 0, 2,
            ArrayIndexOutOfBoundsException.class,
            "mixedBytesRead is greater than the length of the mixedInput"),
        Arguments.of("reference count beyond the array", a8, 8, a8, 10, a8, 0, 2,
            ArrayIndexOutOfBoundsException.class,
            "referenceBytesRead is greater than the length of the referenceInput"),
        Arguments.of("output range beyond the array", a8, 8, a8, 8, a8, 4, 6,
            ArrayIndexOutOfBoundsException.class,
            "outputByteOffset + outputSizeBytes is greater than the length of the output"),
        Arguments.of("output range overflowing int", a8, 8, a8, 8, a8, 2, Integer.MAX_VALUE - 1,
            ArrayIndexOutOfBoundsException.class,
            "outputByteOffset + outputSizeBytes is greater than the length of the output"));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource
  void processValidation(
      String label,
      byte[] mixed,
      int mixedBytes,
      byte[] reference,
      int referenceBytes,
      byte[] output,
      int offset,
      int size,
      Class<? extends Throwable> type,
      String message) {
    stream.mixedInputBufferWritePos = 1234;
    stream.referenceInputBufferWritePos = 5678;
    Throwable thrown =
        assertThrows(
            type,
            () ->
                stream.nativeProcess(
                    stream.nativeHandle, mixed, mixedBytes, reference, referenceBytes, output,
                    offset, size));
    assertEquals(message, thrown.getMessage());
    // A refused call changes neither the fields nor the state.
    assertEquals(1234, stream.mixedInputBufferWritePos);
    assertEquals(5678, stream.referenceInputBufferWritePos);
    assertEquals(-1, stream.nativeProcess(stream.nativeHandle, new byte[0], 0, new byte[0], 0,
        new byte[0], 0, 0));
  }

  @Test
  void processAndFlushOnAClosedHandleThrowIllegalState() {
    byte[] a = new byte[4];
    IllegalStateException process =
        assertThrows(IllegalStateException.class,
            () -> stream.nativeProcess(0, null, 1, null, 1, null, 1, 1));
    assertEquals("EchoCancellingInputStream has been closed", process.getMessage());
    IllegalStateException flush =
        assertThrows(IllegalStateException.class, () -> stream.nativeFlush(0, null, 1, 1));
    assertEquals("EchoCancellingInputStream has been closed", flush.getMessage());
    assertThrows(IllegalStateException.class, () -> stream.nativeGetIdealOutputSize(0));
    stream.nativeClose(0);  // does nothing
    assertEquals(0, stream.nativeFlush(stream.nativeHandle, a, 0, 4));
  }

  static Stream<Arguments> flushValidation() {
    byte[] a8 = new byte[8];
    return Stream.of(
        Arguments.of(null, 1, 1, IllegalArgumentException.class, "output cannot be null"),
        Arguments.of(a8, 1, 1, IllegalArgumentException.class,
            "outputByteOffset is not a multiple of 2"),
        Arguments.of(a8, 2, 1, IllegalArgumentException.class,
            "outputSizeBytes is not a multiple of 2"),
        Arguments.of(a8, 2, -4, IllegalArgumentException.class,
            "outputSizeBytes must not be negative"),
        Arguments.of(a8, 2, 8, ArrayIndexOutOfBoundsException.class,
            "outputByteOffset + outputSizeBytes is greater than the length of the output"));
  }

  @ParameterizedTest
  @MethodSource
  void flushValidation(
      byte[] output, int offset, int size, Class<? extends Throwable> type, String message) {
    Throwable thrown =
        assertThrows(type, () -> stream.nativeFlush(stream.nativeHandle, output, offset, size));
    assertEquals(message, thrown.getMessage());
  }

  @Test
  void newRefusesBadConfigurations() {
    IllegalArgumentException none =
        assertThrows(IllegalArgumentException.class,
            () -> EchoCancellingInputStream.nativeNew(null, RATE));
    assertEquals("echoCancellerConfig cannot be null", none.getMessage());
    // An unknown field id (9) in EchoCancellerConfig.
    IllegalArgumentException unreadable =
        assertThrows(IllegalArgumentException.class,
            () -> EchoCancellingInputStream.nativeNew(new byte[] {1, 9, 0}, RATE));
    assertEquals("Failed to parse echo canceller config", unreadable.getMessage());
    OutOfMemoryError zeroRate =
        assertThrows(OutOfMemoryError.class,
            () -> EchoCancellingInputStream.nativeNew(new byte[] {0}, 0));
    assertEquals("Failed to allocate EchoCancellerData", zeroRate.getMessage());
    // eraser_config (id 2) = {eraser_type (id 3) = 1}: the LPC eraser.
    OutOfMemoryError lpc =
        assertThrows(OutOfMemoryError.class,
            () -> EchoCancellingInputStream.nativeNew(new byte[] {1, 2, 1, 3, 1}, RATE));
    assertEquals("Failed to allocate EchoCancellerData", lpc.getMessage());
    // A zero-length configuration reads as all defaults.
    long handle = EchoCancellingInputStream.nativeNew(new byte[0], RATE);
    assertNotEquals(0, handle);
    assertEquals(2048, stream.nativeGetIdealOutputSize(handle));
    stream.nativeClose(handle);
  }

  @Test
  void idealOutputSizeIsOneHopOfBytes() {
    assertEquals(2048, stream.nativeGetIdealOutputSize(stream.nativeHandle));
    long handle = EchoCancellingInputStream.nativeNew(new byte[] {0}, 8000);
    assertEquals(1024, stream.nativeGetIdealOutputSize(handle));
    stream.nativeClose(handle);
  }

  @Test
  void nothingToDoReturnsMinusOne() {
    byte[] buffer = new byte[64];
    assertEquals(-1, stream.nativeProcess(stream.nativeHandle, buffer, 0, buffer, 0, buffer, 0,
        64));
    assertEquals(0, stream.mixedInputBufferWritePos);
    assertEquals(0, stream.referenceInputBufferWritePos);
    assertFalse(stream.latched);
    // While aligning, no output room means nothing is taken either.
    assertEquals(-1, stream.nativeProcess(stream.nativeHandle, buffer, 64, buffer, 64, buffer, 0,
        0));
    assertEquals(64, stream.mixedInputBufferWritePos);
    assertEquals(64, stream.referenceInputBufferWritePos);
  }

  @Test
  void precomputedAlignmentPassesThreeBlocksThenLatches() {
    long handle = EchoCancellingInputStream.nativeNew(PRECOMPUTED_480, RATE);
    try {
      byte[] mixed = noise(480, 1);
      byte[] output = new byte[320];
      for (int call = 0; call < 3; ++call) {
        byte[] mixedInput = Arrays.copyOfRange(mixed, 320 * call, 320 * call + 320);
        byte[] referenceInput = noise(160, 2 + call);
        assertEquals(320, stream.nativeProcess(handle, mixedInput, 320, referenceInput, 320,
            output, 0, 320));
        assertArrayEquals(Arrays.copyOfRange(mixed, 320 * call, 320 * call + 320), output);
        assertEquals(0, stream.mixedInputBufferWritePos);
        assertEquals(320, stream.referenceInputBufferWritePos, "no reference is taken");
        assertEquals(call == 2, stream.latched);
      }
      assertEquals(-480, stream.alignmentIndex);
    } finally {
      stream.nativeClose(handle);
    }
  }

  @Test
  void flushWhileAligningReturnsTheDelayLineOldestFirst() {
    byte[] mixed = noise(3000, 3);
    byte[] reference = noise(3000, 4);
    byte[] output = new byte[4096];
    int n = stream.nativeProcess(stream.nativeHandle, mixed, 6000, reference, 6000, output, 0,
        4096);
    assertEquals(0, n, "the delay line holds everything");
    assertEquals(0, stream.mixedInputBufferWritePos);
    ByteArrayOutputStream flushed = new ByteArrayOutputStream();
    int got;
    while ((got = stream.nativeFlush(stream.nativeHandle, output, 2, 1000)) > 0) {
      flushed.write(output, 2, got);
    }
    assertArrayEquals(mixed, flushed.toByteArray());
  }

  @Test
  void processCompactsTheUnconsumedInput() {
    // With a precomputed alignment of 100 and a capacity of 60 samples, 60
    // of 150 mixed samples are taken; the other 90 move to the front.
    long handle = EchoCancellingInputStream.nativeNew(new byte[] {1, 4, 100, 0, 0, 0}, RATE);
    try {
      byte[] mixed = noise(150, 5);
      byte[] copy = mixed.clone();
      byte[] output = new byte[200];
      assertEquals(120, stream.nativeProcess(handle, mixed, 300, new byte[0], 0, output, 80,
          120));
      assertArrayEquals(Arrays.copyOfRange(copy, 0, 120), Arrays.copyOfRange(output, 80, 200));
      assertEquals(180, stream.mixedInputBufferWritePos);
      assertArrayEquals(Arrays.copyOfRange(copy, 120, 300), Arrays.copyOfRange(mixed, 0, 180));
    } finally {
      stream.nativeClose(handle);
    }
  }

  // ---- the InputStream ------------------------------------------------------------------

  /** Hands out its bytes in pieces of 1 to `most` bytes. */
  private static final class ChunkedStream extends InputStream {
    private final byte[] bytes;
    private final Random random;
    private final int most;
    private int at;
    boolean closed;

    ChunkedStream(byte[] bytes, long seed, int most) {
      this.bytes = bytes;
      this.random = new Random(seed);
      this.most = most;
    }

    @Override
    public int read() {
      return at < bytes.length ? bytes[at++] & 0xff : -1;
    }

    @Override
    public int read(byte[] b, int off, int len) {
      if (len == 0) {
        return 0;
      }
      if (at == bytes.length) {
        return -1;
      }
      int n = Math.min(Math.min(len, 1 + random.nextInt(most)), bytes.length - at);
      System.arraycopy(bytes, at, b, off, n);
      at += n;
      return n;
    }

    @Override
    public void close() {
      closed = true;
    }
  }

  private static byte[] readAll(InputStream in, long seed) throws IOException {
    Random random = new Random(seed);
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    byte[] buffer = new byte[5000];
    while (true) {
      if (random.nextInt(10) == 0) {
        int b = in.read();
        if (b < 0) {
          break;
        }
        out.write(b);
        continue;
      }
      int n = in.read(buffer, 1, 1 + random.nextInt(4000));
      if (n < 0) {
        break;
      }
      out.write(buffer, 1, n);
    }
    return out.toByteArray();
  }

  @Test
  void withoutEchoEveryMicrophoneByteComesBackUnchanged() throws IOException {
    // A silent loudspeaker never latches: the stream returns the microphone
    // signal (through the delay line and its flush), here with an odd length
    // whose last half sample is dropped.
    byte[] microphone = Arrays.copyOf(noise(30000, 6), 60001);
    ChunkedStream mic = new ChunkedStream(microphone, 7, 3001);
    ChunkedStream ref = new ChunkedStream(new byte[50000], 8, 777);
    byte[] out;
    try (EchoCancellingInputStream echo = new EchoCancellingInputStream(mic, ref, RATE)) {
      out = readAll(echo, 9);
      assertEquals(-1, echo.read());
      assertFalse(echo.isLatched());
    }
    assertArrayEquals(Arrays.copyOf(microphone, 60000), out);
    assertTrue(mic.closed);
    assertTrue(ref.closed);
  }

  @Test
  void streamChecksItsArgumentsAndState() throws IOException {
    assertThrows(NullPointerException.class,
        () -> new EchoCancellingInputStream(null, silence(0), RATE));
    assertThrows(NullPointerException.class,
        () -> new EchoCancellingInputStream(silence(0), null, RATE));
    assertThrows(NullPointerException.class,
        () -> new EchoCancellingInputStream(silence(0), silence(0), RATE, null));
    IllegalArgumentException rate =
        assertThrows(IllegalArgumentException.class,
            () -> new EchoCancellingInputStream(silence(0), silence(0), 0));
    assertEquals("sampleRate must be positive", rate.getMessage());
    assertThrows(IllegalArgumentException.class,
        () -> new EchoCancellingInputStream(silence(0), silence(0), RATE, new byte[] {1, 9}));

    EchoCancellingInputStream echo =
        new EchoCancellingInputStream(silence(100), silence(100), RATE);
    byte[] b = new byte[10];
    assertThrows(IndexOutOfBoundsException.class, () -> echo.read(b, -1, 2));
    assertThrows(IndexOutOfBoundsException.class, () -> echo.read(b, 5, 6));
    assertThrows(NullPointerException.class, () -> echo.read(null, 0, 1));
    assertEquals(0, echo.read(b, 3, 0));
    assertEquals(0, echo.available());
    echo.close();
    echo.close();  // idempotent
    for (IOException e :
        List.of(
            assertThrows(IOException.class, () -> echo.read()),
            assertThrows(IOException.class, () -> echo.read(b, 0, 2)),
            assertThrows(IOException.class, echo::available))) {
      assertEquals("Stream closed", e.getMessage());
    }
  }

  @Test
  void closePropagatesTheSourcesFailureAfterClosingBoth() {
    ChunkedStream ref = new ChunkedStream(new byte[0], 1, 1);
    InputStream failing =
        new InputStream() {
          @Override
          public int read() {
            return -1;
          }

          @Override
          public void close() throws IOException {
            throw new IOException("microphone failed");
          }
        };
    EchoCancellingInputStream echo = new EchoCancellingInputStream(failing, ref, RATE);
    IOException e = assertThrows(IOException.class, echo::close);
    assertEquals("microphone failed", e.getMessage());
    assertTrue(ref.closed);
    IOException closed = assertThrows(IOException.class, echo::read);
    assertEquals("Stream closed", closed.getMessage());
  }

  // ---- end to end -----------------------------------------------------------------------

  /** A far end shaped like speech, its echo in a small room, and a quieter near end. */
  static final class Scene {
    final short[] reference;
    final short[] microphone;
    /** Samples where the echo is heard and the near end is silent (with a frame of margin). */
    final boolean[] farEndOnly;

    Scene(int seconds, int delay, long seed) {
      int n = seconds * RATE;
      Random random = new Random(seed);
      boolean[] farActive = new boolean[n];
      double[] far = speech(n, 110, 4000, random, farActive);
      double[] near = speech(n, 190, 800, random, new boolean[n]);
      boolean[] nearTalking = new boolean[n];
      for (int i = 0; i < n; ++i) {
        double t = (double) i / RATE;
        nearTalking[i] = t >= 5 && t < 7;
        if (!nearTalking[i]) {
          near[i] = 0;
        }
      }
      // Direct path, two early reflections and a decaying diffuse tail (25 ms).
      double[] room = new double[400];
      room[0] = 1;
      room[48] += 0.45;
      room[113] -= 0.3;
      for (int k = 32; k < room.length; ++k) {
        room[k] += 0.12 * Math.exp(-k / 96.0) * random.nextGaussian();
      }
      reference = new short[n];
      for (int i = 0; i < n; ++i) {
        reference[i] = clip(far[i]);
      }
      microphone = new short[n];
      for (int i = 0; i < n; ++i) {
        double echo = 0;
        for (int k = 0; k < room.length && i - delay - k >= 0; ++k) {
          echo += room[k] * reference[i - delay - k];
        }
        microphone[i] = clip(0.4 * echo + near[i] + 4 * random.nextGaussian());
      }
      farEndOnly = new boolean[n];
      int margin = 2048;
      for (int i = 24000; i < n - 2 * margin; ++i) {
        boolean nearClose = false;
        for (int j = Math.max(0, i - margin); j <= Math.min(n - 1, i + margin) && !nearClose;
            j += 64) {
          nearClose = nearTalking[j];
        }
        farEndOnly[i] = !nearClose && i >= delay && farActive[i - delay];
      }
    }

    private static short clip(double v) {
      return (short) Math.max(-32768, Math.min(32767, Math.round(v)));
    }

    /** Words of pulse trains through two formant resonators, with pauses. */
    private static double[] speech(
        int n, double pitch, double rms, Random random, boolean[] active) {
      double[] out = new double[n];
      int at = 0;
      double phase = 0;
      double sum = 0;
      int count = 0;
      while (at < n) {
        int length = (int) ((0.15 + 0.3 * random.nextDouble()) * RATE);
        double[] f1 = resonator(350 + 500 * random.nextDouble(), 90);
        double[] f2 = resonator(1000 + 1400 * random.nextDouble(), 140);
        double y1 = 0;
        double y2 = 0;
        double z1 = 0;
        double z2 = 0;
        for (int i = 0; i < length && at + i < n; ++i) {
          double t = (double) (at + i) / RATE;
          phase += pitch * (1 + 0.12 * Math.sin(2 * Math.PI * 0.7 * t)) / RATE;
          double source = 0;
          if (phase >= 1) {
            phase -= 1;
            source = 40;
          }
          double y = f1[2] * source + f1[0] * y1 + f1[1] * y2;
          y2 = y1;
          y1 = y;
          double z = f2[2] * source + f2[0] * z1 + f2[1] * z2;
          z2 = z1;
          z1 = z;
          double edge = Math.min(i, length - i);
          double envelope =
              (0.65 + 0.35 * Math.sin(2 * Math.PI * 4 * t)) * Math.min(1, edge / 320);
          double v = envelope * (6 * y + 3 * z + 0.15 * random.nextGaussian());
          out[at + i] = v;
          active[at + i] = true;
          sum += v * v;
          ++count;
        }
        at += length + (int) ((0.05 + 0.2 * random.nextDouble()) * RATE);
      }
      double scale = rms / Math.sqrt(sum / count);
      for (int i = 0; i < n; ++i) {
        out[i] *= scale;
      }
      return out;
    }

    private static double[] resonator(double frequency, double bandwidth) {
      double r = Math.exp(-Math.PI * bandwidth / RATE);
      return new double[] {2 * r * Math.cos(2 * Math.PI * frequency / RATE), -r * r, 1 - r};
    }

    /** Microphone power over output power on the far-end-only samples, in dB. */
    double erleDb(short[] output) {
      double in = 0;
      double out = 0;
      for (int i = 0; i < microphone.length; ++i) {
        if (farEndOnly[i]) {
          in += (double) microphone[i] * microphone[i];
          out += (double) output[i] * output[i];
        }
      }
      return 10 * Math.log10(in / out);
    }
  }

  @Test
  void removesTheEchoOfADelayedRoomFilteredReference() throws IOException {
    int delay = 1900;
    Scene scene = new Scene(12, delay, 42);
    byte[][] outputs = new byte[2][];
    for (int run = 0; run < 2; ++run) {
      ChunkedStream mic = new ChunkedStream(pcm(scene.microphone), 10 + run, 3 + 6000 * run);
      ChunkedStream ref = new ChunkedStream(pcm(scene.reference), 20 + run, 5 + 5000 * run);
      try (EchoCancellingInputStream echo = new EchoCancellingInputStream(mic, ref, RATE)) {
        assertFalse(echo.isLatched());
        outputs[run] = readAll(echo, 30 + run);
        assertTrue(echo.isLatched());
        assertEquals(-delay, echo.getAlignmentIndex());
      }
    }
    assertEquals(2 * scene.microphone.length, outputs[0].length);
    assertArrayEquals(outputs[0], outputs[1], "independent of how the sources deliver");
    double erle = scene.erleDb(samples(outputs[0], outputs[0].length));
    System.out.printf("EchoCancellingInputStream: ERLE %.1f dB on far-end-only stretches%n", erle);
    assertTrue(erle > 20, "ERLE " + erle);
  }

  @Test
  void endedReferenceContinuesAsSilence() throws IOException {
    // The loudspeaker stops after one second: the stream still returns every
    // microphone sample.
    byte[] microphone = noise(48000, 11);
    try (EchoCancellingInputStream echo =
        new EchoCancellingInputStream(
            new ByteArrayInputStream(microphone), silence(32000), RATE)) {
      assertEquals(microphone.length, readAll(echo, 12).length);
    }
  }

  // ---- the command-line tool ------------------------------------------------------------

  /** 16-bit mono PCM in a WAV file. */
  private static void writeWav(Path path, byte[] pcm) throws IOException {
    ByteBuffer header = ByteBuffer.allocate(44).order(ByteOrder.LITTLE_ENDIAN);
    header.put("RIFF".getBytes(StandardCharsets.US_ASCII)).putInt(36 + pcm.length);
    header.put("WAVEfmt ".getBytes(StandardCharsets.US_ASCII)).putInt(16);
    header.putShort((short) 1).putShort((short) 1).putInt(RATE).putInt(2 * RATE);
    header.putShort((short) 2).putShort((short) 16);
    header.put("data".getBytes(StandardCharsets.US_ASCII)).putInt(pcm.length);
    byte[] file = Arrays.copyOf(header.array(), 44 + pcm.length);
    System.arraycopy(pcm, 0, file, 44, pcm.length);
    Files.write(path, file);
  }

  /** The samples of a WAV file's data chunk. */
  private static byte[] readWavData(Path path) throws IOException {
    ByteBuffer file = ByteBuffer.wrap(Files.readAllBytes(path)).order(ByteOrder.LITTLE_ENDIAN);
    file.position(12);
    while (file.remaining() >= 8) {
      byte[] id = new byte[4];
      file.get(id);
      int size = file.getInt();
      if (new String(id, StandardCharsets.US_ASCII).equals("data")) {
        byte[] data = new byte[size];
        file.get(data);
        return data;
      }
      file.position(file.position() + size + (size & 1));
    }
    throw new IOException("no data chunk in " + path);
  }

  @Test
  void toolOutputEqualsTheStreamOnTheSameInput() throws Exception {
    // build/sonmira aec reads the two files through the C++ stream driver; the
    // Java stream reads the same signals from sources that deliver them in
    // pieces. Both must return the same samples: with the default
    // configuration, with a reference that ends first, and with a
    // precomputed alignment.
    Scene scene = new Scene(8, 1900, 43);
    byte[] microphone = pcm(scene.microphone);
    byte[] reference = pcm(scene.reference);
    byte[] shortReference = Arrays.copyOf(reference, 2 * 3 * RATE);
    Path dir = Files.createTempDirectory("sonmira-aec");
    try {
      Object[][] cases = {
        {"default", reference, null},
        {"reference ends first", shortReference, null},
        {"precomputed alignment", reference, PRECOMPUTED_480},
      };
      for (Object[] c : cases) {
        String label = (String) c[0];
        byte[] far = (byte[]) c[1];
        byte[] config = (byte[]) c[2];
        writeWav(dir.resolve("mic.wav"), microphone);
        writeWav(dir.resolve("ref.wav"), far);
        List<String> command = new ArrayList<>(List.of(
            Path.of(System.getProperty("sonmira.build"), "sonmira").toString(), "aec",
            dir.resolve("mic.wav").toString(), dir.resolve("ref.wav").toString(),
            dir.resolve("out.wav").toString()));
        if (config != null) {
          Files.write(dir.resolve("config.data"), config);
          command.addAll(List.of("--config", dir.resolve("config.data").toString()));
        }
        Process tool = new ProcessBuilder(command).redirectErrorStream(true).start();
        String report = new String(tool.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(0, tool.waitFor(), label + ": " + report);
        assertTrue(report.startsWith("latched: yes"), label + ": " + report);

        byte[] streamed;
        ChunkedStream mic = new ChunkedStream(microphone, 50, 7000);
        ChunkedStream ref = new ChunkedStream(far, 51, 5000);
        try (EchoCancellingInputStream echo =
            config == null
                ? new EchoCancellingInputStream(mic, ref, RATE)
                : new EchoCancellingInputStream(mic, ref, RATE, config)) {
          streamed = readAll(echo, 52);
        }
        assertEquals(microphone.length, streamed.length, label);
        assertArrayEquals(streamed, readWavData(dir.resolve("out.wav")), label);
      }
    } finally {
      try (var files = Files.list(dir)) {
        for (Path f : files.toList()) {
          Files.delete(f);
        }
      }
      Files.delete(dir);
    }
  }
}
