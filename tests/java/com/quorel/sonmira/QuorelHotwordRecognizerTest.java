package com.quorel.sonmira;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.quorel.sonmira.QuorelHotwordRecognizer.AdaptSpeakerModelResult;
import com.quorel.sonmira.QuorelHotwordRecognizer.Detection;
import com.quorel.sonmira.QuorelHotwordRecognizer.QuorelHotwordResult;
import com.quorel.sonmira.QuorelHotwordRecognizer.QuorelHotwordResult.HotwordResult;
import com.quorel.sonmira.QuorelHotwordRecognizer.QuorelHotwordResult.SpeakerResult;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.function.LongSupplier;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

/**
 * QuorelHotwordRecognizer through a real JVM, on the scripted scenes of the build's test data
 * (tests/hotword/make_hotword_test_data.cc): in hotword_scene_a.pcm tone 0 sounds on frames 50 to
 * 69 and tone 2 on frames 80 to 84 (10 ms frames), so hotword 0 "abc" (target 0 then target 2)
 * fires on frames 80 to 84: first with end time 810 ms and start time 690 ms (the last frame of
 * target 0), score (32258 × 32258 >> 15) / 32768. The speaker stage hears the three frames up to
 * target 0, tone 0 alone; in hotword_scene_b.pcm tone 3 sounds with it.
 */
class QuorelHotwordRecognizerTest {
  private static final int RATE = 16000;
  private static final int FRAME_BYTES = 320;
  /** Detections in scene a and b: frames 80 to 84. */
  private static final int SCENE_DETECTIONS = 5;
  private static final float SCENE_SCORE = ((32258 * 32258) >> 15) / 32768.0f;
  /** The scene file's verifier id, (1 << 41) + 3, little-endian at bytes 4 to 11 of a model. */
  private static final long SCENE_VERIFIER_ID = (1L << 41) + 3;

  private static byte[] testData(String name) throws IOException {
    return QuorelHotwordDataTest.testData(name);
  }

  private static QuorelHotwordData sceneData() throws IOException {
    return new QuorelHotwordData(testData("hotword_scene.data"), RATE);
  }

  private static byte[] sceneA() throws IOException {
    return testData("hotword_scene_a.pcm");
  }

  private static byte[] sceneB() throws IOException {
    return testData("hotword_scene_b.pcm");
  }

  private static void assertThrowsWith(
      Class<? extends Throwable> type, String message, Executable call) {
    Throwable e = assertThrows(type, call);
    assertEquals(message, e.getMessage());
  }

  /** Interleaves equally long mono PCM byte arrays. */
  private static byte[] interleave(byte[]... channels) {
    int frames = channels[0].length / 2;
    byte[] out = new byte[frames * 2 * channels.length];
    for (int i = 0; i < frames; ++i) {
      for (int c = 0; c < channels.length; ++c) {
        out[(i * channels.length + c) * 2] = channels[c][2 * i];
        out[(i * channels.length + c) * 2 + 1] = channels[c][2 * i + 1];
      }
    }
    return out;
  }

  /** Everything a detection reports, as text, so that lists of them compare at once. */
  private static String describe(Detection d) {
    StringBuilder s = new StringBuilder();
    for (HotwordResult h : d.hotwordResults()) {
      s.append(h.phrase).append(h.hotwordFired ? " fired" : " idle").append(' ')
          .append(h.hotwordLowConfidence).append(' ').append(h.hotwordScore).append(' ')
          .append(h.hotwordStartTime).append('-').append(h.hotwordEndTime).append(' ')
          .append(h.hotwordEndHint).append(' ').append(h.hotwordPower).append(' ')
          .append(h.backgroundPower).append("; ");
    }
    SpeakerResult speaker = d.speakerResult();
    s.append(speaker == null ? "no speaker" : speaker.toString());
    return s.toString();
  }

  private static List<String> describeAll(List<Detection> detections) {
    List<String> out = new ArrayList<>();
    for (Detection d : detections) {
      out.add(describe(d));
    }
    return out;
  }

  private static int int32At(byte[] b, int offset) {
    return ByteBuffer.wrap(b, offset, 4).order(ByteOrder.LITTLE_ENDIAN).getInt();
  }

  private static long int64At(byte[] b, int offset) {
    return ByteBuffer.wrap(b, offset, 8).order(ByteOrder.LITTLE_ENDIAN).getLong();
  }

