package com.quorel.sonmira;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quorel.sonmira.QuorelEndpointer.QuorelEndpointerResult;
import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.lang.ref.WeakReference;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

/**
 * Thousands of create/use/close cycles of every class, and every way their construction can
 * fail, in a real JVM (with -Xcheck:jni). The only object the natives hold a global reference to
 * is an endpointer's result; once the endpointer is closed that reference must be gone, which the
 * weak references below show: every result of every cycle becomes collectable. (The natives' heap
 * is measured exactly by the C++ test cpp.api.NativesLifecycle, which drives the same library
 * through a stand-in JVM.)
 */
class NativeLifecycleTest {

  private static final int CYCLES = 2000;
  private static final int FAILURE_CYCLES = 500;

  private static byte[] pcm(int samples) {
    byte[] bytes = new byte[2 * samples];
    for (int i = 0; i < samples; i++) {
      int v = (int) (8000 * Math.sin(i * 0.07) + 3000 * Math.sin(i * 0.31));
      bytes[2 * i] = (byte) v;
      bytes[2 * i + 1] = (byte) (v >> 8);
    }
    return bytes;
  }

  /** Collects garbage until every reference is cleared; false if some never is. */
  private static boolean collected(List<? extends WeakReference<?>> references)
      throws InterruptedException {
    for (int attempt = 0; attempt < 200; attempt++) {
      System.gc();
      if (references.stream().allMatch(r -> r.get() == null)) {
        return true;
      }
      Thread.sleep(10);
    }
    return false;
  }

  private static void assertFailsEveryTime(Class<? extends Throwable> type, Executable attempt) {
    for (int i = 0; i < FAILURE_CYCLES; i++) {
      assertThrows(type, attempt);
    }
  }

  @Test
  void decimatingStreamCycles() throws IOException {
    byte[] audio = pcm(4800);
    for (int i = 0; i < CYCLES; i++) {
      try (DecimatingInputStream stream =
          new DecimatingInputStream(new ByteArrayInputStream(audio), 48000, 16000)) {
        assertTrue(stream.readAllBytes().length > 0);
      }
    }
  }

  @Test
  void echoCancellingStreamCycles() throws IOException {
    byte[] audio = pcm(3200);
    for (int i = 0; i < CYCLES; i++) {
      try (EchoCancellingInputStream stream =
          new EchoCancellingInputStream(
              new ByteArrayInputStream(audio), new ByteArrayInputStream(audio), 16000)) {
        assertEquals(audio.length, stream.readAllBytes().length);
      }
    }
  }

  @Test
  void endpointerCyclesLeaveNoResultReachable() throws Exception {
    byte[] file = QuorelEndpointerDataTest.testData("endpointer_energy.data");
    byte[] audio = pcm(3200);
    List<WeakReference<QuorelEndpointerResult>> results = new ArrayList<>();
    for (int i = 0; i < CYCLES; i++) {
      try (QuorelEndpointerData data = new QuorelEndpointerData(file, 16000)) {
        assertNotNull(data.getModelId());
        for (int stream = 0; stream < 2; stream++) {
          try (QuorelEndpointer endpointer = new QuorelEndpointer(data)) {
            endpointer.process(audio);
            endpointer.reset();
            results.add(new WeakReference<>(endpointer.getResult()));
          }
        }
      }
    }
    assertTrue(collected(results), "a closed endpointer still holds its result");
  }

  @Test
  void failedConstructionsRepeatCleanly() throws Exception {
    byte[] file = QuorelEndpointerDataTest.testData("endpointer_energy.data");
    byte[] damaged = file.clone();
    damaged[damaged.length / 2] ^= 0x40;
    byte[] lpcEraser = {0x01, 0x02, 0x01, 0x03, 0x01};
    ByteArrayInputStream empty = new ByteArrayInputStream(new byte[0]);
    assertFailsEveryTime(
        IllegalArgumentException.class, () -> new DecimatingInputStream(empty, 16000, 16000));
    assertFailsEveryTime(
        IllegalArgumentException.class, () -> new DecimatingInputStream(empty, 44100, 16000, 5));
    // Refused after the native decimator exists, which must then be freed.
    assertFailsEveryTime(
        IllegalArgumentException.class,
        () -> new DecimatingInputStream(empty, 16000, 8000, Integer.MAX_VALUE - 8));
    assertFailsEveryTime(
        IllegalArgumentException.class,
        () -> new EchoCancellingInputStream(empty, empty, 16000, new byte[] {0x05, 0x01}));
    assertFailsEveryTime(
        OutOfMemoryError.class, () -> new EchoCancellingInputStream(empty, empty, 16000, lpcEraser));
    assertFailsEveryTime(
        IllegalArgumentException.class, () -> new QuorelEndpointerData(new byte[] {3, 1, 2}, 16000));
    assertFailsEveryTime(IllegalArgumentException.class, () -> new QuorelEndpointerData(damaged, 16000));
    QuorelEndpointerData closed = new QuorelEndpointerData(file, 16000);
    closed.close();
    assertFailsEveryTime(IllegalStateException.class, () -> new QuorelEndpointer(closed));
  }
}
