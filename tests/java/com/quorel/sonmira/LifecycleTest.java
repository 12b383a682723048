package com.quorel.sonmira;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.function.BooleanSupplier;
import java.util.function.Function;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

/**
 * What every class shares: native memory freed by close() or, for objects dropped unclosed, by
 * the safety net; constructors that fail after making their native instance free it; calls
 * serialised across threads; close() from any thread.
 */
class LifecycleTest {
  private static final int RATE = 16000;

  private static byte[] noise(int bytes, long seed) {
    byte[] b = new byte[bytes];
    new Random(seed).nextBytes(b);
    return b;
  }

  private static QuorelEndpointerData endpointerData() throws IOException {
    return new QuorelEndpointerData(QuorelEndpointerDataTest.testData("endpointer_energy.data"), RATE);
  }

  /** Collects garbage until the condition holds; false after 30 s. */
  private static boolean collectUntil(BooleanSupplier condition) throws InterruptedException {
    long deadline = System.nanoTime() + 30_000_000_000L;
    while (!condition.getAsBoolean()) {
      if (System.nanoTime() > deadline) {
        return false;
      }
      System.gc();
      Thread.sleep(10);
    }
    return true;
  }

  /** Makes objects of every class and drops them without closing them. */
  private static void dropUnclosed(int count) throws IOException {
    for (int i = 0; i < count; ++i) {
      QuorelEndpointerData data = endpointerData();
      QuorelEndpointer endpointer = new QuorelEndpointer(data);
      endpointer.process(new byte[640]);
      new DecimatingInputStream(new ByteArrayInputStream(new byte[0]), 48000, 16000).read();
      new EchoCancellingInputStream(
          new ByteArrayInputStream(new byte[0]), new ByteArrayInputStream(new byte[0]), RATE);
    }
  }

  @Test
  void objectsDroppedUnclosedAreFreedByTheSafetyNet() throws Exception {
    long before = NativeHandle.liveCount();
    dropUnclosed(200);
    assertTrue(
        collectUntil(() -> NativeHandle.liveCount() <= before),
        "native instances still live: " + (NativeHandle.liveCount() - before));
  }

  @Test
  void aDroppedEndpointerLetsItsDataClose() throws Exception {
    QuorelEndpointerData data = endpointerData();
    new QuorelEndpointer(data).process(new byte[3200]);
    assertThrows(IllegalStateException.class, data::close);
    assertTrue(
        collectUntil(
            () -> {
              try {
                data.close();
                return true;
              } catch (IllegalStateException stillOpen) {
                return false;
              }
            }));
    assertFalse(data.isOpen());
  }

  @Test
  void closeFreesAtOnceAndOnlyOnce() throws Exception {
    long before = NativeHandle.liveCount();
    QuorelEndpointerData data = endpointerData();
    QuorelEndpointer endpointer = new QuorelEndpointer(data);
    InputStream decimating = new DecimatingInputStream(new ByteArrayInputStream(new byte[0]), 48000, 16000);
    InputStream echo =
        new EchoCancellingInputStream(
            new ByteArrayInputStream(new byte[0]), new ByteArrayInputStream(new byte[0]), RATE);
    assertEquals(before + 4, NativeHandle.liveCount());
    endpointer.close();
    endpointer.close();
    data.close();
    decimating.close();
    echo.close();
    echo.close();
    assertEquals(before, NativeHandle.liveCount());
  }

  @Test
  void constructorsThatFailAfterTheirNativeInstanceFreeIt() throws Exception {
    QuorelEndpointerData closedData = endpointerData();
    closedData.close();
    List<Executable> failing =
        List.of(
            // The decimator is made, then its buffers are found too large for Java arrays.
            () ->
                new DecimatingInputStream(
                    new ByteArrayInputStream(new byte[0]), 16000, 8000, Integer.MAX_VALUE),
            // The echo canceller is made, then its output buffer cannot be allocated.
            () ->
                new EchoCancellingInputStream(
                    new ByteArrayInputStream(new byte[0]),
                    new ByteArrayInputStream(new byte[0]),
                    RATE,
                    new byte[] {0},
                    Integer.MAX_VALUE),
            () -> new QuorelEndpointer(closedData));
    List<Class<? extends Throwable>> thrown =
        List.of(IllegalArgumentException.class, OutOfMemoryError.class, IllegalStateException.class);
    for (int i = 0; i < failing.size(); ++i) {
      long before = NativeHandle.liveCount();
      assertThrows(thrown.get(i), failing.get(i));
      assertEquals(before, NativeHandle.liveCount(), "case " + i);
    }
  }

  // ---------------------------------------------------------------------------
  // Threads.

  private interface StreamFactory {
    InputStream open(byte[] pcm);
  }

  private static byte[] readAll(InputStream in) throws IOException {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    in.transferTo(out);
    return out.toByteArray();
  }

  /** How often each byte value occurs. */
  private static long[] histogram(byte[] bytes, int length) {
    long[] h = new long[256];
    for (int i = 0; i < length; ++i) {
      h[bytes[i] & 0xff]++;
    }
    return h;
  }

