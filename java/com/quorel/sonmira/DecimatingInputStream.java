package com.quorel.sonmira;

import java.io.IOException;
import java.io.InputStream;
import java.util.Objects;
import java.util.concurrent.atomic.AtomicBoolean;

/**
 * Lowers the sample rate of a stream of mono 16-bit little-endian PCM.
 *
 * <p>The stream reads PCM at {@code inputSampleRate} from its source and yields the same audio
 * at {@code outputSampleRate}, also as 16-bit little-endian PCM. The conversions 16000 to 8000,
 * 32000 to 16000, 24000 to 16000, 44100 to 16000 and 48000 to 16000 use dedicated fixed-point
 * filters; every other pair with a lower output rate uses a generic cascade of 2:1 half-band
 * stages and one rational step.
 *
 * <pre>{@code
 * try (InputStream in16k = new DecimatingInputStream(microphone48k, 48000, 16000)) {
 *   byte[] buffer = new byte[4096];
 *   int n;
 *   while ((n = in16k.read(buffer)) > 0) {
 *     ... // n bytes of 16 kHz PCM
 *   }
 * }
 * }</pre>
 *
 * <p>The decimator keeps filter history, so the output starts with the filters' short transient
 * and the last few input samples, which only fill that history, produce no output. A source that
 * ends in the middle of a sample (an odd number of bytes in total) has its last byte dropped.
 * Reads return any number of bytes, odd ones too, like those of any {@code InputStream}.
 *
 * <h2>Threads</h2>
 *
 * A stream may be read from any thread and handed from one thread to another. Reads are
 * serialised: a read made while another thread's read runs waits for it to end (which bytes each
 * gets then depends on which runs first). {@link #close()} may be called from any thread at any
 * time, also during a read: it frees the native memory once a native step in progress has
 * returned and closes the source, which ends a read waiting on it; that read and every later
 * call throw {@code IOException("Stream closed")}.
 *
 * <h2>Native memory</h2>
 *
 * The stream holds native memory (the filters) until {@link #close()}, the documented way to free
 * it; closing also closes the source, and try-with-resources does both. A stream that becomes
 * unreachable without being closed has its native memory freed by a safety net at some later
 * garbage collection (its source is then left open).
 */
public final class DecimatingInputStream extends InputStream {
  static {
    NativeLibrary.load();
  }

  /** Largest ideal buffer size the default picks (and the largest mode 44.1k to 16k takes). */
  private static final int MAX_DEFAULT_BUFFER_SIZE = 65535;
  /** Smallest ideal buffer size the default picks. */
  private static final int MIN_DEFAULT_BUFFER_SIZE = 64;

  private final InputStream source;
  /** The native decimator; also the lock of every native call. */
  private final NativeHandle handle;
  /** Pending input: the ideal buffer plus the extra samples the method may keep. */
  private final byte[] inputBuffer;
  private final byte[] outputBuffer;
  private final AtomicBoolean closed = new AtomicBoolean();

  // Guarded by this (reads are serialised).
  /** Bytes at the front of inputBuffer the decimator still needs; set by nativeProcess. */
  private int inputBufferWritePos;
  /** Bytes held in inputBuffer, including an odd trailing byte of a half-read sample. */
  private int inputFill;
  private int outputPos;
  private int outputLimit;
  private boolean sourceEnded;

  /**
   * Creates a stream with an ideal buffer of 20 ms of input (at least 64 and at most 65535
   * samples).
   *
   * @param source PCM at {@code inputSampleRate}; closed with this stream
   * @param inputSampleRate the source's sample rate, in Hz
   * @param outputSampleRate the sample rate of what this stream yields, in Hz; below the input's
   * @throws NullPointerException if source is null
   * @throws IllegalArgumentException if a rate is not positive or the output rate is not below
   *     the input rate
   * @throws OutOfMemoryError if there is no native memory for the filters
   */
  public DecimatingInputStream(InputStream source, int inputSampleRate, int outputSampleRate) {
    this(source, inputSampleRate, outputSampleRate, defaultIdealBufferSize(inputSampleRate));
  }

  /**
   * Creates a stream that reads up to {@code idealBufferSize} new input samples from the source
   * at a time.
   *
   * @param source PCM at {@code inputSampleRate}; closed with this stream
   * @param inputSampleRate the source's sample rate, in Hz
   * @param outputSampleRate the sample rate of what this stream yields, in Hz; below the input's
   * @param idealBufferSize input samples read from the source at a time
   * @throws NullPointerException if source is null
   * @throws IllegalArgumentException if a rate is not positive, the output rate is not below the
   *     input rate, idealBufferSize is not positive, is outside 6..65535 for 44100 to 16000, or
   *     is too large for a Java array
   * @throws OutOfMemoryError if there is no native memory for the filters
   */
  public DecimatingInputStream(
      InputStream source, int inputSampleRate, int outputSampleRate, int idealBufferSize) {
    this.source = Objects.requireNonNull(source, "source");
    long address = nativeNew(inputSampleRate, outputSampleRate, idealBufferSize);
    handle = NativeHandle.adopt(this, address, DecimatingInputStream::nativeClose);
    try {
      long inputSamples = (long) idealBufferSize + nativeGetExtraSamplesNeededInInput(address);
      // Room for everything one full input buffer can yield.
      long outputSamples = inputSamples * outputSampleRate / inputSampleRate + 16;
      if (2 * (inputSamples + outputSamples) > Integer.MAX_VALUE - 64) {
        throw new IllegalArgumentException("idealBufferSize is too large: " + idealBufferSize);
      }
      inputBuffer = new byte[(int) (2 * inputSamples)];
      outputBuffer = new byte[(int) (2 * outputSamples)];
    } catch (RuntimeException | Error e) {
      handle.close();
      throw e;
    }
  }

