package com.quorel.sonmira;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Objects;
import java.util.function.LongConsumer;

/**
 * A speech endpointer over one stream of 16-bit little-endian mono PCM: it finds where speech
 * starts and stops.
 *
 * <p>The endpointer's network scores each window of audio as speech or not, and a state machine
 * turns those decisions into events. The stream starts in non-speech at time 0; an onset
 * changes the event to {@link QuorelEndpointerResult#SPEECH} with the time at which speech began
 * (including a margin before it), an offset changes it back to {@link
 * QuorelEndpointerResult#NON_SPEECH} with the time at which non-speech began. Times are
 * milliseconds of audio since the stream was created or last reset. An event is reported once
 * the state machine is sure of it, some time after the audio it begins in.
 *
 * <pre>{@code
 * try (QuorelEndpointerData data = new QuorelEndpointerData(modelBytes, 16000);
 *     QuorelEndpointer endpointer = new QuorelEndpointer(data)) {
 *   byte[] buffer = new byte[4096];
 *   int n;
 *   while ((n = microphone.read(buffer)) > 0) {
 *     for (QuorelEndpointer.EndpointerEvent e : endpointer.process(buffer, 0, n)) {
 *       System.out.println((e.isSpeech() ? "speech from " : "silence from ")
 *           + e.eventTimestampMs() + " ms");
 *     }
 *   }
 * }
 * }</pre>
 *
 * <p>{@link #process(byte[], int, int)} takes any amount of audio, in pieces of any size, and
 * returns the events that happened in it: the same audio cut into different pieces gives the
 * same events. {@link #processOnce} is the natives' own step, for callers that want the
 * low-level result after every evaluation.
 *
 * <h2>Threads</h2>
 *
 * An endpointer may be used from any thread and handed from one thread to another. Its methods
 * are serialised: a call made while another thread's call runs waits for it to end. {@link
 * #close()} may be called from any thread at any time; it too waits for a call in progress, and
 * every call after it throws {@link IllegalStateException}. Endpointers made from one {@link
 * QuorelEndpointerData} run independently on different threads.
 *
 * <h2>Native memory</h2>
 *
 * The endpointer holds native memory and keeps its {@link QuorelEndpointerData} from being
 * closed until {@link #close()}, the documented way to free it; try-with-resources does that. An
 * endpointer that becomes unreachable without being closed is freed by a safety net at some
 * later garbage collection, which then also lets its data object close.
 */
public final class QuorelEndpointer implements AutoCloseable {
  static {
    NativeLibrary.load();
  }

  /**
   * The natives' report after an evaluation: the current event and the time it began. One object
   * per endpointer is filled by the natives and returned by every {@link #processOnce} call: copy
   * what is needed before the next call, on the thread that makes the calls.
   */
  public static final class QuorelEndpointerResult {
    /** Event value while the stream is in non-speech. */
    public static final int NON_SPEECH = 0;
    /** Event value while the stream is in speech. */
    public static final int SPEECH = 1;

    /**
     * Bytes of audio taken since the endpointer was created or reset, as of the last evaluation
     * (calls without an evaluation leave it as it was, although they take audio). It is a 32-bit
     * count and wraps to negative values after 2^31 - 1 bytes, about 18.6 hours of 16 kHz audio;
     * {@link QuorelEndpointer#getBytesConsumed()} counts in a long.
     */
    public int bytesConsumed;
    /** Time at which the current event began, in milliseconds of audio since the start. */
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

  /**
   * A change of the endpointer's event: speech (an onset) or non-speech (an offset) began at a
   * time.
   *
   * @param endpointerEvent the new event, {@link QuorelEndpointerResult#SPEECH} or {@link
   *     QuorelEndpointerResult#NON_SPEECH}
   * @param eventTimestampMs when it began, in milliseconds of audio since the stream was created
   *     or last reset
   */
  public record EndpointerEvent(int endpointerEvent, long eventTimestampMs) {
    /**
     * Whether this event is an onset.
     *
     * @return true if speech began, false if non-speech began
     */
    public boolean isSpeech() {
      return endpointerEvent == QuorelEndpointerResult.SPEECH;
    }
  }

  /** Written into the result before a native call; the natives write a time only if they evaluate. */
  private static final long NOT_EVALUATED = -1;
  private static final byte[] NO_AUDIO = new byte[0];
  /** Size of the buffer that realigns audio given at odd offsets. */
  private static final int STAGING_BYTES = 4096;

  private final NativeHandle handle;
  /** The natives' result object. Guarded by handle, as is everything below. */
  private final QuorelEndpointerResult result;
  private long bytesConsumed;
  /** A half sample from the end of the last process call, waiting for its second byte. */
  private boolean halfSamplePending;
  private byte halfSample;
  private byte[] staging;

