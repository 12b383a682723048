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
import java.util.List;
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
    assertThrowsMessage(
        NullPointerException.class,
        "Provided endpointerData appears to have been deleted",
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
      assertThrows(NullPointerException.class, () -> endpointer.process(null, 0, 0));
      assertThrows(IllegalArgumentException.class, () -> endpointer.process(audio, 1, 2));
      assertThrows(IllegalArgumentException.class, () -> endpointer.process(audio, 0, 3));
      assertThrows(IndexOutOfBoundsException.class, () -> endpointer.process(audio, 2, 10));
      assertThrows(IndexOutOfBoundsException.class, () -> endpointer.process(audio, -2, 2));
      assertThrows(IndexOutOfBoundsException.class, () -> endpointer.process(audio, 0, -2));
      assertThrows(NullPointerException.class, () -> new QuorelEndpointer(null));
      endpointer.close();
      assertThrowsMessage(
          IllegalStateException.class,
          "QuorelEndpointer has been closed",
          () -> endpointer.process(audio, 0, 2));
      assertThrows(IllegalStateException.class, endpointer::reset);
      endpointer.close();
    }
  }

  @Test
  void theFirstEvaluationWaitsForAFullStackedWindowAndCountsAreCumulative() throws Exception {
    // Right context 2: three frames of 25 ms every 10 ms need 720 samples.
    try (QuorelEndpointerData data = load("endpointer_context.data");
        QuorelEndpointer endpointer = new QuorelEndpointer(data)) {
      byte[] audio = new byte[3200];
      QuorelEndpointerResult result = endpointer.process(audio, 0, 0);
      assertResult(result, 0, 0, 0);
      for (int call = 1; call <= 4; ++call) {
        assertSame(result, endpointer.process(audio, 0, 320));
        assertResult(result, 0, 0, 0);
      }
      assertSame(result, endpointer.process(audio, 0, 320));
      assertResult(result, 1600, 0, 0);
      // The frontend keeps 320 samples after a frame; the next window needs 80
      // more. 40 samples do not evaluate; 40 more do, and the count has both.
      endpointer.process(audio, 0, 80);
      assertResult(result, 1600, 0, 0);
      endpointer.process(audio, 0, 80);
      assertResult(result, 1760, 0, 0);
      // lengthBytes 0 takes nothing and does not evaluate here.
      endpointer.process(audio, 0, 0);
      assertResult(result, 1760, 0, 0);

      endpointer.reset();
      assertResult(result, 0, 0, 0);
      for (int call = 1; call <= 4; ++call) {
        endpointer.process(audio, 0, 320);
      }
      assertResult(result, 0, 0, 0);
      endpointer.process(audio, 0, 320);
      assertResult(result, 1600, 0, 0);
    }
  }

  @Test
  void idealBuffersGiveOneEvaluationPerCall() throws Exception {
    try (QuorelEndpointerData data = load("endpointer_step3.data");
        QuorelEndpointer endpointer = new QuorelEndpointer(data)) {
      int ideal = data.getIdealBufferBytes();
      byte[] audio = new byte[ideal];
      QuorelEndpointerResult result = endpointer.process(audio, 0, ideal);
      // The first window: 400 samples for the first frame and its left context.
      assertEquals(ideal, result.bytesConsumed);
      for (int call = 2; call <= 50; ++call) {
        endpointer.process(audio, 0, ideal);
        assertEquals(call * ideal, result.bytesConsumed, "call " + call);
      }
    }
  }

  /** An event change: the event and the time it began. */
  private record Event(int event, long timestampMs) {}

  /** Runs the scene through an endpointer in `block`-byte buffers; returns the event changes. */
  private static List<Event> sceneEvents(QuorelEndpointer endpointer, byte[] pcm, int block) {
    List<Event> events = new ArrayList<>();
    QuorelEndpointerResult result = endpointer.process(pcm, 0, 0);
    int position = 0;
    int event = 0;
    long time = 0;
    while (position < pcm.length) {
      int length = Math.min(block, pcm.length - position);
      int before = result.bytesConsumed;
      endpointer.process(pcm, position, length);
      // An evaluation reports the bytes taken so far; a call without one took all of them.
      position = result.bytesConsumed != before ? result.bytesConsumed : position + length;
      if (result.endpointerEvent != event || result.eventTimestampMs != time) {
        event = result.endpointerEvent;
        time = result.eventTimestampMs;
        events.add(new Event(event, time));
      }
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

  @Test
  void speechInTheSceneIsFramedByOneMarginOnEachSide() throws Exception {
    byte[] pcm = QuorelEndpointerDataTest.testData("endpointer_scene.pcm");
    long[] boundaries = sceneBoundaries();
    try (QuorelEndpointerData data = load("endpointer_energy.data");
        QuorelEndpointer endpointer = new QuorelEndpointer(data)) {
      for (int block : new int[] {320, 4000, pcm.length}) {
        endpointer.reset();
        List<Event> events = sceneEvents(endpointer, pcm, block);
        assertEquals(boundaries.length, events.size(), "block " + block + ": " + events);
        for (int i = 0; i < events.size(); ++i) {
          boolean onset = i % 2 == 0;
          long expected = boundaries[i] + (onset ? -200 : 200);
          Event e = events.get(i);
          assertEquals(onset ? QuorelEndpointerResult.SPEECH : QuorelEndpointerResult.NON_SPEECH, e.event());
          assertTrue(
              Math.abs(e.timestampMs() - expected) <= 30,
              "block " + block + ": event " + e + " against boundary " + boundaries[i]);
        }
      }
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