  /** A model of the speaker of scene a, from one utterance in enrollment mode. */
  private static byte[] enrollSceneA(QuorelHotwordData data) throws IOException {
    try (QuorelHotwordRecognizer enroller = new QuorelHotwordRecognizer(data)) {
      enroller.setEnrollmentMode(true);
      byte[][] model = new byte[1][];
      byte[] audio = sceneA();
      enroller.process(
          audio, 0, audio.length, d -> {
            if (model[0] == null) {
              model[0] = enroller.adaptSpeakerModel(0).speakerModel;
            }
          });
      assertNotNull(model[0]);
      return model[0];
    }
  }

  // ---------------------------------------------------------------------------
  // The natives' checks and messages.

  @Test
  void nativeNewChecksItsArgumentsInOrder() throws Exception {
    try (QuorelHotwordData plain = new QuorelHotwordData(testData("hotword_mono.data"), RATE);
        QuorelHotwordData speaker = sceneData();
        QuorelHotwordData bigRewind =
            new QuorelHotwordData(testData("hotword_big_rewind.data"), RATE)) {
      QuorelHotwordData closed = new QuorelHotwordData(testData("hotword_mono.data"), RATE);
      closed.close();
      byte[] otherVerifier = testData("speaker_model_match.bin");
      assertThrowsWith(
          NullPointerException.class,
          "speakerModelBytes must not be null",
          () -> QuorelHotwordRecognizer.nativeNew(null, null));
      assertThrowsWith(
          NullPointerException.class,
          "hotwordData is null.",
          () -> QuorelHotwordRecognizer.nativeNew(null, new byte[0][]));
      assertThrowsWith(
          NullPointerException.class,
          "hotwordData is null.",
          () -> QuorelHotwordRecognizer.nativeNew(null));
      assertThrowsWith(
          NullPointerException.class,
          "Provided hotwordData appears to have been deleted",
          () -> QuorelHotwordRecognizer.nativeNew(closed));
      assertThrowsWith(
          UnsupportedOperationException.class,
          "Provided hotwordData does not support speaker verification",
          () -> QuorelHotwordRecognizer.nativeNew(plain, new byte[][] {null}));
      assertThrowsWith(
          IllegalArgumentException.class,
          "Error creating hotword state",
          () -> QuorelHotwordRecognizer.nativeNew(bigRewind));
      // The model refused is the second; the first was fine.
      byte[] model = enrollSceneA(speaker);
      for (byte[][] models :
          List.of(
              new byte[][] {model, otherVerifier},
              new byte[][] {new byte[0]},
              new byte[][] {java.util.Arrays.copyOf(model, model.length - 1)})) {
        assertThrowsWith(
            IllegalArgumentException.class,
            "Invalid speaker model provided",
            () -> QuorelHotwordRecognizer.nativeNew(speaker, models));
      }
      // A plain file takes an empty model array.
      long handle = QuorelHotwordRecognizer.nativeNew(plain, new byte[0][]);
      assertNotEquals(0, handle);
      QuorelHotwordRecognizer.nativeClose(handle);
    }
  }