  /**
   * Creates an endpointer stream over a loaded endpointer model.
   *
   * @param endpointerData the model; it stays open at least as long as this endpointer
   * @throws NullPointerException if endpointerData is null
   * @throws IllegalStateException if endpointerData has been closed
   * @throws IllegalArgumentException if the stream cannot be built from the data
   * @throws OutOfMemoryError if there is no native memory for the stream
   */
  public QuorelEndpointer(QuorelEndpointerData endpointerData) {
    Objects.requireNonNull(endpointerData, "endpointerData is null.");
    long address = endpointerData.newEndpointer();
    handle = NativeHandle.adopt(this, address, releaser(endpointerData));
    try {
      synchronized (handle) {
        // An empty call on a new stream evaluates nothing and hands out the result object.
        result = nativeProcess(address, NO_AUDIO, 0, 0);
      }
    } catch (RuntimeException | Error e) {
      handle.close();
      throw e;
    }
  }

  /** Frees an endpointer's instance and releases its data object; refers to no endpointer. */
  private static LongConsumer releaser(QuorelEndpointerData data) {
    return address -> {
      nativeClose(address);
      data.endpointerClosed();
    };
  }

  /**
   * Feeds all of {@code audio} to the endpointer and returns the events that happened in it.
   *
   * @param audio 16-bit little-endian PCM at the data's sample rate
   * @return the events, oldest first (usually none)
   * @throws IllegalStateException if the endpointer has been closed
   * @throws NullPointerException if audio is null
   * @see #process(byte[], int, int)
   */
  public List<EndpointerEvent> process(byte[] audio) {
    Objects.requireNonNull(audio, "audio");
    return process(audio, 0, audio.length);
  }

  /**
   * Feeds {@code length} bytes of audio from {@code audio[offset]} to the endpointer and returns
   * the events that happened in them.
   *
   * <p>All of the audio is taken: it is offered to the natives until they have taken it, and
   * every window it completes is scored. Pieces may have any size and offset, odd ones too: a
   * trailing half sample waits for its second byte from the next call. So the events depend only
   * on the audio, not on how it is cut into calls. An event's time may lie before this piece
   * (speech is confirmed some windows after it began), and is never earlier than an event
   * returned before.
   *
   * @param audio 16-bit little-endian PCM at the data's sample rate
   * @param offset where the audio starts in the array, in bytes
   * @param length bytes of audio
   * @return the events, oldest first (usually none)
   * @throws IllegalStateException if the endpointer has been closed
   * @throws NullPointerException if audio is null
   * @throws IndexOutOfBoundsException if the range is negative or runs past the array
   */
  public List<EndpointerEvent> process(byte[] audio, int offset, int length) {
    Objects.requireNonNull(audio, "audio");
    Objects.checkFromIndexSize(offset, length, audio.length);
    synchronized (handle) {
      long address = openAddress();
      List<EndpointerEvent> events = null;
      int at = offset;
      int end = offset + length;
      boolean offered = false;
      while (at < end) {
        if (!halfSamplePending && (at & 1) == 0) {
          int whole = (end - at) & ~1;
          events = offerAll(address, audio, at, whole, events);
          offered = true;
          at += whole;
          if (at < end) {
            halfSample = audio[at++];
            halfSamplePending = true;
          }
        } else {
          // The audio lies one byte off the sample grid (an odd offset, or a half sample
          // pending): copy it through an even buffer.
          if (staging == null) {
            staging = new byte[STAGING_BYTES];
          }
          int n = 0;
          if (halfSamplePending) {
            staging[n++] = halfSample;
            halfSamplePending = false;
          }
          int take = Math.min(end - at, staging.length - n);
          System.arraycopy(audio, at, staging, n, take);
          at += take;
          n += take;
          if ((n & 1) != 0) {
            halfSample = staging[--n];
            halfSamplePending = true;
          }
          events = offerAll(address, staging, 0, n, events);
          offered = true;
        }
      }
      if (!offered) {
        // Windows a processOnce call left complete are scored all the same.
        events = offerAll(address, NO_AUDIO, 0, 0, events);
      }
      return events == null ? List.of() : Collections.unmodifiableList(events);
    }
  }

