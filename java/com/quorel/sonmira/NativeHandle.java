package com.quorel.sonmira;

import java.lang.ref.Cleaner;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.LongConsumer;

/**
 * The address of one native instance, owned by one Java object, with a {@link Cleaner} safety
 * net: if the owner becomes unreachable without being closed, the instance is freed on the
 * library's cleaner thread.
 *
 * <p>This object is also the lock of the native instance. An owner calls a native only while it
 * holds the lock and has found {@link #address()} nonzero:
 *
 * <pre>{@code
 * synchronized (handle) {
 *   long address = handle.address();
 *   if (address == 0) {
 *     throw new IllegalStateException("Thing has been closed");
 *   }
 *   return nativeProcess(address, ...);
 * }
 * }</pre>
 *
 * <p>Freeing takes the same lock, whether {@link #close()} or the cleaner does it, so the
 * instance is never freed while a native runs on it, even when the JIT has found the owner
 * unreachable in the middle of that call. A method of the owner that makes several native calls
 * holds the lock throughout, or passes the owner to each of them (instance natives), or ends with
 * {@code Reference.reachabilityFence(this)} in a {@code finally}: otherwise the cleaner could free
 * the instance between two of them.
 *
 * <p>The release function must not refer to the owner (the owner would then never become
 * unreachable); a static method reference such as {@code Thing::nativeClose}, or a lambda over
 * values other than the owner, is the usual form.
 */
final class NativeHandle {
  private static final Cleaner CLEANER =
      Cleaner.create(
          runnable -> {
            Thread thread = new Thread(runnable, "Sonmira cleaner");
            thread.setDaemon(true);
            return thread;
          });

  /** Native instances made and not yet freed, for the tests of the safety net. */
  private static final AtomicLong live = new AtomicLong();

  private final LongConsumer release;
  private final Cleaner.Cleanable cleanable;
  /** The instance's address; 0 once freed. Guarded by this. */
  private long address;

  private NativeHandle(Object owner, long address, LongConsumer release) {
    this.release = release;
    this.address = address;
    this.cleanable = CLEANER.register(owner, this::free);
    live.incrementAndGet();
  }

  /**
   * Takes ownership of the native instance at {@code address}, just returned by a native
   * constructor, for {@code owner} (which may still be under construction). If the handle
   * cannot be made, the instance is released at once and the failure rethrown, so that nothing
   * leaks; an owner whose later construction steps fail closes the handle itself.
   *
   * @param release frees the instance, given its address; called once, under this lock
   */
  static NativeHandle adopt(Object owner, long address, LongConsumer release) {
    if (address == 0) {
      // A native constructor returns 0 only with an exception pending, which Java has thrown.
      throw new IllegalStateException("no native instance to adopt");
    }
    try {
      return new NativeHandle(owner, address, release);
    } catch (RuntimeException | Error e) {
      release.accept(address);
      throw e;
    }
  }

  /** The instance's address, 0 once freed. Read it and use it while holding this lock. */
  long address() {
    return address;
  }

  /** True until the instance is freed. */
  synchronized boolean isOpen() {
    return address != 0;
  }

  /**
   * Frees the instance now, after a native call in progress on another thread has returned; later
   * calls do nothing.
   */
  void close() {
    cleanable.clean();
  }

  /** Native instances made through a handle and not yet freed. */
  static long liveCount() {
    return live.get();
  }

  /** The cleaning action: runs at most once, from close() or from the cleaner thread. */
  private synchronized void free() {
    if (address == 0) {
      return;
    }
    long freed = address;
    address = 0;
    live.decrementAndGet();
    release.accept(freed);
  }
}