  @Test
  void nativeProcessChecksItsArgumentsInOrder() throws Exception {
    try (QuorelHotwordData data =
        new QuorelHotwordData(testData("hotword_mono.data"), RATE, 2, 1, false)) {
      long handle = QuorelHotwordRecognizer.nativeNew(data);
      try {
        byte[] audio = new byte[16];
        final class Case {
          final byte[] buffer;
          final int start;
          final int length;
          final Class<? extends Throwable> type;
          final String message;

          Case(byte[] buffer, int start, int length, Class<? extends Throwable> type,
              String message) {
            this.buffer = buffer;
            this.start = start;
            this.length = length;
            this.type = type;
            this.message = message;
          }
        }
        Class<IllegalArgumentException> iae = IllegalArgumentException.class;
        Class<ArrayIndexOutOfBoundsException> aioobe = ArrayIndexOutOfBoundsException.class;
        String channels =
            "Audio does not contain the correct number of samples given the number of channels";
        List<Case> cases =
            List.of(
                // The null buffer comes before its offsets.
                new Case(null, 1, 3, iae, "audio buffer must not be null"),
                new Case(audio, 1, 4, iae, "startByte is not 2 byte aligned to sample size"),
                new Case(audio, 1, 100, iae, "startByte is not 2 byte aligned to sample size"),
                new Case(audio, 0, 3, iae, "lengthBytes is not a multiple of 2"),
                // An odd length is reported even when it also runs past the array.
                new Case(audio, 0, 101, iae, "lengthBytes is not a multiple of 2"),
                new Case(audio, -2, 4, iae, "startByte must not be negative"),
                new Case(audio, 0, -4, iae, "lengthBytes must not be negative"),
                new Case(audio, 4, 14, aioobe,
                    "startByte + lengthBytes is over the end of the audioBuffer"),
                new Case(audio, 2, Integer.MAX_VALUE - 1, aioobe,
                    "startByte + lengthBytes is over the end of the audioBuffer"),
                // Two channels: 6 bytes are three samples, not whole frames.
                new Case(audio, 0, 6, iae, channels),
                new Case(audio, 2, 2, iae, channels));
        for (Case c : cases) {
          Throwable e =
              assertThrows(
                  c.type,
                  () -> QuorelHotwordRecognizer.nativeProcess(handle, c.buffer, c.start, c.length));
          assertEquals(c.message, e.getMessage(), c.start + ", " + c.length);
        }
        // A length that ends exactly at the array's end, and an empty call.
        QuorelHotwordResult whole = QuorelHotwordRecognizer.nativeProcess(handle, audio, 0, 16);
        assertEquals(16, whole.bytesConsumed);
        assertTrue(whole.speechDetected);
        QuorelHotwordResult empty = QuorelHotwordRecognizer.nativeProcess(handle, audio, 16, 0);
        assertSame(whole, empty);
        assertEquals(0, empty.bytesConsumed);
        assertFalse(empty.hotwordDetected);
        assertNull(empty.speakerResult);
        assertEquals(1, empty.hotwordResults.length);
      } finally {
        QuorelHotwordRecognizer.nativeClose(handle);
      }
    }
  }

  @Test
  void aZeroHandleIsClosed() {
    String closed = "QuorelHotwordRecognizer has been closed";
    List<Executable> calls =
        List.of(
            () -> QuorelHotwordRecognizer.nativeSetEnrollmentMode(0, true),
            () -> QuorelHotwordRecognizer.nativeProcess(0, new byte[4], 0, 4),
            () -> QuorelHotwordRecognizer.nativeProcess(0, null, 1, 1),
            () -> QuorelHotwordRecognizer.nativeAdaptSpeakerModel(0, 0),
            () -> QuorelHotwordRecognizer.nativeReset(0));
    for (Executable call : calls) {
      assertThrowsWith(IllegalStateException.class, closed, call);
    }
    assertThrowsWith(
        IllegalStateException.class,
        "QuorelHotwordDataState has been closed",
        () -> QuorelHotwordRecognizer.nativeNewSpeakerFromProcessedAudio(0));
    assertDoesNotThrow(() -> QuorelHotwordRecognizer.nativeClose(0));
  }

  @Test
  void speakerOperationsNeedASlotAndSpeakerVerification() throws Exception {
    try (QuorelHotwordData plain = new QuorelHotwordData(testData("hotword_mono.data"), RATE);
        QuorelHotwordData speaker = sceneData();
        QuorelHotwordRecognizer withoutVerification = new QuorelHotwordRecognizer(plain);
        QuorelHotwordRecognizer oneSlot = new QuorelHotwordRecognizer(speaker);
        QuorelHotwordRecognizer twoSlots =
            new QuorelHotwordRecognizer(speaker, new byte[][] {null, null})) {
      String index = "Invalid speaker model index";
      final class Case {
        final QuorelHotwordRecognizer recognizer;
        final int index;

        Case(QuorelHotwordRecognizer recognizer, int index) {
          this.recognizer = recognizer;
          this.index = index;
        }
      }
      // The index equal to the slot count, a negative one, and any on a data file without
      // speaker verification (no slots).
      for (Case c :
          List.of(
              new Case(oneSlot, 1),
              new Case(twoSlots, 2),
              new Case(twoSlots, -1),
              new Case(withoutVerification, 0))) {
        assertThrowsWith(
            ArrayIndexOutOfBoundsException.class,
            index,
            () -> c.recognizer.adaptSpeakerModel(c.index));
      }
      assertThrowsWith(
          UnsupportedOperationException.class,
          "Speaker verification is not supported with the given data",
          withoutVerification::newSpeakerModelFromProcessedAudio);
      // Nothing detected yet: adapting an untrained slot changes nothing (model score 0).
      AdaptSpeakerModelResult untouched = twoSlots.adaptSpeakerModel(1);
      assertEquals(0.0f, untouched.modelScore);
      assertEquals(50, untouched.speakerModel.length);
      assertEquals(0, int32At(untouched.speakerModel, 16));
    }
  }

