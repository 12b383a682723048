package com.quorel.sonmira.demo;

import com.quorel.sonmira.DecimatingInputStream;
import com.quorel.sonmira.EchoCancellingInputStream;
import com.quorel.sonmira.QuorelEndpointer;
import com.quorel.sonmira.QuorelEndpointer.EndpointerEvent;
import com.quorel.sonmira.QuorelEndpointerData;
import com.quorel.sonmira.QuorelHotwordData;
import com.quorel.sonmira.QuorelHotwordRecognizer;
import com.quorel.sonmira.QuorelHotwordRecognizer.AdaptSpeakerModelResult;
import com.quorel.sonmira.QuorelHotwordRecognizer.Detection;
import com.quorel.sonmira.QuorelHotwordRecognizer.QuorelHotwordResult.HotwordResult;
import com.quorel.sonmira.QuorelHotwordRecognizer.QuorelHotwordResult.SpeakerResult;
import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;

/**
 * The program behind {@code ./run demo}: one phone call through the library's Java API, the way
 * an app would run it.
 *
 * <p>The microphone signal at 48 kHz (the near-end talker plus the echo of the far-end voice
 * played by the loudspeaker) is decimated to 16 kHz with {@link DecimatingInputStream}, the echo
 * is removed with {@link EchoCancellingInputStream} and the loudspeaker signal as reference,
 * and {@link QuorelEndpointer} finds where the near-end talker speaks. Then {@link
 * QuorelHotwordRecognizer} enrolls the near-end talker's voice from a few recordings of the
 * hotword, and finds the hotword with which the talker opens the call, checking the voice against
 * the enrolled speaker model, and the hotword spoken by a second voice. The program compares what
 * it finds with the true boundaries the demo script wrote while assembling the call, prints a
 * short summary and writes the 16 kHz signals as WAV files and the speaker model.
 *
 * <p>Usage: {@code SonmiraDemo --microphone MIC48.wav --reference FAR16.wav
 * --echo-canceller EC.data --endpointer EP.data --truth TRUTH.txt --echo-delay-ms D --out DIR
 * --hotword HW.data --enroll E1.wav,E2.wav,... --second-voice V.wav --voices NEAR,SECOND}.
 * TRUTH.txt holds lines {@code near START END}, {@code far START END} and {@code phrase START
 * END} (sample indices at 16 kHz, end exclusive) for the near-end and the far-end talker's
 * sentences and the hotword's phrase in the call. The enrollment recordings and the second voice
 * are mono 16-bit WAV files at 16 kHz.
 */
public final class SonmiraDemo {
  private static final int RATE = 16000;
  private static final int MICROPHONE_RATE = 48000;

  private SonmiraDemo() {}

  /** A stretch of audio, in samples at 16 kHz, end exclusive. */
  private record Span(long start, long end) {
    double startSeconds() {
      return start / (double) RATE;
    }

    double endSeconds() {
      return end / (double) RATE;
    }

    boolean overlaps(Span other) {
      return start < other.end && other.start < end;
    }
  }

