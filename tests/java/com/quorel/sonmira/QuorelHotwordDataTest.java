package com.quorel.sonmira;

import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Base64;
import java.util.List;
import java.util.function.LongFunction;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

class QuorelHotwordDataTest {
  private static final int RATE = 16000;

  /** A file written by the build's test-data generator (tests/hotword/make_hotword_test_data). */
  static byte[] testData(String name) throws IOException {
    return Files.readAllBytes(Path.of(System.getProperty("sonmira.build"), "test-data", name));
  }

  /** The checksum text of a data file: URL-safe base64 of the MD5 of all but its last 23 bytes. */
  private static String checksum(byte[] file) throws Exception {
    byte[] digest = MessageDigest.getInstance("MD5").digest(Arrays.copyOf(file, file.length - 23));
    return Base64.getUrlEncoder().withoutPadding().encodeToString(digest);
  }

  private static byte[] withFlippedByte(byte[] file) {
    byte[] flipped = file.clone();
    flipped[flipped.length / 2] ^= 0x01;
    return flipped;
  }

  private static void assertThrowsWith(
      Class<? extends Throwable> type, String message, Executable call) {
    Throwable e = assertThrows(type, call);
    assertEquals(message, e.getMessage());
  }

  // ---------------------------------------------------------------------------
  // The natives.

  @Test
  void nativeNewChecksItsArgumentsInOrder() throws Exception {
    byte[] file = testData("hotword_mono.data");
    byte[] sealed = testData("hotword_step3.data");
    final class Case {
      final byte[] bytes;
      final int channels;
      final int channel;
      final String message;

      Case(byte[] bytes, int channels, int channel, String message) {
        this.bytes = bytes;
        this.channels = channels;
        this.channel = channel;
        this.message = message;
      }
    }
    String parseError = "Error parsing hotword data buffer";
    List<Case> cases =
        List.of(
            // The null array comes first, whatever the channels.
            new Case(null, 0, 5, "hotwordDataBytes must not be null"),
            new Case(file, 0, 0, "numChannels must be positive"),
            new Case(file, -3, -5, "numChannels must be positive"),
            new Case(file, 2, 2, "channelToUse must be less than numChannels"),
            new Case(file, 1, 7, "channelToUse must be less than numChannels"),
            new Case(file, 2, -1, "channelToUse must not be negative"),
            new Case(file, Integer.MAX_VALUE, Integer.MIN_VALUE, "channelToUse must not be negative"),
            // Refused by the load.
            new Case(file, 32768, 0, parseError),
            new Case(withFlippedByte(sealed), 1, 0, parseError),
            new Case(Arrays.copyOf(file, file.length - 1), 1, 0, parseError),
            new Case(new byte[] {3, 0x73, 0x73, 6, 0}, 1, 0, parseError),
            new Case(new byte[0], 1, 0, parseError));
    for (Case c : cases) {
      IllegalArgumentException e =
          assertThrows(
              IllegalArgumentException.class,
              () -> QuorelHotwordData.nativeNew(c.bytes, RATE, c.channels, c.channel, false));
      assertEquals(c.message, e.getMessage(), c.channels + " channels, channel " + c.channel);
    }
    long handle = QuorelHotwordData.nativeNew(file, RATE, 2, 1, false);
    assertNotEquals(0, handle);
    QuorelHotwordData.nativeClose(handle);
  }

  @Test
  void queriesOnAZeroHandleThrowNullPointerException() {
    List<Executable> queries =
        List.of(
            () -> QuorelHotwordData.nativeGetHotwordModelId(0),
            () -> QuorelHotwordData.nativeIsSpeakerVerificationEnabled(0),
            () -> QuorelHotwordData.nativeIsSpeakerModelCompatible(0, new byte[8]),
            () -> QuorelHotwordData.nativeMaxNumImpostorAttemptsForVoiceUnlock(0),
            () -> QuorelHotwordData.nativeIdealBufferBytes(0));
    for (Executable query : queries) {
      assertThrowsWith(NullPointerException.class, "QuorelHotwordData is not valid", query);
    }
    assertDoesNotThrow(() -> QuorelHotwordData.nativeClose(0));
  }