  // ---------------------------------------------------------------------------
  // Results.

  @Test
  void processOnceStopsAfterADetectionAndFillsTheResult() throws Exception {
    byte[] audio = sceneA();
    try (QuorelHotwordData data = sceneData();
        QuorelHotwordRecognizer recognizer = new QuorelHotwordRecognizer(data)) {
      QuorelHotwordResult r = recognizer.processOnce(audio, 0, audio.length);
      assertSame(recognizer.getResult(), r);
      assertTrue(r.hotwordDetected);
      // Through the step of frame 80.
      assertEquals(81 * FRAME_BYTES, r.bytesConsumed);
      HotwordResult first = r.hotwordResults[0];
      assertTrue(first.hotwordFired);
      assertFalse(first.hotwordLowConfidence);
      assertEquals(SCENE_SCORE, first.hotwordScore);
      assertEquals(690, first.hotwordStartTime);
      assertEquals(810, first.hotwordEndTime);
      // The hotword's frames hold tones, the frames before them more of tone 0.
      assertTrue(first.hotwordPower > 0.0f && first.backgroundPower > 0.0f);
      assertFalse(r.hotwordResults[1].hotwordFired);
      assertEquals(0.0f, r.hotwordResults[1].hotwordScore);
      // Without speaker models there is no speaker result, detection or not.
      assertNull(r.speakerResult);
      int offered = r.bytesConsumed;
      int detections = 1;
      while (offered < audio.length) {
        r = recognizer.processOnce(audio, offered, audio.length - offered);
        offered += r.bytesConsumed;
        detections += r.hotwordDetected ? 1 : 0;
        assertNull(r.speakerResult);
      }
      assertEquals(SCENE_DETECTIONS, detections);
      assertEquals(audio.length, recognizer.getBytesConsumed());
      assertFalse(r.hotwordDetected);
    }
  }

  @Test
  void phrasesWithAndWithoutTheirTerminatingZero() throws Exception {
    // Hotword 0's phrase is stored as the three bytes "abc", hotword 1's as "xyz" and a zero.
    try (QuorelHotwordData data = sceneData();
        QuorelHotwordRecognizer recognizer = new QuorelHotwordRecognizer(data)) {
      QuorelHotwordResult r = recognizer.processOnce(new byte[FRAME_BYTES], 0, 0);
      // No network output yet: no phrase either.
      assertNull(r.hotwordResults[0].phrase);
      r = recognizer.processOnce(new byte[FRAME_BYTES], 0, FRAME_BYTES);
      assertEquals("abc", r.hotwordResults[0].phrase);
      assertEquals("xyz", r.hotwordResults[1].phrase);
      // A call without output keeps the phrases.
      r = recognizer.processOnce(new byte[FRAME_BYTES], 0, 0);
      assertEquals("abc", r.hotwordResults[0].phrase);
      assertEquals(0.0f, r.hotwordResults[0].hotwordScore);
    }
  }

  @Test
  void anyCuttingOfTheAudioGivesTheSameDetections() throws Exception {
    byte[] audio = sceneA();
    try (QuorelHotwordData data = sceneData()) {
      byte[] model = enrollSceneA(data);
      List<String> expected = null;
      Random random = new Random(7);
      for (int piece : new int[] {audio.length, FRAME_BYTES, 1, 3, 7, 641, 4099, -1}) {
        try (QuorelHotwordRecognizer recognizer =
            new QuorelHotwordRecognizer(data, new byte[][] {model})) {
          List<Detection> found = new ArrayList<>();
          for (int at = 0; at < audio.length; ) {
            int n = piece > 0 ? piece : 1 + random.nextInt(2000);
            n = Math.min(n, audio.length - at);
            found.addAll(recognizer.process(audio, at, n));
            at += n;
          }
          assertEquals(audio.length, recognizer.getBytesConsumed(), "pieces of " + piece);
          List<String> got = describeAll(found);
          if (expected == null) {
            expected = got;
            assertEquals(SCENE_DETECTIONS, got.size());
            assertEquals(810, found.get(0).firedHotwords().get(0).hotwordEndTime);
            assertEquals(850, found.get(4).firedHotwords().get(0).hotwordEndTime);
          }
          assertEquals(expected, got, "pieces of " + piece);
        }
      }
    }
  }