  public static void main(String[] args) throws Exception {
    Map<String, String> options = parseOptions(args);
    Path outFolder = Path.of(options.get("--out"));
    short[] microphone48 = Wav.read(Path.of(options.get("--microphone")), MICROPHONE_RATE);
    short[] reference16 = Wav.read(Path.of(options.get("--reference")), RATE);
    byte[] echoConfig = Files.readAllBytes(Path.of(options.get("--echo-canceller")));
    byte[] endpointerFile = Files.readAllBytes(Path.of(options.get("--endpointer")));
    double echoDelayMs = Double.parseDouble(options.get("--echo-delay-ms"));
    List<Span> near = new ArrayList<>();
    List<Span> far = new ArrayList<>();
    List<Span> phrases = new ArrayList<>();
    readTruth(Path.of(options.get("--truth")), near, far, phrases);

    System.out.printf(
        Locale.ROOT,
        "A phone call of %.1f s: %d sentences of the near-end talker, %d of the far-end voice"
            + " (loudspeaker)%n",
        reference16.length / (double) RATE,
        near.size(),
        far.size());

    // 1. The 48 kHz microphone down to 16 kHz.
    long started = System.nanoTime();
    byte[] decimated;
    try (InputStream in =
        new DecimatingInputStream(
            new ByteArrayInputStream(Pcm.toBytes(microphone48)), MICROPHONE_RATE, RATE)) {
      decimated = in.readAllBytes();
    }
    double decimationSeconds = (System.nanoTime() - started) / 1e9;
    short[] decimated16 = Pcm.toShorts(decimated);
    Wav.write(outFolder.resolve("decimated16.wav"), decimated16, RATE);
    double audioSeconds = microphone48.length / (double) MICROPHONE_RATE;
    System.out.printf(
        Locale.ROOT,
        "decimation   %d Hz -> %d Hz (%.3f:1): %d samples -> %d in %.3f s, %.0fx real time%n",
        MICROPHONE_RATE,
        RATE,
        microphone48.length / (double) decimated16.length,
        microphone48.length,
        decimated16.length,
        decimationSeconds,
        audioSeconds / Math.max(decimationSeconds, 1e-9));

    // 2. The echo of the loudspeaker removed, with the loudspeaker signal as the reference.
    byte[] cancelled;
    boolean latched;
    int alignment;
    try (EchoCancellingInputStream in =
        new EchoCancellingInputStream(
            new ByteArrayInputStream(decimated),
            new ByteArrayInputStream(Pcm.toBytes(reference16)),
            RATE,
            echoConfig)) {
      cancelled = in.readAllBytes();
      latched = in.isLatched();
      alignment = in.getAlignmentIndex();
    }
    short[] cancelled16 = Pcm.toShorts(cancelled);
    Wav.write(outFolder.resolve("cancelled16.wav"), cancelled16, RATE);
    // The stream returns every microphone sample once, in order: unchanged until the delay is
    // latched, echo-cancelled from then on.
    int cancellingFrom = 0;
    while (cancellingFrom < cancelled16.length
        && cancellingFrom < decimated16.length
        && cancelled16[cancellingFrom] == decimated16[cancellingFrom]) {
      ++cancellingFrom;
    }
    if (!latched) {
      System.out.println("echo         not latched: the output is the microphone signal unchanged");
    } else {
      System.out.printf(
          Locale.ROOT,
          "echo         latched: alignment %d samples = %.1f ms (the simulated echo is %.1f ms"
              + " late)%n",
          alignment,
          alignment * 1000.0 / RATE,
          echoDelayMs);
      if (cancellingFrom >= RATE / 20) {
        System.out.printf(
            Locale.ROOT,
            "             the first %.2f s passed unchanged while the delay was searched%n",
            cancellingFrom / (double) RATE);
      }
    }
    // Echo power in the far-end-only stretches once cancelling: what entered the canceller
    // against what left it.
    double before = 0;
    double after = 0;
    StringBuilder perStretch = new StringBuilder();
    for (Span s : far) {
      Span measured = new Span(Math.max(s.start(), cancellingFrom), s.end());
      if (!latched || measured.end() <= measured.start()) {
        continue;
      }
      double b = Signals.energy(decimated16, measured);
      double a = Signals.energy(cancelled16, measured);
      before += b;
      after += a;
      perStretch.append(
          String.format(
              Locale.ROOT,
              "%s%.1f-%.1f s %.1f dB",
              perStretch.length() == 0 ? "" : ", ",
              measured.startSeconds(),
              measured.endSeconds(),
              Signals.db(b / Math.max(a, 1))));
    }
    if (latched && before > 0) {
      System.out.printf(
          Locale.ROOT,
          "             echo reduced by %.1f dB where only the loudspeaker speaks%n"
              + "             (%s)%n",
          Signals.db(before / Math.max(after, 1)),
          perStretch);
    }

    // 3. Speech of the near-end talker, on the echo-cancelled audio and, for contrast, on the
    //    microphone signal without echo cancellation.
    try (QuorelEndpointerData data = new QuorelEndpointerData(endpointerFile, RATE)) {
      List<Span> speech = endpoint(data, cancelled);
      List<Span> withoutCancelling = endpoint(data, decimated);
      System.out.printf(
          Locale.ROOT,
          "endpointer   on the echo-cancelled audio, in buffers of %d bytes (model %s):%n",
          data.getIdealBufferBytes(),
          modelName(data.getModelId()));
      int found = 0;
      for (Span s : speech) {
        Span truth = null;
        for (Span t : near) {
          if (truth == null && s.overlaps(t)) {
            truth = t;
          }
        }
        if (truth == null) {
          System.out.printf(
              Locale.ROOT,
              "               speech %5.2f - %5.2f s   where the near-end talker is silent%n",
              s.startSeconds(),
              s.endSeconds());
          continue;
        }
        ++found;
        System.out.printf(
            Locale.ROOT,
            "               speech %5.2f - %5.2f s   true %5.2f - %5.2f s   onset %+5d ms, offset"
                + " %+5d ms%n",
            s.startSeconds(),
            s.endSeconds(),
            truth.startSeconds(),
            truth.endSeconds(),
            (s.start() - truth.start()) * 1000 / RATE,
            (s.end() - truth.end()) * 1000 / RATE);
      }
      int sentencesFound = 0;
      for (Span t : near) {
        for (Span s : speech) {
          if (s.overlaps(t)) {
            ++sentencesFound;
            break;
          }
        }
      }
      System.out.printf(
          Locale.ROOT,
          "             %d of %d near-end sentences found in %d speech segment%s, %d segment%s in"
              + " the echo alone%n",
          sentencesFound,
          near.size(),
          found,
          found == 1 ? "" : "s",
          speech.size() - found,
          speech.size() - found == 1 ? "" : "s");
      System.out.printf(
          Locale.ROOT,
          "             without echo cancellation: %d speech segments, %d of them in the echo"
              + " alone%n",
          withoutCancelling.size(),
          countWithout(withoutCancelling, near));
    }

    // 4. The hotword: the near-end talker's voice enrolled, then the phrase in the call (on the
    //    echo-cancelled audio, as an app listens for it) and in a second voice.
    byte[] hotwordFile = Files.readAllBytes(Path.of(options.get("--hotword")));
    String[] voices = options.get("--voices").split(",");
    List<Path> enrollment = new ArrayList<>();
    for (String name : options.get("--enroll").split(",")) {
      enrollment.add(Path.of(name));
    }
    try (QuorelHotwordData data = new QuorelHotwordData(hotwordFile, RATE)) {
      System.out.printf(
          Locale.ROOT,
          "hotword      model %s: the main stage trained by ./run train hotword, a hand-made"
              + " speaker network%n",
          modelName(data.getModelId()));
      byte[] speakerModel = enroll(data, enrollment, voices[0]);
      Files.write(outFolder.resolve("speaker.model"), speakerModel);
      try (QuorelHotwordRecognizer recognizer =
          new QuorelHotwordRecognizer(data, new byte[][] {speakerModel})) {
        List<List<Detection>> utterances = utterances(listen(recognizer, cancelled, data));
        int found = 0;
        int elsewhere = 0;
        for (List<Detection> utterance : utterances) {
          Detection first = utterance.get(0);
          HotwordResult h = first.firedHotwords().get(0);
          Span detected =
              new Span(h.hotwordStartTime * RATE / 1000, h.hotwordEndTime * RATE / 1000);
          Span truth = null;
          for (Span p : phrases) {
            if (truth == null && detected.overlaps(p)) {
              truth = p;
            }
          }
          if (truth == null) {
            ++elsewhere;
            System.out.printf(
                Locale.ROOT,
                "             '%s' at %5.2f s where the phrase is not spoken%n",
                h.phrase,
                detected.endSeconds());
            continue;
          }
          ++found;
          long lead = (truth.end() - detected.end()) * 1000 / RATE;
          System.out.printf(
              Locale.ROOT,
              "             in the call: '%s' %5.2f - %5.2f s   true %5.2f - %5.2f s   reported"
                  + " %d ms %s the phrase ends%n",
              h.phrase,
              detected.startSeconds(),
              detected.endSeconds(),
              truth.startSeconds(),
              truth.endSeconds(),
              Math.abs(lead),
              lead >= 0 ? "before" : "after");
          System.out.println("               " + speakerText(first.speakerResult(), voices[0]));
        }
        System.out.printf(
            Locale.ROOT,
            "             %d of %d phrases found, %d detection%s elsewhere in the call%n",
            found,
            phrases.size(),
            elsewhere,
            elsewhere == 1 ? "" : "s");
      }
      byte[] second = Pcm.toBytes(Wav.read(Path.of(options.get("--second-voice")), RATE));
      try (QuorelHotwordRecognizer recognizer =
          new QuorelHotwordRecognizer(data, new byte[][] {speakerModel})) {
        List<Detection> detections = recognizer.process(second);
        if (detections.isEmpty()) {
          System.out.printf(
              Locale.ROOT,
              "             a second voice (%s): the phrase is not detected%n",
              voices[1]);
        } else {
          System.out.printf(
              Locale.ROOT,
              "             a second voice (%s): '%s' detected, %s%n",
              voices[1],
              detections.get(0).firedHotwords().get(0).phrase,
              speakerText(detections.get(0).speakerResult(), voices[0]));
        }
      }
    }
  }

