package com.quorel.sonmira;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Random;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.tools.JavaCompiler;
import javax.tools.ToolProvider;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The Java examples of the README's "Using it from Java" section: each compiles against the jar
 * as a user compiles it, and runs on audio whose answer is known.
 */
class ReadmeExamplesTest {
  @TempDir static Path dir;
  private static Map<String, String> examples;
  private static URLClassLoader loader;

  @BeforeAll
  static void compileTheExamples() throws Exception {
    Path readme = Path.of(System.getProperty("sonmira.test.data"), "..", "..", "README.md");
    String text = Files.readString(readme);
    int start = text.indexOf("## Using it from Java");
    int end = text.indexOf("\n## ", start + 1);
    assertTrue(start >= 0 && end > start, "the README has its Java section");
    examples = new LinkedHashMap<>();
    Matcher block = Pattern.compile("```java\n(.*?)```", Pattern.DOTALL).matcher(text);
    block.region(start, end);
    Path sources = Files.createDirectories(dir.resolve("src"));
    Path classes = Files.createDirectories(dir.resolve("classes"));
    List<String> arguments = new ArrayList<>();
    arguments.addAll(
        List.of(
            "-classpath",
            Path.of(System.getProperty("sonmira.build"), "sonmira.jar").toString(),
            "-d",
            classes.toString(),
            "-Werror"));
    while (block.find()) {
      String source = block.group(1);
      Matcher name = Pattern.compile("public class (\\w+)").matcher(source);
      assertTrue(name.find(), "an example without a public class:\n" + source);
      Path file = sources.resolve(name.group(1) + ".java");
      Files.writeString(file, source);
      examples.put(name.group(1), source);
      arguments.add(file.toString());
    }
    assertEquals(List.of("Decimate", "CancelEcho", "FindSpeech"), List.copyOf(examples.keySet()));
    JavaCompiler javac = ToolProvider.getSystemJavaCompiler();
    ByteArrayOutputStream messages = new ByteArrayOutputStream();
    int status = javac.run(null, messages, messages, arguments.toArray(new String[0]));
    assertEquals(0, status, messages.toString(StandardCharsets.UTF_8));
    loader =
        new URLClassLoader(
            new URL[] {classes.toUri().toURL()}, ReadmeExamplesTest.class.getClassLoader());
  }

  /** Runs an example's main and returns what it printed. */
  private static String run(String example, String... args) throws Throwable {
    Method main = loader.loadClass(example).getMethod("main", String[].class);
    PrintStream out = System.out;
    ByteArrayOutputStream printed = new ByteArrayOutputStream();
    System.setOut(new PrintStream(printed, true, StandardCharsets.UTF_8));
    try {
      main.invoke(null, (Object) args);
    } catch (InvocationTargetException e) {
      throw e.getCause();
    } finally {
      System.setOut(out);
    }
    return printed.toString(StandardCharsets.UTF_8);
  }

  private static byte[] pcm(short[] samples) {
    byte[] b = new byte[2 * samples.length];
    for (int i = 0; i < samples.length; i++) {
      b[2 * i] = (byte) samples[i];
      b[2 * i + 1] = (byte) (samples[i] >> 8);
    }
    return b;
  }

  @Test
  void decimateHalvesAndThirdsTheSamples() throws Throwable {
    short[] tone = new short[48000];
    for (int i = 0; i < tone.length; ++i) {
      tone[i] = (short) Math.round(8000 * Math.sin(2 * Math.PI * 1000 * i / 48000.0));
    }
    Path in = Files.write(dir.resolve("in48k.raw"), pcm(tone));
    Path out = dir.resolve("out16k.raw");
    assertEquals("", run("Decimate", in.toString(), out.toString()));
    long samples = Files.size(out) / 2;
    assertTrue(Math.abs(samples - 16000) <= 16, "samples out: " + samples);
  }

  @Test
  void cancelEchoFindsTheEchosDelay() throws Throwable {
    // The microphone hears only the loudspeaker's noise, 48 ms (768 samples) late, at half level.
    Random random = new Random(1);
    short[] loudspeaker = new short[16000 * 5];
    short[] microphone = new short[loudspeaker.length];
    for (int i = 0; i < loudspeaker.length; ++i) {
      loudspeaker[i] = (short) (random.nextGaussian() * 3000);
      microphone[i] = i >= 768 ? (short) (loudspeaker[i - 768] / 2) : 0;
    }
    Path mic = Files.write(dir.resolve("mic.raw"), pcm(microphone));
    Path ref = Files.write(dir.resolve("loudspeaker.raw"), pcm(loudspeaker));
    Path out = dir.resolve("clean.raw");
    String printed = run("CancelEcho", mic.toString(), ref.toString(), out.toString());
    Matcher delay = Pattern.compile("echo delay (-?[0-9.]+) ms\n").matcher(printed);
    assertTrue(delay.matches(), printed);
    assertEquals(48.0, Double.parseDouble(delay.group(1)), 1.0, printed);
    assertEquals(Files.size(mic), Files.size(out), "every microphone sample comes out once");
  }

  @Test
  void findSpeechPrintsTheEventsOfTheScene() throws Throwable {
    Path build = Path.of(System.getProperty("sonmira.build"), "test-data");
    Path model = build.resolve("endpointer_energy.data");
    Path scene = build.resolve("endpointer_scene.pcm");
    String printed = run("FindSpeech", model.toString(), scene.toString());
    StringBuilder expected = new StringBuilder();
    try (QuorelEndpointerData data = new QuorelEndpointerData(Files.readAllBytes(model), 16000);
        QuorelEndpointer endpointer = new QuorelEndpointer(data)) {
      expected.append("model ").append(data.getModelId()).append('\n');
      List<QuorelEndpointer.EndpointerEvent> events =
          endpointer.process(Files.readAllBytes(scene));
      assertEquals(4, events.size(), "two bursts of speech");
      for (QuorelEndpointer.EndpointerEvent e : events) {
        expected.append(
            String.format(
                Locale.ROOT,
                "%s at %d ms%n",
                e.isSpeech() ? "speech" : "non-speech",
                e.eventTimestampMs()));
      }
    }
    assertEquals(expected.toString(), printed);
  }
}
