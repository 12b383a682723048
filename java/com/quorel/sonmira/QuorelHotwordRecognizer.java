package com.quorel.sonmira;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Objects;
import java.util.function.LongConsumer;

/**
 * A hotword (wake phrase) detector over one stream of 16-bit little-endian PCM, with optional
 * speaker verification: it finds where the hotwords of a {@link QuorelHotwordData} are spoken
 * and, given speaker models, who spoke them.
 *
 * <pre>{@code
 * try (QuorelHotwordData data = new QuorelHotwordData(modelBytes, 16000);
 *     QuorelHotwordRecognizer recognizer = new QuorelHotwordRecognizer(data)) {
 *   byte[] buffer = new byte[data.getIdealBufferBytes()];
 *   int n;
 *   while ((n = microphone.read(buffer)) > 0) {
 *     for (QuorelHotwordRecognizer.Detection d : recognizer.process(buffer, 0, n)) {
 *       System.out.println(d.firedHotwords().get(0).phrase + " at "
 *           + d.firedHotwords().get(0).hotwordEndTime + " ms");
 *     }
 *   }
 * }
 * }</pre>
 *
 * <p>{@link #process(byte[], int, int)} takes any amount of audio, in pieces of any size, and
 * returns every detection in it: the same audio cut into other pieces gives the same detections.
 * A phrase is reported on every step of the detector while its score stays above the threshold,
 * so one utterance usually gives a few detections, with the same start time.
 * The audio is interleaved over the data's {@linkplain QuorelHotwordData#getNumChannels()
 * channels}; a piece may end inside a sample or a frame of samples, whose rest then comes with
 * the next piece. {@link #processOnce} is the natives' own step, which stops after a detection
 * and leaves the rest of its audio to be offered again, for callers who want the low-level
 * result object.
 *
 * <h2>Speakers</h2>
 *
 * With a data file that verifies speakers ({@link
 * QuorelHotwordData#isSpeakerVerificationEnabled()}), a recognizer made with speaker models
 * compares the voice of every detection with each of them and reports the scores and the best
 * speaker in the detection's {@link QuorelHotwordResult.SpeakerResult}. A speaker model is made
 * from recordings of the phrase by one speaker:
 *
 * <pre>{@code
 * try (QuorelHotwordRecognizer enroller = new QuorelHotwordRecognizer(data)) {
 *   byte[][] model = new byte[1][];
 *   for (byte[] utterance : utterances) {
 *     enroller.reset();
 *     enroller.setEnrollmentMode(true);
 *     boolean[] adapted = {false};
 *     enroller.process(utterance, 0, utterance.length, d -> {
 *       // Once per utterance: a phrase is reported on every step its score stays high.
 *       if (!adapted[0]) {
 *         model[0] = enroller.adaptSpeakerModel(0).speakerModel;
 *         adapted[0] = true;
 *       }
 *     });
 *   }
 *   // model[0] is the speaker's model; pass it to new QuorelHotwordRecognizer(data, model).
 * }
 * }</pre>
 *
 * <p>{@link #adaptSpeakerModel(int)} folds the voice of the last detection into a model, {@link
 * #newSpeakerModelFromProcessedAudio()} makes a model of that voice alone. Both use the audio
 * the recognizer keeps of the last detection, so call them from a {@link DetectionListener},
 * which runs while the recognizer is at the detection.
 *
 * <h2>Threads</h2>
 *
 * A recognizer may be used from any thread and handed from one thread to another. Its methods
 * are serialised: a call made while another thread's call runs waits for it to end. {@link
 * #close()} may be called from any thread at any time; it too waits for a call in progress, and
 * every call after it throws {@link IllegalStateException}. Recognizers made from one {@link
 * QuorelHotwordData} run independently on different threads.
 *
 * <h2>Native memory</h2>
 *
 * The recognizer holds native memory and keeps its {@link QuorelHotwordData} from being closed
 * until {@link #close()}, the documented way to free it; try-with-resources does that. A
 * recognizer that becomes unreachable without being closed is freed by a safety net at some
 * later garbage collection, which then also lets its data object close.
 */