  /**
   * The natives' own step: offers {@code lengthBytes} bytes from {@code audioBuffer[startByte]}
   * and runs at most one network evaluation.
   *
   * <p>A call that makes no evaluation takes all of its bytes and leaves the result as it was. A
   * call that evaluates may leave the end of its range untaken; the result's {@link
   * QuorelEndpointerResult#bytesConsumed} then says how far the stream has taken audio in all,
   * and the bytes after that point are to be offered again. Since a call that evaluates may take
   * nothing at all, a change of {@code bytesConsumed} does not tell whether it evaluated; {@link
   * #getBytesConsumed()} does count every byte taken. {@link #process(byte[], int, int)} does all
   * of this for you.
   *
   * @param audioBuffer 16-bit little-endian PCM at the data's sample rate
   * @param startByte where the audio starts in the array; even
   * @param lengthBytes bytes of audio; even
   * @return the endpointer's result object, updated when an evaluation happened
   * @throws IllegalStateException if the endpointer has been closed, or a {@code process} call
   *     left a half sample that this call would skip
   * @throws NullPointerException if audioBuffer is null
   * @throws IllegalArgumentException if startByte or lengthBytes is odd
   * @throws IndexOutOfBoundsException if the range is negative or runs past the array
   */
  public QuorelEndpointerResult processOnce(byte[] audioBuffer, int startByte, int lengthBytes) {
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
    synchronized (handle) {
      long address = openAddress();
      if (halfSamplePending) {
        throw new IllegalStateException(
            "a half sample from process() is pending; complete it with process()");
      }
      offerOnce(address, audioBuffer, startByte, lengthBytes);
      return result;
    }
  }

  /**
   * The natives' result object, as the latest evaluation left it: the current event, the time it
   * began, and the 32-bit count of bytes taken. {@link #processOnce} returns the same object.
   *
   * @return the result object
   * @throws IllegalStateException if the endpointer has been closed
   */
  public QuorelEndpointerResult getResult() {
    synchronized (handle) {
      openAddress();
      return result;
    }
  }

  /**
   * Bytes of audio the endpointer has taken since it was created or reset, in a long that does not
   * wrap (a half sample waiting for its second byte is not counted yet).
   *
   * @return the bytes taken
   * @throws IllegalStateException if the endpointer has been closed
   */
  public long getBytesConsumed() {
    synchronized (handle) {
      openAddress();
      return bytesConsumed;
    }
  }

  /**
   * Starts the stream over: empty frontend, time 0, no labels, no pending half sample. The result
   * object reads 0, 0, non-speech at once.
   *
   * @throws IllegalStateException if the endpointer has been closed
   */
  public void reset() {
    synchronized (handle) {
      nativeReset(openAddress());
      bytesConsumed = 0;
      halfSamplePending = false;
    }
  }

  /**
   * Frees the native stream and releases the data object; later calls do nothing. A call in
   * progress on another thread ends first.
   */
  @Override
  public void close() {
    handle.close();
  }

  /**
   * Offers [start, start + length) to the natives until they have taken all of it and no
   * complete window is left, adding each change of event to {@code events} (made when needed).
   */
  private List<EndpointerEvent> offerAll(
      long address, byte[] audio, int start, int length, List<EndpointerEvent> events) {
    int taken = 0;
    while (true) {
      int event = result.endpointerEvent;
      long time = result.eventTimestampMs;
      int n = offerOnce(address, audio, start + taken, length - taken);
      if (n < 0) {
        // No evaluation: the rest is taken and no window is complete.
        return events;
      }
      taken += n;
      if (result.endpointerEvent != event || result.eventTimestampMs != time) {
        if (events == null) {
          events = new ArrayList<>();
        }
        events.add(new EndpointerEvent(result.endpointerEvent, result.eventTimestampMs));
      }
    }
  }

  /**
   * One native call. The natives write the result only when they evaluate, so a time written
   * into it beforehand tells whether they did. Returns the bytes taken by an evaluation, or -1
   * when there was none (the natives then took all {@code length} bytes, and the result is as it
   * was).
   */
  private int offerOnce(long address, byte[] audio, int start, int length) {
    long time = result.eventTimestampMs;
    result.eventTimestampMs = NOT_EVALUATED;
    try {
      nativeProcess(address, audio, start, length);
    } catch (RuntimeException | Error e) {
      result.eventTimestampMs = time;
      throw e;
    }
    if (result.eventTimestampMs == NOT_EVALUATED) {
      result.eventTimestampMs = time;
      bytesConsumed += length;
      return -1;
    }
    // The natives count every byte taken, as this object does, but in 32 bits: the difference
    // of the low 32 bits is what this call took.
    int taken = result.bytesConsumed - (int) bytesConsumed;
    bytesConsumed += taken;
    return taken;
  }

  private long openAddress() {
    long address = handle.address();
    if (address == 0) {
      throw new IllegalStateException("QuorelEndpointer has been closed");
    }
    return address;
  }

  // Package-private so that the tests can check the natives' own validation.
  static native long nativeNew(QuorelEndpointerData endpointerData);

  static native void nativeClose(long handle);

  static native QuorelEndpointerResult nativeProcess(
      long handle, byte[] audioBuffer, int startByte, int lengthBytes);

  static native void nativeReset(long handle);
}