  @Test
  void detectionsAreCopiesThatLaterCallsDoNotChange() throws Exception {
    byte[] audio = sceneA();
    try (QuorelHotwordData data = sceneData()) {
      byte[] model = enrollSceneA(data);
      try (QuorelHotwordRecognizer recognizer =
          new QuorelHotwordRecognizer(data, new byte[][] {model})) {
        List<Detection> found = recognizer.process(audio);
        List<String> before = describeAll(found);
        recognizer.process(new byte[20 * FRAME_BYTES]);
        recognizer.processOnce(audio, 0, audio.length);
        assertEquals(before, describeAll(found));
        assertEquals(List.of(found.get(0).hotwordResults().get(0)), found.get(0).firedHotwords());
        assertThrows(
            UnsupportedOperationException.class, () -> found.get(0).hotwordResults().clear());
      }
    }
  }

  @Test
  void twoChannelsFeedTheChannelToUse() throws Exception {
    byte[] scene = sceneA();
    byte[] both = interleave(new byte[scene.length], scene);
    byte[] file = testData("hotword_scene.data");
    for (int channel : new int[] {0, 1}) {
      try (QuorelHotwordData data = new QuorelHotwordData(file, RATE, 2, channel, false);
          QuorelHotwordRecognizer recognizer = new QuorelHotwordRecognizer(data)) {
        List<Detection> found = recognizer.process(both, 0, both.length);
        assertEquals(channel == 1 ? SCENE_DETECTIONS : 0, found.size(), "channel " + channel);
        assertEquals(both.length, recognizer.getBytesConsumed());
        // Whole frames of both channels only.
        assertThrows(IllegalArgumentException.class, () -> recognizer.processOnce(both, 0, 6));
      }
    }
  }

  // ---------------------------------------------------------------------------
  // Speakers.

  @Test
  void enrollmentAndAdaptationRoundTrip() throws Exception {
    byte[] audio = sceneA();
    try (QuorelHotwordData data = sceneData();
        QuorelHotwordRecognizer enroller = new QuorelHotwordRecognizer(data)) {
      List<AdaptSpeakerModelResult> adapted = new ArrayList<>();
      for (int utterance = 0; utterance < 2; ++utterance) {
        enroller.reset();
        assertFalse(enroller.isEnrollmentMode());
        enroller.setEnrollmentMode(true);
        assertTrue(enroller.isEnrollmentMode());
        int before = adapted.size();
        enroller.process(
            audio, 0, audio.length, d -> {
              if (adapted.size() == before) {
                adapted.add(enroller.adaptSpeakerModel(0));
              }
            });
      }
      assertEquals(2, adapted.size());
      assertEquals(0.5f, adapted.get(0).modelScore);
      assertEquals(1.0f - 1.0f / 3.0f, adapted.get(1).modelScore);  // 2 / 3 in float

      // The layout of a model of 10 activations: 34 bytes and 16 of padded activations.
      byte[] model = adapted.get(1).speakerModel;
      assertEquals(50, model.length);
      assertEquals(7, model[0]);
      assertEquals(0, model[1] | model[2]);
      assertEquals(1, model[3]);
      assertEquals(SCENE_VERIFIER_ID, int64At(model, 4));
      assertEquals(2, model[12]);
      assertEquals(3, model[15]);
      assertEquals(2, int32At(model, 16));
      assertEquals(4, model[20]);
      assertEquals(10, int32At(model, 21));
      assertEquals(5, model[25]);
      for (int i = 26; i < 32; ++i) {
        assertEquals(0, model[i], "alignment byte " + i);
      }
      for (int i = 42; i < 48; ++i) {
        assertEquals(0, model[i], "padding byte " + i);
      }
      assertEquals(6, model[48]);
      assertEquals(0, model[49]);
      // The same utterance twice: the average is the utterance.
      byte[] first = adapted.get(0).speakerModel;
      assertArrayEquals(
          java.util.Arrays.copyOfRange(first, 32, 42), java.util.Arrays.copyOfRange(model, 32, 42));
      assertEquals(1, int32At(first, 16));
      assertTrue(data.isSpeakerModelCompatible(model));
    }
  }