  /**
   * A speaker model of the voice of the recordings, made as an app enrolls a speaker: each
   * recording from a reset, in enrollment mode, with the model adapted at its first detection.
   */
  private static byte[] enroll(QuorelHotwordData data, List<Path> recordings, String voice)
      throws IOException {
    AdaptSpeakerModelResult[] adapted = new AdaptSpeakerModelResult[1];
    try (QuorelHotwordRecognizer enroller = new QuorelHotwordRecognizer(data)) {
      for (Path recording : recordings) {
        byte[] pcm = Pcm.toBytes(Wav.read(recording, RATE));
        enroller.reset();
        enroller.setEnrollmentMode(true);
        boolean[] done = {false};
        enroller.process(
            pcm,
            0,
            pcm.length,
            d -> {
              if (!done[0]) {
                adapted[0] = enroller.adaptSpeakerModel(0);
                done[0] = true;
              }
            });
        if (!done[0]) {
          throw new IllegalStateException("no hotword detected in " + recording);
        }
      }
    }
    System.out.printf(
        Locale.ROOT,
        "             speaker %s enrolled from %d recordings of the phrase: model score %.2f,"
            + " %d bytes%n",
        voice,
        recordings.size(),
        adapted[0].modelScore,
        adapted[0].speakerModel.length);
    return adapted[0].speakerModel;
  }

