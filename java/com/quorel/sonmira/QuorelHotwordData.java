package com.quorel.sonmira;

import java.util.Objects;
import java.util.function.ToLongFunction;

/**
 * A loaded hotword model: the data file of a hotword detector (frontend settings, the networks of
 * its stages, detection thresholds and, when present, speaker verification settings), parsed and
 * checked once for one sample rate and channel layout.
 *
 * <p>Make one data object per model file and audio format, then any number of {@code
 * QuorelHotwordRecognizer}s from it. The recognizers share its read-only native data without
 * copying it, so the data object stays open while they are: {@link #close()} refuses with {@link
 * IllegalStateException} while a recognizer made from it is open.
 *
 * <pre>{@code
 * try (QuorelHotwordData data = new QuorelHotwordData(modelBytes, 16000)) {
 *   if (data.isSpeakerVerificationEnabled() && data.isSpeakerModelCompatible(speakerModel)) {
 *     ...
 *   }
 * }
 * }</pre>
 *
 * <h2>Channels</h2>
 *
 * The recognizers receive interleaved 16-bit PCM of {@link #getNumChannels()} channels. A network
 * that takes one input channel is fed channel {@link #getChannelToUse()}; a network that takes
 * several reads them all.
 *
 * <h2>Threads</h2>
 *
 * The data is read-only once loaded: recognizers on different threads may use it at the same
 * time. Every method may be called from any thread.
 *
 * <h2>Native memory</h2>
 *
 * The object holds native memory (the model) until {@link #close()}, the documented way to free
 * it; try-with-resources does that. A data object that becomes unreachable without being closed
 * is freed by a safety net at some later garbage collection, after every recognizer made from it.
 */
public final class QuorelHotwordData implements AutoCloseable {
  static {
    NativeLibrary.load();
  }

  /** Most audio channels a data object takes. */
  private static final int MAX_CHANNELS = 32767;

  /**
   * Address of the native instance, read by the recognizer's {@code nativeNew}; 0 once closed.
   * Guarded by handle.
   */
  long nativeHotwordData;

  private final NativeHandle handle;
  private final int sampleRate;
  private final int numChannels;
  private final int channelToUse;

  /** Recognizers made from this object and not freed yet. Guarded by handle. */
  private int openRecognizers;

  /**
   * Loads a hotword data file for one channel of audio at {@code sampleRate}, with every stage the
   * file describes.
   *
   * @param hotwordDataBytes the data file; copied, so the array may be reused afterwards
   * @param sampleRate sample rate of the audio the recognizers will receive, in Hz
   * @throws NullPointerException if hotwordDataBytes is null
   * @throws IllegalArgumentException if sampleRate is not positive, or the data does not parse,
   *     fails its checksum or describes a detector that cannot be built at this rate ("Error
   *     parsing hotword data buffer"; the cause is in the log)
   * @throws OutOfMemoryError if there is no native memory for the model
   */
  public QuorelHotwordData(byte[] hotwordDataBytes, int sampleRate) {
    this(hotwordDataBytes, sampleRate, 1, 0, false);
  }

  /**
   * Loads a hotword data file for interleaved audio of {@code numChannels} channels at {@code
   * sampleRate}.
   *
   * @param hotwordDataBytes the data file; copied, so the array may be reused afterwards
   * @param sampleRate sample rate of the audio the recognizers will receive, in Hz
   * @param numChannels channels of the interleaved audio the recognizers will receive, 1 to 32767
   * @param channelToUse the channel fed to a network that takes one input channel, from 0 to
   *     numChannels - 1
   * @param removeCoarseStage true to drop the file's coarse gate, so that recognizers run the main
   *     detector on all audio (no effect on a file without one)
   * @throws NullPointerException if hotwordDataBytes is null
   * @throws IllegalArgumentException if sampleRate is not positive, numChannels is outside 1 to
   *     32767, channelToUse is outside 0 to numChannels - 1, or the data does not parse, fails its
   *     checksum or describes a detector that cannot be built for this audio ("Error parsing
   *     hotword data buffer"; the cause is in the log)
   * @throws OutOfMemoryError if there is no native memory for the model
   */
  public QuorelHotwordData(
      byte[] hotwordDataBytes,
      int sampleRate,
      int numChannels,
      int channelToUse,
      boolean removeCoarseStage) {
    Objects.requireNonNull(hotwordDataBytes, "hotwordDataBytes must not be null");
    if (sampleRate <= 0) {
      throw new IllegalArgumentException("sampleRate must be positive");
    }
    if (numChannels <= 0) {
      throw new IllegalArgumentException("numChannels must be positive");
    }
    if (numChannels > MAX_CHANNELS) {
      throw new IllegalArgumentException("numChannels must be at most " + MAX_CHANNELS);
    }
    if (channelToUse >= numChannels) {
      throw new IllegalArgumentException("channelToUse must be less than numChannels");
    }
    if (channelToUse < 0) {
      throw new IllegalArgumentException("channelToUse must not be negative");
    }
    this.sampleRate = sampleRate;
    this.numChannels = numChannels;
    this.channelToUse = channelToUse;
    long address =
        nativeNew(hotwordDataBytes, sampleRate, numChannels, channelToUse, removeCoarseStage);
    handle = NativeHandle.adopt(this, address, QuorelHotwordData::nativeClose);
    synchronized (handle) {
      nativeHotwordData = address;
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
      return nativeGetHotwordModelId(openAddress());
    }
  }