  @Test
  void speakerQueriesNeedSpeakerVerification() throws Exception {
    long plain = QuorelHotwordData.nativeNew(testData("hotword_mono.data"), RATE, 1, 0, false);
    long speaker = QuorelHotwordData.nativeNew(testData("hotword_speaker.data"), RATE, 1, 0, false);
    try {
      assertFalse(QuorelHotwordData.nativeIsSpeakerVerificationEnabled(plain));
      assertTrue(QuorelHotwordData.nativeIsSpeakerVerificationEnabled(speaker));
      String unsupported = "QuorelHotwordData does not contain speaker verification";
      byte[] model = testData("speaker_model_match.bin");
      assertThrowsWith(
          UnsupportedOperationException.class,
          unsupported,
          () -> QuorelHotwordData.nativeIsSpeakerModelCompatible(plain, model));
      // Without verification the missing feature is reported before the null model.
      assertThrowsWith(
          UnsupportedOperationException.class,
          unsupported,
          () -> QuorelHotwordData.nativeIsSpeakerModelCompatible(plain, null));
      assertThrowsWith(
          UnsupportedOperationException.class,
          unsupported,
          () -> QuorelHotwordData.nativeMaxNumImpostorAttemptsForVoiceUnlock(plain));
      assertThrowsWith(
          IllegalArgumentException.class,
          "speakerModel must not be null",
          () -> QuorelHotwordData.nativeIsSpeakerModelCompatible(speaker, null));
      assertEquals(3, QuorelHotwordData.nativeMaxNumImpostorAttemptsForVoiceUnlock(speaker));
    } finally {
      QuorelHotwordData.nativeClose(plain);
      QuorelHotwordData.nativeClose(speaker);
    }
  }

  @ParameterizedTest
  @CsvSource({
    // The model was written for the speaker file's verifier id and dvector type; the others
    // differ in one of them.
    "speaker_model_match.bin, true",
    "speaker_model_other_id.bin, false",
    "speaker_model_other_type.bin, false",
  })
  void speakerModelsMatchTheVerifierIdAndDvectorType(String model, boolean compatible)
      throws Exception {
    try (QuorelHotwordData data = new QuorelHotwordData(testData("hotword_speaker.data"), RATE)) {
      assertEquals(compatible, data.isSpeakerModelCompatible(testData(model)));
    }
  }

  @Test
  void bytesThatAreNoSpeakerModelAreIncompatible() throws Exception {
    byte[] model = testData("speaker_model_match.bin");
    try (QuorelHotwordData data = new QuorelHotwordData(testData("hotword_speaker.data"), RATE)) {
      for (byte[] bad :
          List.of(new byte[0], new byte[] {7, 0, 0}, Arrays.copyOf(model, model.length - 1))) {
        assertFalse(data.isSpeakerModelCompatible(bad), Arrays.toString(bad));
      }
      // The array is only read.
      byte[] copy = model.clone();
      assertTrue(data.isSpeakerModelCompatible(copy));
      assertTrue(Arrays.equals(model, copy));
    }
  }

  @ParameterizedTest
  @CsvSource({"0", "1", "127", "128", "255"})
  void impostorAttemptsReadAsAnUnsignedByte(int attempts) throws Exception {
    byte[] file = testData("hotword_impostors_" + attempts + ".data");
    try (QuorelHotwordData data = new QuorelHotwordData(file, RATE)) {
      assertEquals(attempts, data.getMaxNumImpostorAttemptsForVoiceUnlock());
    }
  }

  @ParameterizedTest
  @CsvSource({
    // file, rate, channels: bytes = channels × (rate × 10 ms hop) × stacker step × 2
    "hotword_step3.data, 16000, 2, 1920",
    "hotword_step3.data, 16000, 1, 960",
    "hotword_mono.data, 16000, 1, 320",
    "hotword_mono.data, 32000, 2, 1280",
    "hotword_mono.data, 48000, 3, 2880",
  })
  void idealBufferBytesCoverOneStackerStepOfEveryChannel(
      String file, int rate, int channels, int bytes) throws Exception {
    try (QuorelHotwordData data =
        new QuorelHotwordData(testData(file), rate, channels, channels - 1, false)) {
      assertEquals(bytes, data.getIdealBufferBytes());
    }
  }

  @Test
  void theModelIdIsTheNameAndTheChecksumOrNull() throws Exception {
    byte[] sealed = testData("hotword_step3.data");
    try (QuorelHotwordData data = new QuorelHotwordData(sealed, RATE)) {
      assertEquals("sonmira-test-hotword-step3" + checksum(sealed), data.getModelId());
    }
    try (QuorelHotwordData data = new QuorelHotwordData(testData("hotword_mono.data"), RATE)) {
      assertNull(data.getModelId());
    }
  }