  /** Every detection in 16 kHz PCM fed in buffers of the ideal size, as an app feeds it. */
  private static List<Detection> listen(
      QuorelHotwordRecognizer recognizer, byte[] pcm, QuorelHotwordData data) {
    List<Detection> detections = new ArrayList<>();
    int block = data.getIdealBufferBytes();
    for (int position = 0; position < pcm.length; position += block) {
      detections.addAll(recognizer.process(pcm, position, Math.min(block, pcm.length - position)));
    }
    return detections;
  }

  /**
   * Detections grouped by utterance: the recognizer reports a phrase again on every step while
   * its score stays above the threshold, with the same start.
   */
  private static List<List<Detection>> utterances(List<Detection> detections) {
    List<List<Detection>> groups = new ArrayList<>();
    long lastEnd = Long.MIN_VALUE;
    for (Detection d : detections) {
      HotwordResult h = d.firedHotwords().get(0);
      if (groups.isEmpty() || h.hotwordStartTime > lastEnd) {
        groups.add(new ArrayList<>());
      }
      groups.get(groups.size() - 1).add(d);
      lastEnd = Math.max(lastEnd, h.hotwordEndTime);
    }
    return groups;
  }

  /** What a speaker result says about the enrolled speaker. */
  private static String speakerText(SpeakerResult s, String enrolled) {
    if (s == null) {
      return "no speaker verified";
    }
    return String.format(
        Locale.ROOT,
        "speaker score %.2f against %s's model: %s",
        s.speakerScores[0],
        enrolled,
        s.authenticated
            ? "the enrolled speaker (authenticated)"
            : s.speakerDetected ? "the enrolled speaker" : "not the enrolled speaker");
  }

  /**
   * The speech segments the endpointer reports for 16 kHz PCM, fed in buffers of its ideal size
   * as an app feeds it the audio it records.
   */
  private static List<Span> endpoint(QuorelEndpointerData data, byte[] pcm) {
    List<Span> segments = new ArrayList<>();
    try (QuorelEndpointer endpointer = new QuorelEndpointer(data)) {
      int block = data.getIdealBufferBytes();
      long onsetMs = -1;
      for (int position = 0; position < pcm.length; position += block) {
        int length = Math.min(block, pcm.length - position);
        for (EndpointerEvent e : endpointer.process(pcm, position, length)) {
          if (e.isSpeech()) {
            onsetMs = e.eventTimestampMs();
          } else {
            segments.add(new Span(onsetMs * RATE / 1000, e.eventTimestampMs() * RATE / 1000));
            onsetMs = -1;
          }
        }
      }
      if (onsetMs >= 0) {
        segments.add(new Span(onsetMs * RATE / 1000, pcm.length / 2));
      }
    }
    return segments;
  }

  /** A model id without its 22 checksum characters. */
  private static String modelName(String modelId) {
    if (modelId == null) {
      return "without an id";
    }
    return modelId.length() > 22 ? modelId.substring(0, modelId.length() - 22) : modelId;
  }

  /** Segments that overlap none of the given spans. */
  private static int countWithout(List<Span> segments, List<Span> spans) {
    int n = 0;
    for (Span s : segments) {
      boolean overlaps = false;
      for (Span t : spans) {
        overlaps |= s.overlaps(t);
      }
      if (!overlaps) {
        ++n;
      }
    }
    return n;
  }