  @Test
  void theEnrolledSpeakerScoresAboveAnotherVoice() throws Exception {
    try (QuorelHotwordData data = sceneData()) {
      byte[] model = enrollSceneA(data);
      float[] best = new float[2];
      byte[][] voices = {sceneA(), sceneB()};
      for (int v = 0; v < 2; ++v) {
        // The second model is missing: its slot stays untrained and scores 0.
        try (QuorelHotwordRecognizer recognizer =
            new QuorelHotwordRecognizer(data, new byte[][] {model, null})) {
          assertEquals(2, recognizer.getNumSpeakerModels());
          List<Detection> found = recognizer.process(voices[v]);
          assertEquals(SCENE_DETECTIONS, found.size(), "voice " + v);
          SpeakerResult s = found.get(0).speakerResult();
          assertNotNull(s);
          assertEquals(2, s.speakerScores.length);
          assertEquals(0.0f, s.speakerScores[1]);
          assertEquals(0, s.bestSpeaker);
          assertEquals(0.5f, s.threshold);
          assertEquals(0.75f, s.adaptationThreshold);
          assertEquals(0.875f, s.authenticationThreshold);
          assertEquals(s.speakerScores[0] >= 0.5f, s.speakerDetected);
          assertEquals(s.speakerScores[0] >= 0.875f, s.authenticated);
          assertEquals(2, s.confidenceIntervals.length);
          assertEquals(7, s.confidenceIntervals[0].label);
          assertEquals(0.25f, s.confidenceIntervals[0].left);
          assertEquals(0.5f, s.confidenceIntervals[0].right);
          assertEquals(9, s.confidenceIntervals[1].label);
          assertEquals(1.5f, s.confidenceIntervals[1].right);
          float score = s.speakerScores[0];
          assertEquals(score >= 0.25f && score < 0.5f, s.confidenceIntervals[0].fired);
          assertEquals(score >= 0.5f, s.confidenceIntervals[1].fired);
          best[v] = score;
        }
      }
      // The enrolled voice against itself: the cosine of a vector with itself.
      assertTrue(best[0] > 0.99f, "enrolled voice scores " + best[0]);
      assertTrue(best[1] < best[0] - 0.05f, "other voice scores " + best[1]);
    }
  }

  @Test
  void aCallWithoutVerificationHasNoSpeakerResult() throws Exception {
    byte[] audio = sceneA();
    try (QuorelHotwordData data = sceneData()) {
      byte[] model = enrollSceneA(data);
      try (QuorelHotwordRecognizer recognizer =
          new QuorelHotwordRecognizer(data, new byte[][] {model})) {
        QuorelHotwordResult r = recognizer.processOnce(audio, 0, audio.length);
        assertTrue(r.hotwordDetected);
        assertNotNull(r.speakerResult);
        assertEquals(0, r.speakerResult.bestSpeaker);
        SpeakerResult kept = r.speakerResult;
        // Silence: no detection, no verification.
        r = recognizer.processOnce(new byte[FRAME_BYTES], 0, FRAME_BYTES);
        assertFalse(r.hotwordDetected);
        assertNull(r.speakerResult);
        assertEquals(-1, kept.bestSpeaker);
        assertFalse(kept.speakerDetected);
        assertEquals(0.0f, kept.threshold);
      }
    }
  }

  @Test
  void aNewSpeakerModelLeavesTheRecognizersModelAlone() throws Exception {
    byte[] audio = sceneA();
    try (QuorelHotwordData data = sceneData()) {
      byte[] model = enrollSceneA(data);
      try (QuorelHotwordRecognizer recognizer =
          new QuorelHotwordRecognizer(data, new byte[][] {model})) {
        byte[][] made = new byte[1][];
        AdaptSpeakerModelResult[] adapted = new AdaptSpeakerModelResult[1];
        recognizer.process(
            audio, 0, audio.length, d -> {
              if (made[0] == null) {
                made[0] = recognizer.newSpeakerModelFromProcessedAudio();
                adapted[0] = recognizer.adaptSpeakerModel(0);
              }
            });
        assertEquals(50, made[0].length);
        assertEquals(1, int32At(made[0], 16));
        // Slot 0 still held the enrolled model (one utterance) when it was adapted.
        assertEquals(2, int32At(adapted[0].speakerModel, 16));
        assertEquals(1.0f - 1.0f / 3.0f, adapted[0].modelScore);
        // One utterance of the same voice as the enrolled model.
        assertArrayEquals(model, made[0]);
      }
    }
  }

  // ---------------------------------------------------------------------------
  // The Java class.

