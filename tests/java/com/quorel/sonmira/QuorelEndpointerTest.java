package com.quorel.sonmira;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quorel.sonmira.QuorelEndpointer.QuorelEndpointerResult;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

class QuorelEndpointerTest {

  private static QuorelEndpointerData load(String name) throws Exception {
    return new QuorelEndpointerData(QuorelEndpointerDataTest.testData(name), 16000);
  }

  private static void assertResult(QuorelEndpointerResult r, int bytes, long time, int event) {
    assertAll(
        () -> assertEquals(bytes, r.bytesConsumed, "bytesConsumed"),
        () -> assertEquals(time, r.eventTimestampMs, "eventTimestampMs"),
        () -> assertEquals(event, r.endpointerEvent, "endpointerEvent"));
  }

  private static <T extends Throwable> void assertThrowsMessage(
      Class<T> type, String message, Executable call) {
    T e = assertThrows(type, call);
    assertEquals(message, e.getMessage());
  }

  // ---------------------------------------------------------------------------
  // The natives' own validation

  @Test
  void nativeProcessValidatesInOrder() throws Exception {
    try (QuorelEndpointerData data = load("endpointer_energy.data")) {
      long handle = QuorelEndpointer.nativeNew(data);
      try {
        byte[] audio = new byte[10];
        assertAll(
            () ->
                assertThrowsMessage(
                    IllegalStateException.class,
                    "QuorelEndpointer has been closed",
                    () -> QuorelEndpointer.nativeProcess(0, null, 1, 3)),
            () ->
                assertThrowsMessage(
                    IllegalArgumentException.class,
                    "audio buffer must not be null",
                    () -> QuorelEndpointer.nativeProcess(handle, null, 1, 3)),
            () ->
                assertThrowsMessage(
                    IllegalArgumentException.class,
                    "startByte is not 2 byte aligned to sample size",
                    () -> QuorelEndpointer.nativeProcess(handle, audio, 1, 31)),
            () ->
                assertThrowsMessage(
                    IllegalArgumentException.class,
                    "lengthBytes is not a multiple of 2",
                    () -> QuorelEndpointer.nativeProcess(handle, audio, 2, 31)),
            () ->
                assertThrowsMessage(
                    ArrayIndexOutOfBoundsException.class,
                    "startByte + lengthBytes is over the end of the audioBuffer",
                    () -> QuorelEndpointer.nativeProcess(handle, audio, 2, 10)),
            () ->
                assertThrowsMessage(
                    IllegalArgumentException.class,
                    "startByte must not be negative",
                    () -> QuorelEndpointer.nativeProcess(handle, audio, -2, 4)),
            () ->
                assertThrowsMessage(
                    IllegalArgumentException.class,
                    "lengthBytes must not be negative",
                    () -> QuorelEndpointer.nativeProcess(handle, audio, 2, -4)),
            () -> assertDoesNotThrow(() -> QuorelEndpointer.nativeProcess(handle, audio, 2, 8)),
            () -> assertDoesNotThrow(() -> QuorelEndpointer.nativeProcess(handle, audio, 10, 0)));
      } finally {
        QuorelEndpointer.nativeClose(handle);
      }
    }
  }

  @Test
  void nativeNewValidatesTheDataObject() throws Exception {
    assertThrowsMessage(
        NullPointerException.class, "endpointerData is null.", () -> QuorelEndpointer.nativeNew(null));
    QuorelEndpointerData data = load("endpointer_energy.data");
    data.close();
    assertThrowsMessage(
        NullPointerException.class,
        "Provided endpointerData appears to have been deleted",
        () -> QuorelEndpointer.nativeNew(data));
    // The public constructor treats a closed data object as every other use after close does.
    assertThrowsMessage(
        IllegalStateException.class,
        "QuorelEndpointerData has been closed",
        () -> new QuorelEndpointer(data));
    assertDoesNotThrow(() -> QuorelEndpointer.nativeClose(0));
    assertDoesNotThrow(() -> QuorelEndpointer.nativeReset(0));
  }