public final class QuorelHotwordRecognizer implements AutoCloseable {
  static {
    NativeLibrary.load();
  }

  /**
   * The natives' report of one {@link #processOnce} call. One object per recognizer is filled by
   * the natives and returned by every call: copy what is needed before the next call, on the
   * thread that makes the calls.
   */
  public static final class QuorelHotwordResult {
    /** Bytes of the call's audio the recognizer took (all of them unless it stopped early). */
    public int bytesConsumed;
    /** Always true. */
    public boolean speechDetected;
    /** Whether the call stopped at a detection. */
    public boolean hotwordDetected;
    /** One result per hotword of the data, in the data's order. */
    public HotwordResult[] hotwordResults;
    /**
     * The speaker verification of the call's detection, or null: always null for a recognizer
     * made without speaker models, and after a call that verified no speaker.
     */
    public SpeakerResult speakerResult;

    QuorelHotwordResult() {}

    @Override
    public String toString() {
      return "QuorelHotwordResult{bytesConsumed="
          + bytesConsumed
          + ", hotwordDetected="
          + hotwordDetected
          + ", hotwordResults="
          + Arrays.toString(hotwordResults)
          + ", speakerResult="
          + speakerResult
          + "}";
    }

    /**
     * What one hotword's detector decided on the last network output of the call. When the call
     * produced no output the values are false and 0, and {@link #phrase} keeps its value.
     */
    public static final class HotwordResult {
      /** Whether the hotword was detected. */
      public boolean hotwordFired;
      /** Whether its score lay in the data's lower (low-confidence) band. */
      public boolean hotwordLowConfidence;
      /** Its score, 0 to 1. */
      public float hotwordScore;
      /** Where it starts, in milliseconds of audio since the stream began, or -1 if unknown. */
      public long hotwordStartTime;
      /** Where it ends, in milliseconds of audio since the stream began. */
      public long hotwordEndTime;
      /** Whether the score is falling, so the hotword has probably ended. */
      public boolean hotwordEndHint;
      /** Mean power of the audio of the detected hotword, as a fraction of full scale. */
      public float hotwordPower;
      /** Mean power of the audio before it, as a fraction of full scale. */
      public float backgroundPower;
      /** The hotword's phrase from the data, or null if the data gives none. */
      public String phrase;

      HotwordResult() {}

      HotwordResult copy() {
        HotwordResult c = new HotwordResult();
        c.hotwordFired = hotwordFired;
        c.hotwordLowConfidence = hotwordLowConfidence;
        c.hotwordScore = hotwordScore;
        c.hotwordStartTime = hotwordStartTime;
        c.hotwordEndTime = hotwordEndTime;
        c.hotwordEndHint = hotwordEndHint;
        c.hotwordPower = hotwordPower;
        c.backgroundPower = backgroundPower;
        c.phrase = phrase;
        return c;
      }

      @Override
      public String toString() {
        return "HotwordResult{phrase="
            + phrase
            + ", hotwordFired="
            + hotwordFired
            + ", hotwordLowConfidence="
            + hotwordLowConfidence
            + ", hotwordScore="
            + hotwordScore
            + ", hotwordStartTime="
            + hotwordStartTime
            + ", hotwordEndTime="
            + hotwordEndTime
            + "}";
      }
    }

    /** Who spoke a detected hotword, as far as the speaker models tell. */
    public static final class SpeakerResult {
      /** Index of the speaker model that scored best, or -1 when no model is trained. */
      public int bestSpeaker;
      /** Whether the best score reaches {@link #threshold}. */
      public boolean speakerDetected;
      /** Whether the best score reaches {@link #adaptationThreshold}. */
      public boolean shouldAdapt;
      /** Whether the best score reaches {@link #authenticationThreshold}. */
      public boolean authenticated;
      /** The score of each speaker model, 0 to 1, in the order the models were given. */
      public float[] speakerScores;
      /** The data's score intervals, each marked when the best score lies in it. */
      public ConfidenceInterval[] confidenceIntervals;
      /** The data's threshold for a detected speaker, 0 to 1. */
      public float threshold;
      /** The data's threshold for adapting the model, 0 to 1. */
      public float adaptationThreshold;
      /** The data's threshold for an authenticated speaker, 0 to 1. */
      public float authenticationThreshold;