  @Test
  void constructorsCheckTheirArgumentsTheJavaWay() throws Exception {
    try (QuorelHotwordData plain = new QuorelHotwordData(testData("hotword_mono.data"), RATE)) {
      assertThrowsWith(
          NullPointerException.class,
          "hotwordData is null.",
          () -> new QuorelHotwordRecognizer(null));
      assertThrowsWith(
          NullPointerException.class,
          "speakerModelBytes must not be null",
          () -> new QuorelHotwordRecognizer(plain, null));
      assertThrowsWith(
          UnsupportedOperationException.class,
          "Provided hotwordData does not support speaker verification",
          () -> new QuorelHotwordRecognizer(plain, new byte[1][]));
      try (QuorelHotwordRecognizer recognizer = new QuorelHotwordRecognizer(plain)) {
        assertEquals(0, recognizer.getNumSpeakerModels());
        assertThrows(NullPointerException.class, () -> recognizer.process(null));
        assertThrows(IndexOutOfBoundsException.class, () -> recognizer.process(new byte[4], 2, 4));
        assertThrows(IndexOutOfBoundsException.class, () -> recognizer.process(new byte[4], -1, 1));
        assertThrowsWith(
            NullPointerException.class,
            "audio buffer must not be null",
            () -> recognizer.processOnce(null, 0, 0));
        assertThrows(
            IndexOutOfBoundsException.class, () -> recognizer.processOnce(new byte[4], -2, 2));
        assertThrowsWith(
            IllegalArgumentException.class,
            "startByte is not 2 byte aligned to sample size",
            () -> recognizer.processOnce(new byte[4], 1, 2));
        // A half sample left by process() must be completed by process().
        recognizer.process(new byte[3]);
        assertThrows(IllegalStateException.class, () -> recognizer.processOnce(new byte[4], 0, 4));
        recognizer.process(new byte[1]);
        assertEquals(4, recognizer.getBytesConsumed());
        assertDoesNotThrow(() -> recognizer.processOnce(new byte[4], 0, 4));
      }
    }
  }

  @Test
  void theDataStaysOpenWhileItsRecognizersAre() throws Exception {
    QuorelHotwordData data = sceneData();
    QuorelHotwordRecognizer first = new QuorelHotwordRecognizer(data);
    QuorelHotwordRecognizer second = new QuorelHotwordRecognizer(data, new byte[][] {null});
    assertThrows(IllegalStateException.class, data::close);
    first.close();
    first.close();
    assertThrows(IllegalStateException.class, data::close);
    second.close();
    data.close();
    assertFalse(data.isOpen());
    assertThrowsWith(
        IllegalStateException.class,
        "QuorelHotwordData has been closed",
        () -> new QuorelHotwordRecognizer(data));
  }

  @Test
  void aClosedRecognizerRefusesEveryCall() throws Exception {
    try (QuorelHotwordData data = sceneData()) {
      QuorelHotwordRecognizer recognizer = new QuorelHotwordRecognizer(data);
      assertTrue(recognizer.isOpen());
      recognizer.close();
      assertFalse(recognizer.isOpen());
      List<Executable> calls =
          List.of(
              () -> recognizer.process(new byte[4]),
              () -> recognizer.processOnce(new byte[4], 0, 4),
              () -> recognizer.setEnrollmentMode(true),
              recognizer::isEnrollmentMode,
              () -> recognizer.adaptSpeakerModel(0),
              recognizer::newSpeakerModelFromProcessedAudio,
              recognizer::getResult,
              recognizer::getBytesConsumed,
              recognizer::reset);
      for (Executable call : calls) {
        assertThrowsWith(
            IllegalStateException.class, "QuorelHotwordRecognizer has been closed", call);
      }
    }
  }

  @Test
  void aListenerMayCloseButNotProcess() throws Exception {
    byte[] audio = sceneA();
    try (QuorelHotwordData data = sceneData()) {
      QuorelHotwordRecognizer recognizer = new QuorelHotwordRecognizer(data);
      assertThrows(
          IllegalStateException.class,
          () -> recognizer.process(audio, 0, audio.length, d -> recognizer.process(audio)));
      // The refused call was inside the listener; the recognizer goes on.
      List<Detection> found = recognizer.process(audio, 0, audio.length, d -> recognizer.close());
      assertEquals(1, found.size());
      assertFalse(recognizer.isOpen());
    }
  }

