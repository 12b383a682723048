package com.quorel.sonmira;

import java.io.IOException;
import java.io.InputStream;
import java.util.Arrays;
import java.util.Objects;
import java.util.concurrent.atomic.AtomicBoolean;

/**
 * The microphone signal with the loudspeaker echo removed.
 *
 * <p>Both sources carry 16-bit little-endian mono PCM at one sample rate: the microphone
 * (the mixed signal: near-end speech plus the echo) and the reference (what the device plays).
 * The stream first finds the delay of the echo against the reference, passing the microphone
 * signal through unchanged (delayed) meanwhile; once the delay is latched it erases the echo
 * frame by frame. Every microphone sample is returned exactly once and in order. When the
 * microphone stream ends, the stream returns what it still holds and then reports the end; a
 * reference stream that ends earlier is continued with silence.
 *
 * <pre>{@code
 * try (EchoCancellingInputStream clean =
 *     new EchoCancellingInputStream(microphone, loudspeaker, 16000)) {
 *   byte[] buffer = new byte[4096];
 *   int n;
 *   while ((n = clean.read(buffer)) > 0) {
 *     ... // n bytes of the microphone signal, echo removed once clean.isLatched()
 *   }
 * }
 * }</pre>
 *
 * <p>Both sources are read from the thread that reads this stream, only as far as the echo
 * canceller can take their data; a live reference source should therefore buffer what it
 * produces while the delay is being searched.
 *
 * <h2>Threads</h2>
 *
 * A stream may be read from any thread and handed from one thread to another. Reads are
 * serialised: a read made while another thread's read runs waits for it to end (which bytes each
 * gets then depends on which runs first). {@link #close()} may be called from any thread at any
 * time, also during a read: it closes both sources, which ends a read waiting on them, and frees
 * the native memory once a native step in progress has returned; that read and every later call
 * throw {@code IOException("Stream closed")}. {@link #isLatched()} and {@link
 * #getAlignmentIndex()} may be called at any time.
 *
 * <h2>Native memory</h2>
 *
 * The stream holds native memory (the aligner and the eraser) until {@link #close()}, the
 * documented way to free it; closing also closes both sources, and try-with-resources does both.
 * A stream that becomes unreachable without being closed has its native memory freed by a safety
 * net at some later garbage collection (its sources are then left open).
 */
public final class EchoCancellingInputStream extends InputStream {
  static {
    NativeLibrary.load();
  }

  /** Bytes read from each source at a time. */
  private static final int INPUT_BUFFER_BYTES = 16384;
  /** Least output bytes produced per native call. */
  private static final int MIN_OUTPUT_BUFFER_BYTES = 8192;
  /** The serialized empty configuration: every field takes its default. */
  private static final byte[] DEFAULT_CONFIG = {0};

  private enum Phase {
    STREAMING,
    FLUSHING,
    TAIL,
    DONE
  }

  // Written by nativeProcess (package-private for the tests of the natives).
  volatile int referenceInputBufferWritePos;
  volatile int mixedInputBufferWritePos;
  volatile boolean latched;
  volatile int alignmentIndex;

  /** The native echo canceller; also the lock of every native call. */
  private final NativeHandle handle;
  /** Its address, 0 once closed, for the tests of the natives. Guarded by handle. */
  long nativeHandle;

  private final InputStream microphone;
  private final InputStream reference;
  private final byte[] mixedBuffer = new byte[INPUT_BUFFER_BYTES];
  private final byte[] referenceBuffer = new byte[INPUT_BUFFER_BYTES];
  private final byte[] outputBuffer;
  private final byte[] single = new byte[1];
  private int mixedFill;
  private int referenceFill;
  private int outputPos;
  private int outputLimit;
  private long microphoneBytes;
  private long referenceBytes;
  private boolean microphoneEnded;
  private boolean referenceEnded;
  private boolean needInput = true;
  private boolean forceReference;
  private int forcedReadsWithoutProgress;
  private Phase phase = Phase.STREAMING;
  private final AtomicBoolean closed = new AtomicBoolean();

  /**
   * An echo-cancelling stream with the default configuration.
   *
   * @param microphone the mixed signal, 16-bit little-endian PCM
   * @param reference the loudspeaker signal, 16-bit little-endian PCM at the same rate
   * @param sampleRate the sample rate of both, in Hz
   * @throws NullPointerException if a source is null
   * @throws IllegalArgumentException if {@code sampleRate} is not positive or the default
   *     configuration does not suit it
   */
  public EchoCancellingInputStream(InputStream microphone, InputStream reference, int sampleRate) {
    this(microphone, reference, sampleRate, DEFAULT_CONFIG);
  }

  /**
   * An echo-cancelling stream with a serialized {@code EchoCancellerConfig}.
   *
   * @param microphone the mixed signal, 16-bit little-endian PCM
   * @param reference the loudspeaker signal, 16-bit little-endian PCM at the same rate
   * @param sampleRate the sample rate of both, in Hz
   * @param echoCancellerConfig the serialized configuration (copied)
   * @throws NullPointerException if a source or the configuration is null
   * @throws IllegalArgumentException if {@code sampleRate} is not positive or the configuration
   *     cannot be read
   * @throws OutOfMemoryError if the configuration's values cannot be built (they are refused
   *     with a message on the log) or memory runs out
   */
  public EchoCancellingInputStream(
      InputStream microphone, InputStream reference, int sampleRate, byte[] echoCancellerConfig) {
    this(microphone, reference, sampleRate, echoCancellerConfig, MIN_OUTPUT_BUFFER_BYTES);
  }