      SpeakerResult() {}

      SpeakerResult copy() {
        SpeakerResult c = new SpeakerResult();
        c.bestSpeaker = bestSpeaker;
        c.speakerDetected = speakerDetected;
        c.shouldAdapt = shouldAdapt;
        c.authenticated = authenticated;
        c.speakerScores = speakerScores == null ? null : speakerScores.clone();
        if (confidenceIntervals != null) {
          c.confidenceIntervals = new ConfidenceInterval[confidenceIntervals.length];
          for (int i = 0; i < confidenceIntervals.length; ++i) {
            c.confidenceIntervals[i] = confidenceIntervals[i].copy();
          }
        }
        c.threshold = threshold;
        c.adaptationThreshold = adaptationThreshold;
        c.authenticationThreshold = authenticationThreshold;
        return c;
      }

      @Override
      public String toString() {
        return "SpeakerResult{bestSpeaker="
            + bestSpeaker
            + ", speakerDetected="
            + speakerDetected
            + ", shouldAdapt="
            + shouldAdapt
            + ", authenticated="
            + authenticated
            + ", speakerScores="
            + Arrays.toString(speakerScores)
            + "}";
      }
    }

    /** One score interval of the data's speaker verification settings. */
    public static final class ConfidenceInterval {
      /** The interval's label from the data. */
      public int label;
      /** Whether the best speaker score lies in [left, right). */
      public boolean fired;
      /** The interval's lowest score, 0 to 1. */
      public float left;
      /** The first score above the interval, 0 to 1. */
      public float right;

      ConfidenceInterval() {}

      ConfidenceInterval copy() {
        ConfidenceInterval c = new ConfidenceInterval();
        c.label = label;
        c.fired = fired;
        c.left = left;
        c.right = right;
        return c;
      }

      @Override
      public String toString() {
        return "ConfidenceInterval{label=" + label + ", fired=" + fired + ", [" + left + ", "
            + right + ")}";
      }
    }
  }

  /** A speaker model after adaptation, and how much it has been trained. */
  public static final class AdaptSpeakerModelResult {
    /** The model's bytes, to be stored and given to later recognizers. */
    public byte[] speakerModel;
    /**
     * 1 - 1 / (n + 1) for a model made from n utterances: 0.5 after one, 2/3 after two, nearer 1
     * with each further one.
     */
    public float modelScore;

    AdaptSpeakerModelResult() {}
  }

  /**
   * One detection found by {@link #process}: the result of every hotword at the detection and,
   * for a recognizer with speaker models, who spoke it. The results are copies that belong to
   * the caller.
   *
   * @param hotwordResults every hotword's result at the detection, in the data's order
   * @param speakerResult the speaker verification of the detection, or null
   */
  public record Detection(
      List<QuorelHotwordResult.HotwordResult> hotwordResults,
      QuorelHotwordResult.SpeakerResult speakerResult) {
    /**
     * The hotwords that fired.
     *
     * @return the results of the hotwords detected, in the data's order (at least one)
     */
    public List<QuorelHotwordResult.HotwordResult> firedHotwords() {
      List<QuorelHotwordResult.HotwordResult> fired = new ArrayList<>();
      for (QuorelHotwordResult.HotwordResult h : hotwordResults) {
        if (h.hotwordFired) {
          fired.add(h);
        }
      }
      return fired;
    }

    static Detection copyOf(QuorelHotwordResult result) {
      List<QuorelHotwordResult.HotwordResult> hotwords =
          new ArrayList<>(result.hotwordResults.length);
      for (QuorelHotwordResult.HotwordResult h : result.hotwordResults) {
        hotwords.add(h.copy());
      }
      return new Detection(
          Collections.unmodifiableList(hotwords),
          result.speakerResult == null ? null : result.speakerResult.copy());
    }
  }