  @Test
  void concurrentReadsOfOneStreamHandOutEveryByteOnce() throws Exception {
    byte[] pcm = noise(2 * 48000 * 2, 9);
    List<StreamFactory> factories =
        List.of(
            b -> new DecimatingInputStream(new ByteArrayInputStream(b), 48000, 16000),
            b ->
                new EchoCancellingInputStream(
                    new ByteArrayInputStream(b), new ByteArrayInputStream(noise(b.length, 3)), RATE));
    ExecutorService pool = Executors.newFixedThreadPool(4);
    try {
      for (StreamFactory factory : factories) {
        byte[] expected;
        try (InputStream in = factory.open(pcm)) {
          expected = readAll(in);
        }
        try (InputStream in = factory.open(pcm)) {
          List<Future<ByteArrayOutputStream>> readers = new ArrayList<>();
          for (int t = 0; t < 4; ++t) {
            final Random sizes = new Random(t);
            readers.add(
                pool.submit(
                    () -> {
                      ByteArrayOutputStream got = new ByteArrayOutputStream();
                      byte[] b = new byte[700];
                      int n;
                      while ((n = in.read(b, 0, 1 + sizes.nextInt(b.length))) > 0) {
                        got.write(b, 0, n);
                      }
                      return got;
                    }));
          }
          ByteArrayOutputStream all = new ByteArrayOutputStream();
          for (Future<ByteArrayOutputStream> reader : readers) {
            all.write(reader.get().toByteArray());
          }
          byte[] got = all.toByteArray();
          assertEquals(expected.length, got.length);
          assertArrayEquals(histogram(expected, expected.length), histogram(got, got.length));
        }
      }
    } finally {
      pool.shutdown();
    }
  }

  @Test
  void concurrentProcessCallsOnOneEndpointerTakeAllTheirAudio() throws Exception {
    try (QuorelEndpointerData data = endpointerData();
        QuorelEndpointer endpointer = new QuorelEndpointer(data)) {
      ExecutorService pool = Executors.newFixedThreadPool(4);
      try {
        List<Future<?>> feeders = new ArrayList<>();
        for (int t = 0; t < 4; ++t) {
          final byte[] audio = noise(3 * 331, t);
          feeders.add(
              pool.submit(
                  () -> {
                    for (int i = 0; i < 200; ++i) {
                      endpointer.process(audio, i % 3, 331);
                    }
                  }));
        }
        for (Future<?> feeder : feeders) {
          feeder.get();
        }
      } finally {
        pool.shutdown();
      }
      assertEquals(4 * 200 * 331, endpointer.getBytesConsumed());
    }
  }

  @Test
  void closeFromAnotherThreadEndsTheUseOfAnEndpointer() throws Exception {
    QuorelEndpointerData data = endpointerData();
    QuorelEndpointer endpointer = new QuorelEndpointer(data);
    CountDownLatch running = new CountDownLatch(1);
    ExecutorService pool = Executors.newSingleThreadExecutor();
    try {
      Future<Throwable> user =
          pool.submit(
              () -> {
                byte[] audio = noise(960, 1);
                try {
                  while (true) {
                    endpointer.process(audio);
                    running.countDown();
                  }
                } catch (Throwable t) {
                  return t;
                }
              });
      running.await();
      endpointer.close();
      Throwable ended = user.get();
      assertEquals(IllegalStateException.class, ended.getClass());
      assertEquals("QuorelEndpointer has been closed", ended.getMessage());
    } finally {
      pool.shutdown();
    }
    assertDoesNotThrow(data::close);
  }

  @Test
  void closeFromAnotherThreadEndsAReadWaitingOnTheSource() throws Exception {
    // A source that blocks until it is closed, as a microphone does between buffers.
    final class BlockingSource extends InputStream {
      private final CountDownLatch closed = new CountDownLatch(1);
      final CountDownLatch reading = new CountDownLatch(1);

      @Override
      public int read() throws IOException {
        byte[] one = new byte[1];
        return read(one, 0, 1) < 0 ? -1 : one[0] & 0xff;
      }

      @Override
      public int read(byte[] b, int off, int len) throws IOException {
        reading.countDown();
        try {
          closed.await();
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
        }
        throw new IOException("source closed");
      }

      @Override
      public void close() {
        closed.countDown();
      }
    }
    List<Function<InputStream, InputStream>> factories =
        List.of(
            source -> new DecimatingInputStream(source, 48000, 16000),
            source -> new EchoCancellingInputStream(source, new BlockingSource(), RATE));
    ExecutorService pool = Executors.newSingleThreadExecutor();
    try {
      for (Function<InputStream, InputStream> factory : factories) {
        BlockingSource source = new BlockingSource();
        InputStream stream = factory.apply(source);
        Future<Throwable> reader =
            pool.submit(
                () -> {
                  try {
                    stream.read();
                    return null;
                  } catch (Throwable t) {
                    return t;
                  }
                });
        source.reading.await();
        stream.close();
        Throwable ended = reader.get();
        assertEquals(IOException.class, ended.getClass());
        assertEquals("Stream closed", ended.getMessage());
      }
    } finally {
      pool.shutdown();
    }
  }
}