  private static Map<String, String> parseOptions(String[] args) {
    String[] required = {
      "--microphone", "--reference", "--echo-canceller", "--endpointer", "--truth",
      "--echo-delay-ms", "--out", "--hotword", "--enroll", "--second-voice", "--voices"
    };
    Map<String, String> options = new HashMap<>();
    for (int i = 0; i + 1 < args.length; i += 2) {
      options.put(args[i], args[i + 1]);
    }
    for (String name : required) {
      if (!options.containsKey(name)) {
        throw new IllegalArgumentException(
            "missing " + name + "; usage: SonmiraDemo " + String.join(" X ", required) + " X");
      }
    }
    return options;
  }

  private static void readTruth(Path path, List<Span> near, List<Span> far, List<Span> phrases)
      throws IOException {
    for (String line : Files.readAllLines(path)) {
      String[] parts = line.trim().split("\\s+");
      if (parts.length != 3) {
        continue;
      }
      Span span = new Span(Long.parseLong(parts[1]), Long.parseLong(parts[2]));
      switch (parts[0]) {
        case "near" -> near.add(span);
        case "phrase" -> phrases.add(span);
        default -> far.add(span);
      }
    }
  }

  /** 16-bit little-endian PCM in byte arrays, as the library's streams take it. */
  private static final class Pcm {
    private Pcm() {}

    static byte[] toBytes(short[] samples) {
      ByteBuffer b = ByteBuffer.allocate(2 * samples.length).order(ByteOrder.LITTLE_ENDIAN);
      b.asShortBuffer().put(samples);
      return b.array();
    }

    static short[] toShorts(byte[] bytes) {
      short[] samples = new short[bytes.length / 2];
      ByteBuffer.wrap(bytes).order(ByteOrder.LITTLE_ENDIAN).asShortBuffer().get(samples);
      return samples;
    }
  }

  /** Mono 16-bit PCM WAV files. */
  private static final class Wav {
    private Wav() {}

    static short[] read(Path path, int expectedRate) throws IOException {
      ByteBuffer b = ByteBuffer.wrap(Files.readAllBytes(path)).order(ByteOrder.LITTLE_ENDIAN);
      if (b.remaining() < 12 || b.getInt(0) != 0x46464952 || b.getInt(8) != 0x45564157) {
        throw new IOException(path + " is not a WAV file");
      }
      int position = 12;
      int channels = 0;
      int rate = 0;
      int bits = 0;
      while (position + 8 <= b.limit()) {
        int id = b.getInt(position);
        int size = b.getInt(position + 4);
        int body = position + 8;
        if (id == 0x20746d66) { // "fmt "
          channels = b.getShort(body + 2);
          rate = b.getInt(body + 4);
          bits = b.getShort(body + 14);
        } else if (id == 0x61746164) { // "data"
          if (channels != 1 || bits != 16 || rate != expectedRate) {
            throw new IOException(
                path + " is not mono 16-bit PCM at " + expectedRate + " Hz (" + channels
                    + " channels, " + bits + " bits, " + rate + " Hz)");
          }
          int n = Math.min(size, b.limit() - body) / 2;
          short[] samples = new short[n];
          b.position(body);
          b.slice().order(ByteOrder.LITTLE_ENDIAN).asShortBuffer().get(samples);
          return samples;
        }
        position = body + size + (size & 1);
      }
      throw new IOException(path + " has no audio data");
    }

    static void write(Path path, short[] samples, int rate) throws IOException {
      ByteBuffer b = ByteBuffer.allocate(44 + 2 * samples.length).order(ByteOrder.LITTLE_ENDIAN);
      b.putInt(0x46464952).putInt(36 + 2 * samples.length).putInt(0x45564157);
      b.putInt(0x20746d66).putInt(16).putShort((short) 1).putShort((short) 1);
      b.putInt(rate).putInt(2 * rate).putShort((short) 2).putShort((short) 16);
      b.putInt(0x61746164).putInt(2 * samples.length);
      b.asShortBuffer().put(samples);
      Files.write(path, b.array());
    }
  }

  /** The measurements the summary prints. */
  private static final class Signals {
    private Signals() {}

    static double energy(short[] x, Span span) {
      double sum = 0;
      for (long i = span.start(); i < Math.min(span.end(), x.length); ++i) {
        sum += (double) x[(int) i] * x[(int) i];
      }
      return sum;
    }

    static double db(double ratio) {
      return 10 * Math.log10(ratio);
    }
  }
}