  /**
   * Told of each detection by {@link #process(byte[], int, int, DetectionListener)} while the
   * recognizer is still at it, so that {@link #adaptSpeakerModel(int)} and {@link
   * #newSpeakerModelFromProcessedAudio()} use that detection's voice.
   */
  @FunctionalInterface
  public interface DetectionListener {
    /**
     * Called on the thread of the {@code process} call, once per detection, in order. It may call
     * the recognizer's other methods, except {@code process} and {@code processOnce}; after
     * {@link #close()} the {@code process} call ends without taking the rest of its audio. An
     * exception it throws ends the {@code process} call too: the audio up to the detection has
     * been taken, the rest has not.
     *
     * @param detection the detection, as {@code process} returns it
     */
    void onDetection(Detection detection);
  }

  private static final byte[] NO_AUDIO = new byte[0];
  /** Size of the buffer that realigns audio given off the grid of whole frames. */
  private static final int STAGING_BYTES = 4096;

  private final NativeHandle handle;
  private final int numChannels;
  /** Bytes of one interleaved frame of samples, one per channel. */
  private final int frameBytes;
  private final int numSpeakerModels;
  /** The natives' result object. Guarded by handle, as is everything below. */
  private final QuorelHotwordResult result;
  private long bytesConsumed;
  private boolean enrollmentMode;
  /** The start of a frame from the end of the last process call, waiting for its other bytes. */
  private final byte[] pending;
  private int pendingLength;
  private byte[] staging;
  /** True while a DetectionListener runs. */
  private boolean inListener;

  /**
   * Creates a recognizer over a loaded hotword model, without speaker models: detections carry
   * no speaker result.
   *
   * @param hotwordData the model; it stays open at least as long as this recognizer
   * @throws NullPointerException if hotwordData is null
   * @throws IllegalStateException if hotwordData has been closed
   * @throws IllegalArgumentException if the recognizer cannot be built from the data
   * @throws OutOfMemoryError if there is no native memory for it
   */
  public QuorelHotwordRecognizer(QuorelHotwordData hotwordData) {
    this(hotwordData, null, false);
  }

  /**
   * Creates a recognizer over a loaded hotword model with speaker models, one per speaker: every
   * detection is scored against each of them.
   *
   * @param hotwordData the model; it stays open at least as long as this recognizer
   * @param speakerModels the bytes of each speaker model (read at once, not kept); a null
   *     element stands for a speaker without a model yet, who scores 0 until adapted
   * @throws NullPointerException if hotwordData or speakerModels is null
   * @throws IllegalStateException if hotwordData has been closed
   * @throws UnsupportedOperationException if speakerModels is not empty and the data has no
   *     speaker verification
   * @throws IllegalArgumentException if a model is not one of this data's speaker verification
   *     ("Invalid speaker model provided"; {@link QuorelHotwordData#isSpeakerModelCompatible}
   *     tells beforehand), or the recognizer cannot be built from the data
   * @throws OutOfMemoryError if there is no native memory for it
   */
  public QuorelHotwordRecognizer(QuorelHotwordData hotwordData, byte[][] speakerModels) {
    this(hotwordData, Objects.requireNonNull(speakerModels, "speakerModelBytes must not be null"),
        true);
  }

  private QuorelHotwordRecognizer(
      QuorelHotwordData hotwordData, byte[][] speakerModels, boolean withModels) {
    Objects.requireNonNull(hotwordData, "hotwordData is null.");
    byte[][] models = withModels ? speakerModels.clone() : null;
    long address =
        hotwordData.newRecognizer(d -> withModels ? nativeNew(d, models) : nativeNew(d));
    handle = NativeHandle.adopt(this, address, releaser(hotwordData));
    numChannels = hotwordData.getNumChannels();
    frameBytes = 2 * numChannels;
    numSpeakerModels = withModels ? models.length : 0;
    pending = new byte[frameBytes];
    try {
      synchronized (handle) {
        // An empty call hands out the result object and changes nothing.
        result = nativeProcess(address, NO_AUDIO, 0, 0);
      }
    } catch (RuntimeException | Error e) {
      handle.close();
      throw e;
    }
  }

