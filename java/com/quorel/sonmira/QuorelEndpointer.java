package com.quorel.sonmira;

import java.util.Objects;

/**
 * A speech endpointer over one stream of 16-bit little-endian mono PCM.
 *
 * <p>The endpointer's network scores each stacked window of frontend frames as speech or not,
 * and a state machine turns those decisions into events: the stream starts in non-speech at time
 * 0; an onset changes the event to {@link QuorelEndpointerResult#SPEECH} with the time at which
 * speech began (including a margin before it), an offset changes it back to {@link
 * QuorelEndpointerResult#NON_SPEECH} with the time at which non-speech began. Times are
 * milliseconds of audio since the stream was created or last reset.
 *
 * <p>Each {@link #process} call runs at most one network evaluation. A call that makes no
 * evaluation takes all the bytes it is given and leaves the result unchanged. A call that
 * evaluates may leave the end of its range untaken: the result's {@link
 * QuorelEndpointerResult#bytesConsumed} is then the count of all bytes taken since the start, so
 * the bytes after that count are to be offered again. Buffers of {@link
 * QuorelEndpointerData#getIdealBufferBytes()} bytes give one evaluation per call.
 *
 * <p>The endpointer holds native memory and keeps its {@link QuorelEndpointerData} from being
 * closed until it is closed itself. Calls are serialised; one endpointer serves one stream.
 */
public final class QuorelEndpointer implements AutoCloseable {
  static {
    NativeLibrary.load();
  }

  /**
   * The endpointer's report after an evaluation. One object per endpointer is filled by every
   * call and returned again: copy what is needed before the next call.
   */
  public static final class QuorelEndpointerResult {
    /** Event value while the stream is in non-speech. */
    public static final int NON_SPEECH = 0;
    /** Event value while the stream is in speech. */
    public static final int SPEECH = 1;

    /** Bytes of audio taken since the endpointer was created or reset, as of the last evaluation. */
    public int bytesConsumed;
    /** Time at which the current event began, in ms since the start of the stream. */
    public long eventTimestampMs;
    /** The current event: {@link #SPEECH} or {@link #NON_SPEECH}. */
    public int endpointerEvent;

    QuorelEndpointerResult() {}

    @Override
    public String toString() {
      return "QuorelEndpointerResult{bytesConsumed="
          + bytesConsumed
          + ", eventTimestampMs="
          + eventTimestampMs
          + ", endpointerEvent="
          + (endpointerEvent == SPEECH ? "SPEECH" : "NON_SPEECH")
          + "}";
    }
  }

  private final QuorelEndpointerData data;
  /** Address of the native instance; 0 once closed. Guarded by this. */
  private long nativeHandle;

  /**
   * Creates an endpointer stream over a loaded endpointer model.
   *
   * @throws NullPointerException if endpointerData is null, or has been closed ("Provided
   *     endpointerData appears to have been deleted")
   * @throws IllegalArgumentException if the stream cannot be built from the data
   */
  public QuorelEndpointer(QuorelEndpointerData endpointerData) {
    this.data = Objects.requireNonNull(endpointerData, "endpointerData is null.");
    synchronized (endpointerData.lock) {
      nativeHandle = nativeNew(endpointerData);
      endpointerData.endpointerOpened();
    }
  }

  /**
   * Feeds {@code lengthBytes} bytes of PCM from {@code audioBuffer[startByte]} and runs at most
   * one network evaluation (see the class comment for how much is taken).
   *
   * @return the endpointer's result object, updated when an evaluation happened
   * @throws IllegalStateException if the endpointer has been closed
   * @throws NullPointerException if audioBuffer is null
   * @throws IllegalArgumentException if startByte or lengthBytes is odd
   * @throws IndexOutOfBoundsException if the range is negative or runs past the array
   */
  public synchronized QuorelEndpointerResult process(
      byte[] audioBuffer, int startByte, int lengthBytes) {
    ensureOpen();
    Objects.requireNonNull(audioBuffer, "audio buffer must not be null");
    if (startByte < 0 || lengthBytes < 0) {
      Objects.checkFromIndexSize(startByte, lengthBytes, audioBuffer.length);
    }
    if ((startByte & 1) != 0) {
      throw new IllegalArgumentException("startByte is not 2 byte aligned to sample size");
    }
    if ((lengthBytes & 1) != 0) {
      throw new IllegalArgumentException("lengthBytes is not a multiple of 2");
    }
    Objects.checkFromIndexSize(startByte, lengthBytes, audioBuffer.length);
    return nativeProcess(nativeHandle, audioBuffer, startByte, lengthBytes);
  }

  /**
   * Starts the stream over: empty frontend, time 0, no labels. The result object reads 0, 0,
   * non-speech at once.
   *
   * @throws IllegalStateException if the endpointer has been closed
   */
  public synchronized void reset() {
    ensureOpen();
    nativeReset(nativeHandle);
  }

  /** Frees the native stream and releases the data object; later calls do nothing. */
  @Override
  public synchronized void close() {
    if (nativeHandle == 0) {
      return;
    }
    nativeClose(nativeHandle);
    nativeHandle = 0;
    data.endpointerClosed();
  }

  private void ensureOpen() {
    if (nativeHandle == 0) {
      throw new IllegalStateException("QuorelEndpointer has been closed");
    }
  }

  // Package-private so that the tests can check the natives' own validation.
  static native long nativeNew(QuorelEndpointerData endpointerData);

  static native void nativeClose(long handle);

  static native QuorelEndpointerResult nativeProcess(
      long handle, byte[] audioBuffer, int startByte, int lengthBytes);

  static native void nativeReset(long handle);
}