  /** The public constructor, with the least output buffer as a parameter for the tests. */
  EchoCancellingInputStream(
      InputStream microphone,
      InputStream reference,
      int sampleRate,
      byte[] echoCancellerConfig,
      int minOutputBufferBytes) {
    this.microphone = Objects.requireNonNull(microphone, "microphone");
    this.reference = Objects.requireNonNull(reference, "reference");
    Objects.requireNonNull(echoCancellerConfig, "echoCancellerConfig");
    if (sampleRate <= 0) {
      throw new IllegalArgumentException("sampleRate must be positive");
    }
    long address = nativeNew(echoCancellerConfig.clone(), sampleRate);
    handle = NativeHandle.adopt(this, address, EchoCancellingInputStream::nativeClose);
    try {
      int ideal = nativeGetIdealOutputSize(address);
      outputBuffer = new byte[Math.max(ideal, minOutputBufferBytes)];
    } catch (RuntimeException | Error e) {
      handle.close();
      throw e;
    }
    synchronized (handle) {
      nativeHandle = address;
    }
  }

  /**
   * Whether the delay between the two signals is known (latched): from then on the echo is
   * erased.
   *
   * @return true once the delay is latched
   */
  public boolean isLatched() {
    return latched;
  }

  /**
   * The index difference, reference minus microphone, between the samples the alignment pairs:
   * an echo delayed by d samples gives -d. Meaningful once {@link #isLatched()} is true.
   *
   * @return the alignment index, in samples
   */
  public int getAlignmentIndex() {
    return alignmentIndex;
  }

  /**
   * Reads one byte of the echo-cancelled microphone signal, reading the sources as needed.
   *
   * @return the byte, or -1 at the end of the stream
   * @throws IOException if a source fails, or the stream has been closed ("Stream closed")
   */
  @Override
  public synchronized int read() throws IOException {
    int n = read(single, 0, 1);
    return n == 1 ? single[0] & 0xff : -1;
  }

  /**
   * Reads up to {@code len} bytes of the echo-cancelled microphone signal, reading the sources
   * until at least one is there.
   *
   * @return the bytes read, 0 if {@code len} is 0, or -1 at the end of the stream
   * @throws IOException if a source fails, or the stream has been closed ("Stream closed")
   * @throws NullPointerException if b is null
   * @throws IndexOutOfBoundsException if the range is negative or runs past b
   */
  @Override
  public synchronized int read(byte[] b, int off, int len) throws IOException {
    ensureOpen();
    Objects.checkFromIndexSize(off, len, b.length);
    if (len == 0) {
      return 0;
    }
    while (outputPos == outputLimit) {
      if (!produce()) {
        return -1;
      }
    }
    int n = Math.min(len, outputLimit - outputPos);
    System.arraycopy(outputBuffer, outputPos, b, off, n);
    outputPos += n;
    return n;
  }

  /**
   * Bytes of output that can be read without touching the sources.
   *
   * @return the bytes ready
   * @throws IOException if the stream has been closed ("Stream closed")
   */
  @Override
  public synchronized int available() throws IOException {
    ensureOpen();
    return outputLimit - outputPos;
  }

  /**
   * Closes both sources and frees the native state; later calls do nothing.
   *
   * @throws IOException if closing a source fails (both are closed all the same)
   */
  @Override
  public void close() throws IOException {
    if (!closed.compareAndSet(false, true)) {
      return;
    }
    IOException failure = null;
    try {
      microphone.close();
    } catch (IOException e) {
      failure = e;
    }
    try {
      reference.close();
    } catch (IOException e) {
      if (failure == null) {
        failure = e;
      } else {
        failure.addSuppressed(e);
      }
    }
    synchronized (handle) {
      nativeHandle = 0;
      handle.close();
    }
    if (failure != null) {
      throw failure;
    }
  }

  private void ensureOpen() throws IOException {
    if (closed.get()) {
      throw new IOException("Stream closed");
    }
  }

  /** The native address; the caller holds the handle's lock. */
  private long openAddress() throws IOException {
    long address = handle.address();
    if (address == 0) {
      throw new IOException("Stream closed");
    }
    return address;
  }