  /** Frees a recognizer's instance and releases its data object; refers to no recognizer. */
  private static LongConsumer releaser(QuorelHotwordData data) {
    return address -> {
      nativeClose(address);
      data.recognizerClosed();
    };
  }

  /**
   * Feeds all of {@code audio} to the recognizer and returns the detections in it.
   *
   * @param audio interleaved 16-bit little-endian PCM at the data's sample rate and channels
   * @return the detections, oldest first (usually none)
   * @throws IllegalStateException if the recognizer has been closed
   * @throws NullPointerException if audio is null
   * @see #process(byte[], int, int, DetectionListener)
   */
  public List<Detection> process(byte[] audio) {
    Objects.requireNonNull(audio, "audio");
    return process(audio, 0, audio.length, null);
  }

  /**
   * Feeds {@code length} bytes of audio from {@code audio[offset]} to the recognizer and returns
   * the detections in them.
   *
   * @param audio interleaved 16-bit little-endian PCM at the data's sample rate and channels
   * @param offset where the audio starts in the array, in bytes
   * @param length bytes of audio
   * @return the detections, oldest first (usually none)
   * @throws IllegalStateException if the recognizer has been closed
   * @throws NullPointerException if audio is null
   * @throws IndexOutOfBoundsException if the range is negative or runs past the array
   * @see #process(byte[], int, int, DetectionListener)
   */
  public List<Detection> process(byte[] audio, int offset, int length) {
    return process(audio, offset, length, null);
  }

  /**
   * Feeds {@code length} bytes of audio from {@code audio[offset]} to the recognizer, tells
   * {@code listener} of each detection as it happens, and returns the detections.
   *
   * <p>All of the audio is taken: it is offered to the natives until they have taken it, again
   * after every detection. Pieces may have any size and offset: bytes that do not complete a
   * frame (one sample of every channel) wait for the rest of it from the next call. So the
   * detections depend only on the audio, not on how it is cut into calls. Their times count
   * milliseconds of audio since the recognizer was created or reset.
   *
   * @param audio interleaved 16-bit little-endian PCM at the data's sample rate and channels
   * @param offset where the audio starts in the array, in bytes
   * @param length bytes of audio
   * @param listener told of each detection while the recognizer is at it, or null
   * @return the detections, oldest first (usually none)
   * @throws IllegalStateException if the recognizer has been closed, or this is called from a
   *     listener
   * @throws NullPointerException if audio is null
   * @throws IndexOutOfBoundsException if the range is negative or runs past the array
   */
  public List<Detection> process(
      byte[] audio, int offset, int length, DetectionListener listener) {
    Objects.requireNonNull(audio, "audio");
    Objects.checkFromIndexSize(offset, length, audio.length);
    synchronized (handle) {
      openAddress();
      refuseInListener();
      List<Detection> detections = new ArrayList<>(0);
      int at = offset;
      int end = offset + length;
      while (at < end && handle.address() != 0) {
        if (pendingLength == 0 && (at & 1) == 0) {
          int whole = (end - at) / frameBytes * frameBytes;
          int rest = end - at - whole;
          if (whole > 0) {
            offerAll(audio, at, whole, listener, detections);
          }
          System.arraycopy(audio, at + whole, pending, 0, rest);
          pendingLength = rest;
          at = end;
        } else {
          // Off the grid of whole frames (an odd offset, or the start of a frame pending): copy
          // through a buffer of whole frames.
          if (staging == null) {
            staging = new byte[Math.max(STAGING_BYTES / frameBytes, 1) * frameBytes];
          }
          int n = pendingLength;
          System.arraycopy(pending, 0, staging, 0, n);
          int take = Math.min(end - at, staging.length - n);
          System.arraycopy(audio, at, staging, n, take);
          at += take;
          n += take;
          int whole = n / frameBytes * frameBytes;
          pendingLength = n - whole;
          System.arraycopy(staging, whole, pending, 0, pendingLength);
          if (whole > 0) {
            offerAll(staging, 0, whole, listener, detections);
          }
        }
      }
      return Collections.unmodifiableList(detections);
    }
  }