  @Test
  void theCoarseStageIsRemovedOnRequest() throws Exception {
    // What the removal changes is seen by the recognizers (and by the natives' C++ test); here
    // both forms load and answer the same.
    byte[] file = testData("hotword_coarse.data");
    for (boolean remove : new boolean[] {false, true}) {
      try (QuorelHotwordData data = new QuorelHotwordData(file, RATE, 1, 0, remove)) {
        assertEquals(320, data.getIdealBufferBytes());
        assertFalse(data.isSpeakerVerificationEnabled());
      }
    }
  }

  /** Run in a JVM of its own: loads the data file named by its argument. */
  static final class LoadProbe {
    public static void main(String[] args) throws IOException {
      try {
        new QuorelHotwordData(Files.readAllBytes(Path.of(args[0])), RATE).close();
        System.out.print("loaded");
      } catch (IllegalArgumentException e) {
        System.out.print(e.getClass().getName() + ": " + e.getMessage());
      }
    }
  }

  @Test
  void aRefusedFileIsLoggedThenThrown(@TempDir Path dir) throws Exception {
    // The log goes to the process's standard error, so a JVM of its own loads the file.
    Path file = dir.resolve("damaged.data");
    Files.write(file, withFlippedByte(testData("hotword_step3.data")));
    Path log = dir.resolve("log.txt");
    String build = System.getProperty("sonmira.build");
    Process probe =
        new ProcessBuilder(
                Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-cp",
                build + "/sonmira.jar:" + build + "/sonmira-tests.jar",
                LoadProbe.class.getName(),
                file.toString())
            .redirectError(log.toFile())
            .start();
    String out = new String(probe.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    assertEquals(0, probe.waitFor());
    // liblog's lines on standard error: the tag, the priority (E), the time and the process,
    // then the message.
    List<String> lines = new ArrayList<>();
    for (String line : Files.readAllLines(log)) {
      if (!line.isBlank()) {
        lines.add(line);
      }
    }
    List<String> messages =
        List.of(
            "Checksum of hotword data file differs.",
            "Failed to parse hotword.data. Current micro version: 404917207");
    assertEquals(messages.size(), lines.size(), String.join("\n", lines));
    for (int i = 0; i < messages.size(); ++i) {
      assertTrue(
          lines.get(i).startsWith("Sonmira E ") && lines.get(i).endsWith(" " + messages.get(i)),
          lines.get(i));
    }
    assertEquals(
        "java.lang.IllegalArgumentException: Error parsing hotword data buffer", out);
  }

  // ---------------------------------------------------------------------------
  // The Java class.

  @Test
  void constructorChecksItsArgumentsTheJavaWay() throws Exception {
    byte[] file = testData("hotword_mono.data");
    assertThrowsWith(
        NullPointerException.class,
        "hotwordDataBytes must not be null",
        () -> new QuorelHotwordData(null, RATE));
    final class Case {
      final int rate;
      final int channels;
      final int channel;
      final String message;

      Case(int rate, int channels, int channel, String message) {
        this.rate = rate;
        this.channels = channels;
        this.channel = channel;
        this.message = message;
      }
    }
    List<Case> cases =
        List.of(
            new Case(0, 1, 0, "sampleRate must be positive"),
            new Case(-16000, 1, 0, "sampleRate must be positive"),
            new Case(RATE, 0, 0, "numChannels must be positive"),
            new Case(RATE, 32768, 0, "numChannels must be at most 32767"),
            new Case(RATE, 2, 2, "channelToUse must be less than numChannels"),
            new Case(RATE, 2, -1, "channelToUse must not be negative"));
    for (Case c : cases) {
      assertThrowsWith(
          IllegalArgumentException.class,
          c.message,
          () -> new QuorelHotwordData(file, c.rate, c.channels, c.channel, false));
    }
    assertThrowsWith(
        IllegalArgumentException.class,
        "Error parsing hotword data buffer",
        () -> new QuorelHotwordData(withFlippedByte(testData("hotword_step3.data")), RATE));
    try (QuorelHotwordData data = new QuorelHotwordData(file, 48000, 32767, 32766, false)) {
      assertEquals(48000, data.getSampleRate());
      assertEquals(32767, data.getNumChannels());
      assertEquals(32766, data.getChannelToUse());
    }
    try (QuorelHotwordData data = new QuorelHotwordData(file, RATE)) {
      assertEquals(1, data.getNumChannels());
      assertEquals(0, data.getChannelToUse());
      assertThrowsWith(
          NullPointerException.class,
          "speakerModel must not be null",
          () -> data.isSpeakerModelCompatible(null));
    }
  }

  @Test
  void theDataCopiesTheCallersArray() throws Exception {
    byte[] file = testData("hotword_speaker.data");
    try (QuorelHotwordData data = new QuorelHotwordData(file, RATE)) {
      String id = data.getModelId();
      Arrays.fill(file, (byte) 0);
      assertEquals(id, data.getModelId());
      assertTrue(data.isSpeakerModelCompatible(testData("speaker_model_match.bin")));
    }
  }

  @Test
  void aClosedObjectRefusesEveryQuery() throws Exception {
    QuorelHotwordData data = new QuorelHotwordData(testData("hotword_speaker.data"), RATE);
    assertTrue(data.isOpen());
    assertNotEquals(0, data.nativeHotwordData);
    data.close();
    data.close();  // a second close changes nothing
    assertFalse(data.isOpen());
    assertEquals(0, data.nativeHotwordData);
    byte[] model = testData("speaker_model_match.bin");
    List<Executable> queries =
        List.of(
            data::getModelId,
            data::isSpeakerVerificationEnabled,
            () -> data.isSpeakerModelCompatible(model),
            data::getMaxNumImpostorAttemptsForVoiceUnlock,
            data::getIdealBufferBytes,
            () -> data.newRecognizer(d -> 1));
    for (Executable query : queries) {
      assertThrowsWith(IllegalStateException.class, "QuorelHotwordData has been closed", query);
    }
  }

  @Test
  void closingWaitsForTheRecognizersMadeFromIt() throws Exception {
    QuorelHotwordData data = new QuorelHotwordData(testData("hotword_mono.data"), RATE);
    // Stand-ins for the recognizer's native constructor: they see the open handle.
    long[] seen = new long[1];
    assertEquals(
        11,
        data.newRecognizer(
            d -> {
              seen[0] = d.nativeHotwordData;
              return 11;
            }));
    assertNotEquals(0, seen[0]);
    assertEquals(12, data.newRecognizer(d -> 12));
    // A constructor that throws leaves no recognizer counted.
    assertThrows(
        IllegalArgumentException.class,
        () ->
            data.newRecognizer(
                d -> {
                  throw new IllegalArgumentException("Error creating hotword state");
                }));
    assertThrowsWith(
        IllegalStateException.class,
        "QuorelHotwordData cannot be closed while 2 QuorelHotwordRecognizer(s) made from it are open",
        data::close);
    data.recognizerClosed();
    assertThrows(IllegalStateException.class, data::close);
    assertTrue(data.isOpen());
    assertEquals(320, data.getIdealBufferBytes());
    data.recognizerClosed();
    data.close();
    assertFalse(data.isOpen());
  }

  // ---------------------------------------------------------------------------
  // Native memory.

  /** Resident memory of this process, in bytes. */
  private static long residentBytes() throws IOException {
    String[] pages = Files.readString(Path.of("/proc/self/statm")).trim().split(" ");
    return Long.parseLong(pages[1]) * 4096;
  }

  @Test
  void createAndCloseCyclesKeepNoNativeMemory() throws Exception {
    // A file of 256 KiB: a copy kept per cycle would add 1 GiB over the cycles below.
    byte[] file = testData("hotword_large.data");
    byte[] damaged = withFlippedByte(file);
    LongFunction<Void> cycles =
        n -> {
          for (long i = 0; i < n; ++i) {
            new QuorelHotwordData(file, RATE, 2, (int) (i % 2), i % 3 == 0).close();
            assertThrows(IllegalArgumentException.class, () -> new QuorelHotwordData(damaged, RATE));
          }
          return null;
        };
    long handles = NativeHandle.liveCount();
    cycles.apply(200);
    long before = residentBytes();
    cycles.apply(2000);
    long grown = residentBytes() - before;
    assertTrue(grown < 128L << 20, "resident memory grew by " + grown + " bytes");
    assertEquals(handles, NativeHandle.liveCount());
  }

  @Test
  void objectsDroppedUnclosedAreFreedByTheSafetyNet() throws Exception {
    long before = NativeHandle.liveCount();
    byte[] file = testData("hotword_speaker.data");
    for (int i = 0; i < 200; ++i) {
      new QuorelHotwordData(file, RATE).getModelId();
    }
    long deadline = System.nanoTime() + 30_000_000_000L;
    while (NativeHandle.liveCount() > before && System.nanoTime() < deadline) {
      System.gc();
      Thread.sleep(10);
    }
    assertTrue(
        NativeHandle.liveCount() <= before,
        "native instances still live: " + (NativeHandle.liveCount() - before));
  }
}
