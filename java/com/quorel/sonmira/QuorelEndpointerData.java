package com.quorel.sonmira;

import java.util.Objects;

/**
 * A loaded endpointer model: the data file of a speech endpointer (network, frontend settings,
 * decision threshold and state machine settings), parsed and checked once for one sample rate.
 *
 * <p>Make one data object per model file and sample rate, then any number of {@link
 * QuorelEndpointer} streams from it. The streams share its read-only native data without copying
 * it, so the data object stays open while they are: {@link #close()} refuses with {@link
 * IllegalStateException} while an endpointer made from it is open.
 *
 * <pre>{@code
 * try (QuorelEndpointerData data = new QuorelEndpointerData(modelBytes, 16000);
 *     QuorelEndpointer endpointer = new QuorelEndpointer(data)) {
 *   ...
 * }
 * }</pre>
 *
 * <h2>Threads</h2>
 *
 * The data is read-only once loaded: endpointers on different threads may use it at the same
 * time. Every method may be called from any thread.
 *
 * <h2>Native memory</h2>
 *
 * The object holds native memory (the model) until {@link #close()}, the documented way to free
 * it; try-with-resources does that. A data object that becomes unreachable without being closed
 * is freed by a safety net at some later garbage collection, after every endpointer made from it.
 */
public final class QuorelEndpointerData implements AutoCloseable {
  static {
    NativeLibrary.load();
  }

  /**
   * Address of the native instance, read by {@code QuorelEndpointer.nativeNew}; 0 once closed.
   * Guarded by handle.
   */
  long nativeEndpointerData;

  private final NativeHandle handle;

  /** Endpointers made from this object and not freed yet. Guarded by handle. */
  private int openEndpointers;

  /**
   * Loads an endpointer data file for audio at {@code sampleRate}.
   *
   * @param endpointerDataBytes the data file; copied, so the array may be reused afterwards
   * @param sampleRate sample rate of the audio the endpointers will receive, in Hz
   * @throws NullPointerException if endpointerDataBytes is null
   * @throws IllegalArgumentException if sampleRate is not positive, or the data does not parse,
   *     fails its checksum or describes an endpointer that cannot be built at this rate
   *     ("Error parsing endpointer data buffer"; the cause is in the log)
   * @throws OutOfMemoryError if there is no native memory for the model
   */
  public QuorelEndpointerData(byte[] endpointerDataBytes, int sampleRate) {
    Objects.requireNonNull(endpointerDataBytes, "endpointerDataBytes must not be null");
    if (sampleRate <= 0) {
      throw new IllegalArgumentException("sampleRate must be positive");
    }
    long address = nativeNew(endpointerDataBytes, sampleRate);
    handle = NativeHandle.adopt(this, address, QuorelEndpointerData::nativeClose);
    synchronized (handle) {
      nativeEndpointerData = address;
    }
  }

  /**
   * The model id of the data file: its name followed by the 22 characters of its checksum, or
   * null when the file has none. Bytes of the name that are not UTF-8 read as '?'.
   *
   * @return the model id, or null
   * @throws IllegalStateException if this object has been closed
   */
  public String getModelId() {
    synchronized (handle) {
      return nativeGetEndpointerModelId(openAddress());
    }
  }

  /**
   * Bytes of 16-bit PCM that one network evaluation consumes: two bytes per sample of one
   * frontend hop, times the frontend's stacker step. {@link QuorelEndpointer#process} takes any
   * amount of audio; buffers of this size give at most one evaluation each.
   *
   * @return the bytes of one evaluation
   * @throws IllegalStateException if this object has been closed
   */
  public int getIdealBufferBytes() {
    synchronized (handle) {
      return nativeIdealBufferBytes(openAddress());
    }
  }

  /**
   * Whether the model is loaded.
   *
   * @return true until {@link #close()} has freed the native data
   */
  public boolean isOpen() {
    return handle.isOpen();
  }

  /**
   * Frees the native data; later calls do nothing.
   *
   * @throws IllegalStateException if endpointers made from this object are still open
   */
  @Override
  public void close() {
    synchronized (handle) {
      if (handle.address() == 0) {
        return;
      }
      if (openEndpointers > 0) {
        throw new IllegalStateException(
            "QuorelEndpointerData cannot be closed while "
                + openEndpointers
                + " QuorelEndpointer(s) made from it are open");
      }
      nativeEndpointerData = 0;
      handle.close();
    }
  }

  /**
   * Makes the native instance of a new endpointer over this data and counts it as open.
   *
   * @throws IllegalStateException if this object has been closed
   */
  long newEndpointer() {
    synchronized (handle) {
      openAddress();
      long address = QuorelEndpointer.nativeNew(this);
      openEndpointers++;
      return address;
    }
  }

  /** Called once by each endpointer made from this object when its native instance is freed. */
  void endpointerClosed() {
    synchronized (handle) {
      openEndpointers--;
    }
  }

  /** The native address; the caller holds the handle's lock. */
  private long openAddress() {
    long address = handle.address();
    if (address == 0) {
      throw new IllegalStateException("QuorelEndpointerData has been closed");
    }
    return address;
  }

  // Package-private so that the tests can check the natives' own validation.
  static native long nativeNew(byte[] endpointerDataBytes, int sampleRate);

  static native void nativeClose(long handle);

  static native int nativeIdealBufferBytes(long handle);

  static native String nativeGetEndpointerModelId(long handle);
}