  /**
   * The natives' own step: offers {@code lengthBytes} bytes from {@code audioBuffer[startByte]}
   * and stops after the first detection in them.
   *
   * <p>A call without a detection takes its audio (at most a few buffers of the data's ideal
   * size with several channels: {@link QuorelHotwordResult#bytesConsumed} says how much). A call
   * that stops at a detection takes the audio up to it, and at least one ideal buffer when given
   * one; the bytes after {@code bytesConsumed} are to be offered again. {@link #process} does
   * all of this for you.
   *
   * @param audioBuffer interleaved 16-bit little-endian PCM at the data's sample rate and
   *     channels
   * @param startByte where the audio starts in the array; even
   * @param lengthBytes bytes of audio; whole frames (2 bytes times the channels)
   * @return the recognizer's result object, filled by this call
   * @throws IllegalStateException if the recognizer has been closed, a {@code process} call left
   *     the start of a frame that this call would skip, or this is called from a listener
   * @throws NullPointerException if audioBuffer is null
   * @throws IllegalArgumentException if startByte or lengthBytes is odd, or lengthBytes is not
   *     whole frames
   * @throws IndexOutOfBoundsException if the range is negative or runs past the array
   */
  public QuorelHotwordResult processOnce(byte[] audioBuffer, int startByte, int lengthBytes) {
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
    if (lengthBytes % frameBytes != 0) {
      throw new IllegalArgumentException(
          "Audio does not contain the correct number of samples given the number of channels");
    }
    synchronized (handle) {
      long address = openAddress();
      refuseInListener();
      if (pendingLength > 0) {
        throw new IllegalStateException(
            "the start of a frame from process() is pending; complete it with process()");
      }
      nativeProcess(address, audioBuffer, startByte, lengthBytes);
      bytesConsumed += result.bytesConsumed;
      return result;
    }
  }

  /**
   * Turns enrollment mode on or off. In enrollment mode a detection of low confidence is
   * reported as well (the speaker's first utterances are often less clear than the model
   * expects), as a recognizer that enrolls a speaker wants it. {@link #reset()} turns it off.
   *
   * @param enrollment true for enrollment mode
   * @throws IllegalStateException if the recognizer has been closed
   */
  public void setEnrollmentMode(boolean enrollment) {
    synchronized (handle) {
      nativeSetEnrollmentMode(openAddress(), enrollment);
      enrollmentMode = enrollment;
    }
  }

  /**
   * Whether enrollment mode is on.
   *
   * @return true in enrollment mode
   * @throws IllegalStateException if the recognizer has been closed
   */
  public boolean isEnrollmentMode() {
    synchronized (handle) {
      openAddress();
      return enrollmentMode;
    }
  }

  /**
   * Folds the voice of the last detection into speaker model {@code speakerIndex} and returns
   * the model's new bytes. The recognizer uses the new model from now on. Call it from a {@link
   * DetectionListener} (or right after a {@link #processOnce} that stopped at the detection):
   * later audio moves the recognizer past the detection's voice.
   *
   * <p>A model given as null (or a recognizer made without models, which has one untrained
   * model, index 0) becomes a model of this one utterance; a trained one becomes the average of
   * its utterances and this one.
   *
   * @param speakerIndex the model's index: its place in the array given to the constructor, or 0
   * @return the adapted model and its model score
   * @throws IllegalStateException if the recognizer has been closed
   * @throws ArrayIndexOutOfBoundsException if there is no model of that index ("Invalid speaker
   *     model index"; a data file without speaker verification has none)
   */
  public AdaptSpeakerModelResult adaptSpeakerModel(int speakerIndex) {
    synchronized (handle) {
      return nativeAdaptSpeakerModel(openAddress(), speakerIndex);
    }
  }