  // ---------------------------------------------------------------------------
  // The Java API

  @Test
  void javaSideArgumentChecks() throws Exception {
    try (QuorelEndpointerData data = load("endpointer_energy.data")) {
      QuorelEndpointer endpointer = new QuorelEndpointer(data);
      byte[] audio = new byte[10];
      assertThrows(NullPointerException.class, () -> new QuorelEndpointer(null));
      // process takes any range of the array, odd ones too.
      assertThrows(NullPointerException.class, () -> endpointer.process(null));
      assertThrows(NullPointerException.class, () -> endpointer.process(null, 0, 0));
      for (int[] range : new int[][] {{2, 9}, {-2, 2}, {0, -2}, {11, 0}}) {
        assertThrows(
            IndexOutOfBoundsException.class, () -> endpointer.process(audio, range[0], range[1]));
      }
      // processOnce keeps to whole samples, as the natives do.
      assertThrows(NullPointerException.class, () -> endpointer.processOnce(null, 0, 0));
      assertThrowsMessage(
          IllegalArgumentException.class,
          "startByte is not 2 byte aligned to sample size",
          () -> endpointer.processOnce(audio, 1, 2));
      assertThrowsMessage(
          IllegalArgumentException.class,
          "lengthBytes is not a multiple of 2",
          () -> endpointer.processOnce(audio, 0, 3));
      for (int[] range : new int[][] {{2, 10}, {-2, 2}, {0, -2}}) {
        assertThrows(
            IndexOutOfBoundsException.class,
            () -> endpointer.processOnce(audio, range[0], range[1]));
      }
      // A half sample left by process must not be skipped by processOnce.
      endpointer.process(audio, 0, 3);
      assertThrows(IllegalStateException.class, () -> endpointer.processOnce(audio, 0, 2));
      endpointer.process(audio, 0, 1);
      assertDoesNotThrow(() -> endpointer.processOnce(audio, 0, 2));
      assertEquals(6, endpointer.getBytesConsumed());

      endpointer.close();
      List<Executable> calls =
          List.of(
              () -> endpointer.process(audio),
              () -> endpointer.process(audio, 0, 2),
              () -> endpointer.processOnce(audio, 0, 2),
              endpointer::reset,
              endpointer::getResult,
              endpointer::getBytesConsumed);
      for (Executable call : calls) {
        assertThrowsMessage(IllegalStateException.class, "QuorelEndpointer has been closed", call);
      }
      endpointer.close();
    }
  }

  @Test
  void theFirstEvaluationWaitsForAFullStackedWindowAndCountsAreCumulative() throws Exception {
    // Right context 2: three frames of 25 ms every 10 ms need 720 samples.
    try (QuorelEndpointerData data = load("endpointer_context.data");
        QuorelEndpointer endpointer = new QuorelEndpointer(data)) {
      byte[] audio = new byte[3200];
      QuorelEndpointerResult result = endpointer.processOnce(audio, 0, 0);
      assertSame(result, endpointer.getResult());
      assertResult(result, 0, 0, 0);
      for (int call = 1; call <= 4; ++call) {
        assertSame(result, endpointer.processOnce(audio, 0, 320));
        assertResult(result, 0, 0, 0);
        assertEquals(320 * call, endpointer.getBytesConsumed());
      }
      assertSame(result, endpointer.processOnce(audio, 0, 320));
      assertResult(result, 1600, 0, 0);
      // The frontend keeps 320 samples after a frame; the next window needs 80
      // more. 40 samples do not evaluate; 40 more do, and the count has both.
      endpointer.processOnce(audio, 0, 80);
      assertResult(result, 1600, 0, 0);
      endpointer.processOnce(audio, 0, 80);
      assertResult(result, 1760, 0, 0);
      // lengthBytes 0 takes nothing and does not evaluate here.
      endpointer.processOnce(audio, 0, 0);
      assertResult(result, 1760, 0, 0);
      assertEquals(1760, endpointer.getBytesConsumed());

      endpointer.reset();
      assertResult(result, 0, 0, 0);
      assertEquals(0, endpointer.getBytesConsumed());
      for (int call = 1; call <= 4; ++call) {
        endpointer.processOnce(audio, 0, 320);
      }
      assertResult(result, 0, 0, 0);
      endpointer.processOnce(audio, 0, 320);
      assertResult(result, 1600, 0, 0);
    }
  }