  private static int defaultIdealBufferSize(int inputSampleRate) {
    int twentyMs = inputSampleRate / 50;
    return Math.max(MIN_DEFAULT_BUFFER_SIZE, Math.min(MAX_DEFAULT_BUFFER_SIZE, twentyMs));
  }

  /**
   * Reads one byte of decimated PCM, waiting for the source as needed.
   *
   * @return the byte, or -1 at the end of the stream
   * @throws IOException if the source fails, or the stream has been closed ("Stream closed")
   */
  @Override
  public synchronized int read() throws IOException {
    ensureOpen();
    if (outputPos == outputLimit && !fill()) {
      return -1;
    }
    return outputBuffer[outputPos++] & 0xff;
  }

  /**
   * Reads up to {@code len} bytes of decimated PCM, waiting for the source until at least one is
   * there.
   *
   * @return the bytes read, 0 if {@code len} is 0, or -1 at the end of the stream
   * @throws IOException if the source fails, or the stream has been closed ("Stream closed")
   * @throws NullPointerException if b is null
   * @throws IndexOutOfBoundsException if the range is negative or runs past b
   */
  @Override
  public synchronized int read(byte[] b, int off, int len) throws IOException {
    Objects.requireNonNull(b, "b");
    Objects.checkFromIndexSize(off, len, b.length);
    ensureOpen();
    if (len == 0) {
      return 0;
    }
    if (outputPos == outputLimit && !fill()) {
      return -1;
    }
    int n = Math.min(len, outputLimit - outputPos);
    System.arraycopy(outputBuffer, outputPos, b, off, n);
    outputPos += n;
    return n;
  }

  /**
   * Bytes of decimated audio that can be read without touching the source.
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
   * Frees the native decimator and closes the source; later calls do nothing.
   *
   * @throws IOException if closing the source fails
   */
  @Override
  public void close() throws IOException {
    if (!closed.compareAndSet(false, true)) {
      return;
    }
    handle.close();
    source.close();
  }

  private void ensureOpen() throws IOException {
    if (closed.get()) {
      throw new IOException("Stream closed");
    }
  }

  /**
   * Refills outputBuffer from the decimator, reading the source as needed; false once the
   * source has ended and the decimator has nothing more to give.
   */
  private boolean fill() throws IOException {
    while (true) {
      boolean readSome = false;
      if (!sourceEnded && inputFill < inputBuffer.length) {
        int n;
        try {
          n = source.read(inputBuffer, inputFill, inputBuffer.length - inputFill);
        } catch (IOException e) {
          // When close() has ended this read by closing the source, say so rather than
          // passing on the source's own complaint.
          ensureOpen();
          throw e;
        }
        if (n < 0) {
          sourceEnded = true;
        } else {
          inputFill += n;
          readSome = n > 0;
        }
      }
      int whole = inputFill & ~1;
      boolean halfSample = whole != inputFill;
      byte oddByte = halfSample ? inputBuffer[whole] : 0;
      int produced;
      synchronized (handle) {
        long address = handle.address();
        if (address == 0) {
          throw new IOException("Stream closed");
        }
        produced = nativeProcess(address, inputBuffer, whole, outputBuffer, 0, outputBuffer.length);
      }
      boolean consumedSome = inputBufferWritePos != whole;
      inputFill = inputBufferWritePos;
      if (halfSample) {
        inputBuffer[inputFill++] = oddByte;
      }
      outputPos = 0;
      outputLimit = produced;
      if (produced > 0) {
        return true;
      }
      if (sourceEnded) {
        return false;
      }
      if (!readSome && !consumedSome && inputFill == inputBuffer.length) {
        // A full buffer the decimator cannot take: cannot happen with room in outputBuffer.
        throw new IOException("Decimator made no progress on a full input buffer");
      }
    }
  }

  private static native long nativeNew(
      int inputSampleRate, int outputSampleRate, int idealBufferSize);

  private native int nativeProcess(
      long handle, byte[] input, int inputLength, byte[] output, int outputOffset,
      int outputLength);

  private static native int nativeGetExtraSamplesNeededInInput(long handle);

  private static native void nativeClose(long handle);
}
