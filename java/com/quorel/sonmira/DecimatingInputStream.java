package com.quorel.sonmira;

import java.io.IOException;
import java.io.InputStream;
import java.util.Objects;

/**
 * Lowers the sample rate of a stream of mono 16-bit little-endian PCM.
 *
 * <p>The stream reads PCM at {@code inputSampleRate} from its source and yields the same audio
 * at {@code outputSampleRate}, also as 16-bit little-endian PCM. The conversions 16000 to 8000,
 * 32000 to 16000, 24000 to 16000, 44100 to 16000 and 48000 to 16000 use dedicated fixed-point
 * filters; every other pair with a lower output rate uses a generic cascade of 2:1 half-band
 * stages and one rational step.
 *
 * <p>The decimator keeps filter history, so the output starts with the filters' short transient
 * and the last few input samples, which only fill that history, produce no output. A source that
 * ends in the middle of a sample (an odd number of bytes in total) has its last byte dropped.
 *
 * <p>The stream owns native memory: close it (it also closes the source). A stream is not safe
 * for concurrent reads; {@link #close()} may be called from another thread to end a read that
 * waits on the source, which then fails with {@code IOException("Stream closed")}.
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
  private final Object lock = new Object();
  /** Pending input: the ideal buffer plus the extra samples the method may keep. */
  private final byte[] inputBuffer;
  private final byte[] outputBuffer;

  /** Bytes at the front of inputBuffer the decimator still needs; set by nativeProcess. */
  private int inputBufferWritePos;
  /** Bytes held in inputBuffer, including an odd trailing byte of a half-read sample. */
  private int inputFill;
  private int outputPos;
  private int outputLimit;
  private boolean sourceEnded;
  /** Native decimator; 0 once closed. Guarded by lock. */
  private long nativeHandle;
  private volatile boolean closed;

  /**
   * Creates a stream with an ideal buffer of 20 ms of input (at least 64 and at most 65535
   * samples).
   *
   * @throws NullPointerException if source is null
   * @throws IllegalArgumentException if a rate is not positive or the output rate is not below
   *     the input rate
   */
  public DecimatingInputStream(InputStream source, int inputSampleRate, int outputSampleRate) {
    this(source, inputSampleRate, outputSampleRate, defaultIdealBufferSize(inputSampleRate));
  }

  /**
   * Creates a stream that reads up to {@code idealBufferSize} new input samples from the source
   * at a time.
   *
   * @throws NullPointerException if source is null
   * @throws IllegalArgumentException if a rate is not positive, the output rate is not below the
   *     input rate, idealBufferSize is not positive, is outside 6..65535 for 44100 to 16000, or
   *     is too large for a Java array
   */
  public DecimatingInputStream(
      InputStream source, int inputSampleRate, int outputSampleRate, int idealBufferSize) {
    this.source = Objects.requireNonNull(source, "source");
    long handle = nativeNew(inputSampleRate, outputSampleRate, idealBufferSize);
    try {
      long inputSamples = (long) idealBufferSize + nativeGetExtraSamplesNeededInInput(handle);
      // Room for everything one full input buffer can yield.
      long outputSamples = inputSamples * outputSampleRate / inputSampleRate + 16;
      if (2 * (inputSamples + outputSamples) > Integer.MAX_VALUE - 64) {
        throw new IllegalArgumentException("idealBufferSize is too large: " + idealBufferSize);
      }
      inputBuffer = new byte[(int) (2 * inputSamples)];
      outputBuffer = new byte[(int) (2 * outputSamples)];
    } catch (RuntimeException | Error e) {
      nativeClose(handle);
      throw e;
    }
    nativeHandle = handle;
  }

  private static int defaultIdealBufferSize(int inputSampleRate) {
    int twentyMs = inputSampleRate / 50;
    return Math.max(MIN_DEFAULT_BUFFER_SIZE, Math.min(MAX_DEFAULT_BUFFER_SIZE, twentyMs));
  }

  @Override
  public int read() throws IOException {
    ensureOpen();
    if (outputPos == outputLimit && !fill()) {
      return -1;
    }
    return outputBuffer[outputPos++] & 0xff;
  }

  @Override
  public int read(byte[] b, int off, int len) throws IOException {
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

  /** Bytes of decimated audio that can be read without touching the source. */
  @Override
  public int available() throws IOException {
    ensureOpen();
    return outputLimit - outputPos;
  }

  /** Frees the native decimator and closes the source; later calls do nothing. */
  @Override
  public void close() throws IOException {
    synchronized (lock) {
      if (closed) {
        return;
      }
      closed = true;
      nativeClose(nativeHandle);
      nativeHandle = 0;
    }
    source.close();
  }

  private void ensureOpen() throws IOException {
    if (closed) {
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
        int n = source.read(inputBuffer, inputFill, inputBuffer.length - inputFill);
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
      synchronized (lock) {
        if (nativeHandle == 0) {
          throw new IOException("Stream closed");
        }
        produced =
            nativeProcess(nativeHandle, inputBuffer, whole, outputBuffer, 0, outputBuffer.length);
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