  /**
   * Whether the model can verify speakers (its file has a speaker network), so that recognizers
   * can take speaker models.
   *
   * @return true with speaker verification
   * @throws IllegalStateException if this object has been closed
   */
  public boolean isSpeakerVerificationEnabled() {
    synchronized (handle) {
      return nativeIsSpeakerVerificationEnabled(openAddress());
    }
  }

  /**
   * Whether a speaker model was made for this model's speaker verification: it reads as a speaker
   * model and carries this model's verifier id and dvector type.
   *
   * @param speakerModel the bytes of a speaker model; not kept
   * @return true when recognizers of this model can use it
   * @throws NullPointerException if speakerModel is null
   * @throws UnsupportedOperationException if the model has no speaker verification
   * @throws IllegalStateException if this object has been closed
   */
  public boolean isSpeakerModelCompatible(byte[] speakerModel) {
    Objects.requireNonNull(speakerModel, "speakerModel must not be null");
    synchronized (handle) {
      return nativeIsSpeakerModelCompatible(openAddress(), speakerModel);
    }
  }

  /**
   * The most impostor attempts the model's speaker verification settings allow for voice unlock
   * (their {@code max_voice_unlock_impostor_attempts}); the library itself does not use the value.
   *
   * @return 0 to 255
   * @throws UnsupportedOperationException if the model has no speaker verification
   * @throws IllegalStateException if this object has been closed
   */
  public int getMaxNumImpostorAttemptsForVoiceUnlock() {
    synchronized (handle) {
      return nativeMaxNumImpostorAttemptsForVoiceUnlock(openAddress());
    }
  }

  /**
   * Bytes of interleaved 16-bit PCM that make one step of the detector: two bytes per sample,
   * times the channels, times the samples of one frontend hop, times the frontend's stacker step.
   * Recognizers take any amount of audio; buffers of this size are what they process in one step.
   *
   * @return the bytes of one step
   * @throws IllegalStateException if this object has been closed
   */
  public int getIdealBufferBytes() {
    synchronized (handle) {
      return nativeIdealBufferBytes(openAddress());
    }
  }

  /**
   * The sample rate the model was loaded for.
   *
   * @return the sample rate of the recognizers' audio, in Hz
   */
  public int getSampleRate() {
    return sampleRate;
  }

  /**
   * The channels of the interleaved audio the recognizers receive.
   *
   * @return 1 to 32767
   */
  public int getNumChannels() {
    return numChannels;
  }

  /**
   * The channel fed to a network that takes one input channel.
   *
   * @return 0 to {@link #getNumChannels()} - 1
   */
  public int getChannelToUse() {
    return channelToUse;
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
   * @throws IllegalStateException if recognizers made from this object are still open
   */
  @Override
  public void close() {
    synchronized (handle) {
      if (handle.address() == 0) {
        return;
      }
      if (openRecognizers > 0) {
        throw new IllegalStateException(
            "QuorelHotwordData cannot be closed while "
                + openRecognizers
                + " QuorelHotwordRecognizer(s) made from it are open");
      }
      nativeHotwordData = 0;
      handle.close();
    }
  }

  /**
   * Makes the native instance of a new recognizer over this data, while this object is locked and
   * known to be open, and counts it as open. The recognizer calls {@link #recognizerClosed()} once
   * when it frees that instance.
   *
   * @param nativeNew the recognizer's native constructor, given this object; it returns a nonzero
   *     address or throws
   * @return the recognizer's native address
   * @throws IllegalStateException if this object has been closed
   */
  long newRecognizer(ToLongFunction<QuorelHotwordData> nativeNew) {
    synchronized (handle) {
      openAddress();
      long address = nativeNew.applyAsLong(this);
      openRecognizers++;
      return address;
    }
  }

  /** Called once by each recognizer made from this object when its native instance is freed. */
  void recognizerClosed() {
    synchronized (handle) {
      openRecognizers--;
    }
  }

  /** The native address; the caller holds the handle's lock. */
  private long openAddress() {
    long address = handle.address();
    if (address == 0) {
      throw new IllegalStateException("QuorelHotwordData has been closed");
    }
    return address;
  }

  // Package-private so that the tests can check the natives' own validation.
  static native long nativeNew(
      byte[] hotwordDataBytes,
      int sampleRate,
      int numChannels,
      int channelToUse,
      boolean removeCoarseStage);

  static native void nativeClose(long handle);

  static native String nativeGetHotwordModelId(long handle);

  static native boolean nativeIsSpeakerVerificationEnabled(long handle);

  static native boolean nativeIsSpeakerModelCompatible(long handle, byte[] speakerModel);

  static native int nativeMaxNumImpostorAttemptsForVoiceUnlock(long handle);

  static native int nativeIdealBufferBytes(long handle);
}