  @Test
  void callsFromSeveralThreadsAreSerialisedAndCloseEndsThem() throws Exception {
    byte[] audio = sceneA();
    try (QuorelHotwordData data = sceneData()) {
      QuorelHotwordRecognizer recognizer = new QuorelHotwordRecognizer(data, new byte[][] {null});
      ExecutorService pool = Executors.newFixedThreadPool(4);
      try {
        // Pieces of odd sizes from four threads: every byte is taken once.
        List<Future<Integer>> feeders = new ArrayList<>();
        for (int t = 0; t < 4; ++t) {
          final int piece = 101 + 2 * t;
          feeders.add(
              pool.submit(
                  () -> {
                    int found = 0;
                    for (int at = 0; at < audio.length; at += piece) {
                      found += recognizer.process(audio, at, Math.min(piece, audio.length - at))
                          .size();
                    }
                    return found;
                  }));
        }
        for (Future<Integer> feeder : feeders) {
          feeder.get();
        }
        assertEquals(4L * audio.length, recognizer.getBytesConsumed());
        // Closed from another thread while one feeds it: the feeder's next call refuses.
        CountDownLatch running = new CountDownLatch(1);
        Future<Throwable> user =
            pool.submit(
                () -> {
                  try {
                    while (true) {
                      recognizer.process(audio, 0, 4000);
                      running.countDown();
                    }
                  } catch (Throwable t) {
                    return t;
                  }
                });
        running.await();
        recognizer.close();
        Throwable ended = user.get();
        assertEquals(IllegalStateException.class, ended.getClass());
        assertEquals("QuorelHotwordRecognizer has been closed", ended.getMessage());
      } finally {
        pool.shutdown();
      }
    }
  }

  // ---------------------------------------------------------------------------
  // Native memory.

  /** Resident memory of this process, in bytes. */
  private static long residentBytes() throws IOException {
    String[] pages = Files.readString(Path.of("/proc/self/statm")).trim().split(" ");
    return Long.parseLong(pages[1]) * 4096;
  }

  @Test
  void failedConstructorsLeaveNothingBehind() throws Exception {
    try (QuorelHotwordData speaker = sceneData();
        QuorelHotwordData plain = new QuorelHotwordData(testData("hotword_mono.data"), RATE);
        QuorelHotwordData bigRewind =
            new QuorelHotwordData(testData("hotword_big_rewind.data"), RATE)) {
      byte[] model = enrollSceneA(speaker);
      byte[] otherVerifier = testData("speaker_model_match.bin");
      List<Executable> failing =
          List.of(
              // Made, then its second model refused: closed again at once.
              () -> new QuorelHotwordRecognizer(speaker, new byte[][] {model, otherVerifier}),
              () -> new QuorelHotwordRecognizer(bigRewind),
              () -> new QuorelHotwordRecognizer(plain, new byte[][] {model}));
      LongSupplier cycles =
          () -> {
            for (int i = 0; i < 1000; ++i) {
              for (Executable f : failing) {
                assertThrows(RuntimeException.class, f);
              }
              new QuorelHotwordRecognizer(speaker, new byte[][] {model, null}).close();
            }
            return 0;
          };
      long handles = NativeHandle.liveCount();
      cycles.getAsLong();
      long before = residentBytes();
      cycles.getAsLong();
      cycles.getAsLong();
      long grown = residentBytes() - before;
      // A recognizer's arena, result objects and references are tens of KiB: one kept per
      // cycle would add far more than this.
      assertTrue(grown < 32L << 20, "resident memory grew by " + grown + " bytes");
      assertEquals(handles, NativeHandle.liveCount());
    }
    // No recognizer is counted open on the data objects: they closed above.
  }

  @Test
  void droppedRecognizersAreFreedAndLetTheirDataClose() throws Exception {
    QuorelHotwordData data = sceneData();
    long before = NativeHandle.liveCount();
    for (int i = 0; i < 100; ++i) {
      new QuorelHotwordRecognizer(data, new byte[][] {null}).process(new byte[FRAME_BYTES]);
    }
    long deadline = System.nanoTime() + 30_000_000_000L;
    boolean closed = false;
    while (!closed && System.nanoTime() < deadline) {
      System.gc();
      Thread.sleep(10);
      try {
        data.close();
        closed = true;
      } catch (IllegalStateException stillOpen) {
        // Recognizers not collected yet.
      }
    }
    assertTrue(closed, "recognizers still open: " + (NativeHandle.liveCount() - before));
    assertTrue(NativeHandle.liveCount() < before);
  }
}