  @Test
  void idealBuffersGiveOneEvaluationPerCall() throws Exception {
    try (QuorelEndpointerData data = load("endpointer_step3.data");
        QuorelEndpointer endpointer = new QuorelEndpointer(data)) {
      int ideal = data.getIdealBufferBytes();
      byte[] audio = new byte[ideal];
      QuorelEndpointerResult result = endpointer.processOnce(audio, 0, ideal);
      // The first window: 400 samples for the first frame and its left context.
      assertEquals(ideal, result.bytesConsumed);
      for (int call = 2; call <= 50; ++call) {
        endpointer.processOnce(audio, 0, ideal);
        assertEquals(call * ideal, result.bytesConsumed, "call " + call);
      }
    }
  }

  /** An event change: the event and the time it began. */
  private record Event(int event, long timestampMs) {}

  /** An event change: the event and the time it began. */
  private static Event event(QuorelEndpointer.EndpointerEvent e) {
    return new Event(e.endpointerEvent(), e.eventTimestampMs());
  }

  /** The events of the scene fed to process() in pieces of the given sizes (cycled). */
  private static List<Event> sceneEvents(QuorelEndpointer endpointer, byte[] pcm, int... sizes) {
    List<Event> events = new ArrayList<>();
    int position = 0;
    for (int i = 0; position < pcm.length; ++i) {
      int length = Math.min(sizes[i % sizes.length], pcm.length - position);
      for (QuorelEndpointer.EndpointerEvent e : endpointer.process(pcm, position, length)) {
        events.add(event(e));
      }
      position += length;
    }
    return events;
  }

  /**
   * The events of the scene through processOnce in pieces of at most `block` bytes, each
   * starting where getBytesConsumed says the natives stopped taking audio.
   */
  private static List<Event> sceneEventsStepByStep(
      QuorelEndpointer endpointer, byte[] pcm, int block) {
    List<Event> events = new ArrayList<>();
    QuorelEndpointerResult result = endpointer.getResult();
    int event = result.endpointerEvent;
    long position = 0;
    while (position < pcm.length) {
      int length = (int) Math.min(block, pcm.length - position);
      endpointer.processOnce(pcm, (int) position, length);
      if (result.endpointerEvent != event) {
        event = result.endpointerEvent;
        events.add(new Event(event, result.eventTimestampMs));
      }
      position = endpointer.getBytesConsumed();
    }
    return events;
  }

  private static long[] sceneBoundaries() throws Exception {
    String text =
        Files.readString(Path.of(System.getProperty("sonmira.build"), "test-data", "endpointer_scene.txt"));
    String line = text.lines().filter(l -> l.startsWith("boundaries_ms ")).findFirst().orElseThrow();
    return Arrays.stream(line.substring("boundaries_ms ".length()).split(" "))
        .mapToLong(Long::parseLong)
        .toArray();
  }

  /** Each burst of the scene gives an onset one margin before it and an offset one after. */
  private static void assertFramedByMargin(List<Event> events, long marginMs, long toleranceMs)
      throws Exception {
    long[] boundaries = sceneBoundaries();
    assertEquals(boundaries.length, events.size(), events.toString());
    for (int i = 0; i < events.size(); ++i) {
      boolean onset = i % 2 == 0;
      long expected = boundaries[i] + (onset ? -marginMs : marginMs);
      Event e = events.get(i);
      assertEquals(onset ? QuorelEndpointerResult.SPEECH : QuorelEndpointerResult.NON_SPEECH, e.event());
      assertTrue(
          Math.abs(e.timestampMs() - expected) <= toleranceMs,
          "event " + e + " against boundary " + boundaries[i]);
    }
  }