  /** Fills the output buffer; false at the end of the stream. */
  private boolean produce() throws IOException {
    outputPos = 0;
    outputLimit = 0;
    while (true) {
      ensureOpen();
      switch (phase) {
        case STREAMING:
          if (stream()) {
            return true;
          }
          break;
        case FLUSHING:
          {
            int n;
            synchronized (handle) {
              n = nativeFlush(openAddress(), outputBuffer, 0, outputBuffer.length);
            }
            if (n > 0) {
              outputLimit = n;
              return true;
            }
            phase = Phase.TAIL;
            break;
          }
        case TAIL:
          {
            // Microphone samples the echo canceller never took leave unchanged; a trailing
            // half sample is dropped.
            int n = Math.min(mixedFill & ~1, outputBuffer.length);
            if (n > 0) {
              System.arraycopy(mixedBuffer, 0, outputBuffer, 0, n);
              System.arraycopy(mixedBuffer, n, mixedBuffer, 0, mixedFill - n);
              mixedFill -= n;
              outputLimit = n;
              return true;
            }
            phase = Phase.DONE;
            break;
          }
        case DONE:
          return false;
      }
    }
  }

  /** One native call, reading input first when the last call made no progress. */
  private boolean stream() throws IOException {
    if (needInput) {
      readMicrophone();
      readReference(forceReference);
      needInput = false;
      forceReference = false;
    }
    int mixedEven = mixedFill & ~1;
    int referenceEven = referenceFill & ~1;
    // A trailing half sample waits in the buffer for its second byte.
    byte mixedOdd = (mixedFill & 1) != 0 ? mixedBuffer[mixedEven] : 0;
    byte referenceOdd = (referenceFill & 1) != 0 ? referenceBuffer[referenceEven] : 0;
    int n;
    synchronized (handle) {
      n =
          nativeProcess(
              openAddress(),
              mixedBuffer,
              mixedEven,
              referenceBuffer,
              referenceEven,
              outputBuffer,
              0,
              outputBuffer.length);
    }
    mixedFill = restoreOdd(mixedBuffer, mixedInputBufferWritePos, mixedFill, mixedOdd);
    referenceFill =
        restoreOdd(referenceBuffer, referenceInputBufferWritePos, referenceFill, referenceOdd);
    if (n > 0) {
      forcedReadsWithoutProgress = 0;
      outputLimit = n;
      return true;
    }
    if (n == 0) {
      forcedReadsWithoutProgress = 0;
      return false;
    }
    // No progress: the echo canceller needs more input.
    needInput = true;
    boolean microphoneStuck = microphoneEnded || mixedFill == mixedBuffer.length;
    if (microphoneStuck) {
      if (microphoneEnded && ((mixedFill & ~1) == 0 || forcedReadsWithoutProgress >= 2)) {
        phase = Phase.FLUSHING;
        return false;
      }
      if (forcedReadsWithoutProgress >= 2) {
        throw new IOException("Echo canceller cannot take more input");
      }
      forceReference = true;
      forcedReadsWithoutProgress++;
    }
    return false;
  }

  /** A read of a source; one that close() ended by closing the source says "Stream closed". */
  private int readSource(InputStream source, byte[] b, int off, int len) throws IOException {
    try {
      return source.read(b, off, len);
    } catch (IOException e) {
      ensureOpen();
      throw e;
    }
  }

  /** The fill after a native call: the kept bytes, plus a trailing half sample. */
  private static int restoreOdd(byte[] buffer, int keptBytes, int fill, byte odd) {
    if ((fill & 1) == 0) {
      return keptBytes;
    }
    buffer[keptBytes] = odd;
    return keptBytes + 1;
  }

  private void readMicrophone() throws IOException {
    if (microphoneEnded || mixedFill == mixedBuffer.length) {
      return;
    }
    int n = readSource(microphone, mixedBuffer, mixedFill, mixedBuffer.length - mixedFill);
    if (n < 0) {
      microphoneEnded = true;
    } else {
      mixedFill += n;
      microphoneBytes += n;
    }
  }

  /**
   * Keeps the reference at least as far as the microphone, as room allows; with {@code force}
   * also reads once more. After the reference ends, silence stands in for it.
   */
  private void readReference(boolean force) throws IOException {
    boolean readOnce = false;
    while (referenceFill < referenceBuffer.length
        && (referenceBytes < microphoneBytes || (force && !readOnce))) {
      int room = referenceBuffer.length - referenceFill;
      if (referenceEnded) {
        long behind = microphoneBytes - referenceBytes;
        int n = (int) Math.min(room, behind > 0 && !force ? behind : room);
        Arrays.fill(referenceBuffer, referenceFill, referenceFill + n, (byte) 0);
        referenceFill += n;
        referenceBytes += n;
        readOnce = true;
        continue;
      }
      int n = readSource(reference, referenceBuffer, referenceFill, room);
      readOnce = true;
      if (n < 0) {
        referenceEnded = true;
        readOnce = false;
        continue;
      }
      referenceFill += n;
      referenceBytes += n;
    }
  }

  static native long nativeNew(byte[] echoCancellerConfig, int sampleRate);

  native int nativeProcess(
      long handle,
      byte[] mixedInput,
      int mixedBytesRead,
      byte[] referenceInput,
      int referenceBytesRead,
      byte[] output,
      int outputByteOffset,
      int outputSizeBytes);

  native int nativeFlush(long handle, byte[] output, int outputByteOffset, int outputSizeBytes);

  native int nativeGetIdealOutputSize(long handle);

  // Static, unlike the other handle natives, so that the safety net can free an instance
  // without its stream.
  static native void nativeClose(long handle);
}