  /**
   * A new speaker model made from the voice of the last detection alone; the recognizer's own
   * models do not change. Call it from a {@link DetectionListener}, as {@link
   * #adaptSpeakerModel(int)}.
   *
   * @return the bytes of the new model
   * @throws IllegalStateException if the recognizer has been closed
   * @throws UnsupportedOperationException if the data has no speaker verification
   */
  public byte[] newSpeakerModelFromProcessedAudio() {
    synchronized (handle) {
      long address = handle.address();
      if (address == 0) {
        throw new IllegalStateException("QuorelHotwordRecognizer has been closed");
      }
      return nativeNewSpeakerFromProcessedAudio(address);
    }
  }

  /**
   * The number of speaker models given to the constructor.
   *
   * @return the length of the constructor's model array, 0 without one
   */
  public int getNumSpeakerModels() {
    return numSpeakerModels;
  }

  /**
   * The natives' result object, as the latest {@link #processOnce} call left it ({@link #process}
   * reuses it too). {@link #processOnce} returns the same object.
   *
   * @return the result object
   * @throws IllegalStateException if the recognizer has been closed
   */
  public QuorelHotwordResult getResult() {
    synchronized (handle) {
      openAddress();
      return result;
    }
  }

  /**
   * Bytes of audio the recognizer has taken since it was created or reset (bytes waiting for the
   * rest of their frame are not counted yet).
   *
   * @return the bytes taken
   * @throws IllegalStateException if the recognizer has been closed
   */
  public long getBytesConsumed() {
    synchronized (handle) {
      openAddress();
      return bytesConsumed;
    }
  }

  /**
   * Starts the stream over: time 0, no detection on record, enrollment mode off, no pending
   * bytes. The speaker models are kept (with their adaptations).
   *
   * @throws IllegalStateException if the recognizer has been closed
   */
  public void reset() {
    synchronized (handle) {
      nativeReset(openAddress());
      bytesConsumed = 0;
      pendingLength = 0;
      enrollmentMode = false;
    }
  }

  /**
   * Whether the recognizer is open.
   *
   * @return true until {@link #close()} has freed it
   */
  public boolean isOpen() {
    return handle.isOpen();
  }

  /**
   * Frees the native recognizer and releases the data object; later calls do nothing. A call in
   * progress on another thread ends first.
   */
  @Override
  public void close() {
    handle.close();
  }

  /**
   * Offers [start, start + length), whole frames, to the natives until they have taken all of
   * it, adding a copy of every detection to {@code detections} and telling the listener. Stops
   * early when the listener closes the recognizer.
   */
  private void offerAll(
      byte[] audio, int start, int length, DetectionListener listener, List<Detection> detections) {
    int taken = 0;
    while (taken < length) {
      long address = handle.address();
      if (address == 0) {
        return;
      }
      nativeProcess(address, audio, start + taken, length - taken);
      int n = result.bytesConsumed;
      taken += n;
      bytesConsumed += n;
      if (result.hotwordDetected) {
        Detection detection = Detection.copyOf(result);
        detections.add(detection);
        if (listener != null) {
          inListener = true;
          try {
            listener.onDetection(detection);
          } finally {
            inListener = false;
          }
        }
      } else if (n == 0) {
        // A call without a detection always takes audio; this would loop forever.
        throw new IllegalStateException("the recognizer took no audio");
      }
    }
  }

  private void refuseInListener() {
    if (inListener) {
      throw new IllegalStateException("process cannot be called from a DetectionListener");
    }
  }

  private long openAddress() {
    long address = handle.address();
    if (address == 0) {
      throw new IllegalStateException("QuorelHotwordRecognizer has been closed");
    }
    return address;
  }

  // Package-private so that the tests can check the natives' own validation.
  static native long nativeNew(QuorelHotwordData hotwordData);

  static native long nativeNew(QuorelHotwordData hotwordData, byte[][] speakerModelBytes);

  static native void nativeClose(long handle);

  static native void nativeSetEnrollmentMode(long handle, boolean enrollment);

  static native QuorelHotwordResult nativeProcess(
      long handle, byte[] audioBuffer, int startByte, int lengthBytes);

  static native AdaptSpeakerModelResult nativeAdaptSpeakerModel(long handle, int speakerModelIndex);

  static native byte[] nativeNewSpeakerFromProcessedAudio(long handle);

  static native void nativeReset(long handle);
}