  @Test
  void anyChunkingOfTheSceneGivesTheSameEvents() throws Exception {
    byte[] pcm = QuorelEndpointerDataTest.testData("endpointer_scene.pcm");
    Random random = new Random(5);
    int[] randomSizes = new int[300];
    for (int i = 0; i < randomSizes.length; ++i) {
      randomSizes[i] = random.nextInt(5000);
    }
    Map<String, int[]> chunkings = new LinkedHashMap<>();
    chunkings.put("the ideal 320 bytes", new int[] {320});
    chunkings.put("960 bytes", new int[] {960});
    chunkings.put("32000 bytes", new int[] {32000});
    chunkings.put("one byte at a time", new int[] {1});
    chunkings.put("odd and empty pieces", new int[] {3, 1001, 0, 7});
    chunkings.put("random sizes", randomSizes);
    try (QuorelEndpointerData data = load("endpointer_energy.data");
        QuorelEndpointer endpointer = new QuorelEndpointer(data)) {
      List<Event> whole = sceneEvents(endpointer, pcm, pcm.length);
      // A margin of 20 windows of 10 ms; a window reaches across a boundary, plus a hop.
      assertFramedByMargin(whole, 200, 30);
      assertEquals(pcm.length, endpointer.getBytesConsumed());
      for (Map.Entry<String, int[]> chunking : chunkings.entrySet()) {
        endpointer.reset();
        assertEquals(whole, sceneEvents(endpointer, pcm, chunking.getValue()), chunking.getKey());
        assertEquals(pcm.length, endpointer.getBytesConsumed(), chunking.getKey());
      }
      // The natives' own step, driven by the long byte count.
      for (int block : new int[] {320, 960, 32000}) {
        endpointer.reset();
        assertEquals(whole, sceneEventsStepByStep(endpointer, pcm, block), "processOnce " + block);
      }
    }
  }

  @Test
  void timesAreMillisecondsOfAudioWhateverTheStackerStep() throws Exception {
    // Stacker step 2: a window every 20 ms, so the margin of 20 windows is 400 ms of audio.
    byte[] pcm = QuorelEndpointerDataTest.testData("endpointer_scene.pcm");
    try (QuorelEndpointerData data = load("endpointer_step2.data");
        QuorelEndpointer endpointer = new QuorelEndpointer(data)) {
      assertEquals(640, data.getIdealBufferBytes());
      assertFramedByMargin(sceneEvents(endpointer, pcm, 4096), 400, 50);
    }
  }

  @Test
  void endpointersOnSeveralThreadsShareOneDataObject() throws Exception {
    byte[] pcm = QuorelEndpointerDataTest.testData("endpointer_scene.pcm");
    try (QuorelEndpointerData data = load("endpointer_energy.data")) {
      List<Event> expected;
      try (QuorelEndpointer endpointer = new QuorelEndpointer(data)) {
        expected = sceneEvents(endpointer, pcm, 320);
      }
      ExecutorService pool = Executors.newFixedThreadPool(4);
      try {
        List<Future<List<Event>>> runs = new ArrayList<>();
        for (int i = 0; i < 4; ++i) {
          final int block = 320 * (i + 1);
          runs.add(
              pool.submit(
                  () -> {
                    try (QuorelEndpointer endpointer = new QuorelEndpointer(data)) {
                      return sceneEvents(endpointer, pcm, block);
                    }
                  }));
        }
        for (Future<List<Event>> run : runs) {
          assertEquals(expected, run.get());
        }
      } finally {
        pool.shutdown();
      }
      assertNotEquals(0, expected.size());
    }
  }
}
