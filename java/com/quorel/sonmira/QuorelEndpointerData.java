package com.quorel.sonmira;

import java.util.Objects;

/**
 * A loaded endpointer model: the data file of a speech endpointer (network, frontend settings,
 * thresholds and state machine settings), parsed and checked once for one sample rate.
 *
 * <p>Any number of {@link QuorelEndpointer} streams, on any threads, can be made from one data
 * object; they share its read-only native data without copying it. The data object therefore
 * stays open while they are: {@link #close()} refuses with {@link IllegalStateException} while
 * an endpointer made from it is still open, so no endpointer can reach freed data.
 *
 * <p>The object holds native memory; close it when every endpointer made from it is closed.
 */
public final class QuorelEndpointerData implements AutoCloseable {
  static {
    NativeLibrary.load();
  }

  /** Guards the handle and the count of open endpointers. */
  final Object lock = new Object();

  /**
   * Address of the native instance; 0 once closed. Read by {@code QuorelEndpointer.nativeNew}
   * under {@link #lock}.
   */
  long nativeEndpointerData;

  /** Endpointers made from this object and not closed yet. Guarded by lock. */
  private int openEndpointers;

  /**
   * Loads an endpointer data file for audio at {@code sampleRate}.
   *
   * @param endpointerDataBytes the data file; copied, the array may be reused afterwards
   * @param sampleRate sample rate of the audio the endpointers will receive, in Hz
   * @throws NullPointerException if endpointerDataBytes is null
   * @throws IllegalArgumentException if sampleRate is not positive, or the data does not parse,
   *     fails its checksum or describes an endpointer that cannot be built at this rate
   *     ("Error parsing endpointer data buffer"; the cause is in the log)
   */
  public QuorelEndpointerData(byte[] endpointerDataBytes, int sampleRate) {
    Objects.requireNonNull(endpointerDataBytes, "endpointerDataBytes must not be null");
    if (sampleRate <= 0) {
      throw new IllegalArgumentException("sampleRate must be positive");
    }
    nativeEndpointerData = nativeNew(endpointerDataBytes, sampleRate);
  }

  /**
   * The model id of the data file: its name followed by the 22 characters of its checksum, or
   * null when the file has none.
   *
   * @throws IllegalStateException if this object has been closed
   */
  public String getModelId() {
    synchronized (lock) {
      return nativeGetEndpointerModelId(openHandle());
    }
  }

  /**
   * Bytes of 16-bit PCM that one network evaluation consumes: two bytes per sample of one
   * frontend hop times the frontend's stacker step. Passing audio in buffers of this size to
   * {@link QuorelEndpointer#process} gives one evaluation per call once the stream has started.
   *
   * @throws IllegalStateException if this object has been closed
   */
  public int getIdealBufferBytes() {
    synchronized (lock) {
      return nativeIdealBufferBytes(openHandle());
    }
  }

  /** True until {@link #close()} has freed the native data. */
  public boolean isOpen() {
    synchronized (lock) {
      return nativeEndpointerData != 0;
    }
  }

  /**
   * Frees the native data; later calls do nothing.
   *
   * @throws IllegalStateException if endpointers made from this object are still open
   */
  @Override
  public void close() {
    synchronized (lock) {
      if (nativeEndpointerData == 0) {
        return;
      }
      if (openEndpointers > 0) {
        throw new IllegalStateException(
            "QuorelEndpointerData cannot be closed while "
                + openEndpointers
                + " QuorelEndpointer(s) made from it are open");
      }
      nativeClose(nativeEndpointerData);
      nativeEndpointerData = 0;
    }
  }

  /** Called under lock by an endpointer that has just been created from this object. */
  void endpointerOpened() {
    openEndpointers++;
  }

  /** Called by an endpointer made from this object when it closes. */
  void endpointerClosed() {
    synchronized (lock) {
      openEndpointers--;
    }
  }

  private long openHandle() {
    if (nativeEndpointerData == 0) {
      throw new IllegalStateException("QuorelEndpointerData has been closed");
    }
    return nativeEndpointerData;
  }

  // Package-private so that the tests can check the natives' own validation.
  static native long nativeNew(byte[] endpointerDataBytes, int sampleRate);

  static native void nativeClose(long handle);

  static native int nativeIdealBufferBytes(long handle);

  static native String nativeGetEndpointerModelId(long handle);
}
