package com.quorel.sonmira;

import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.Arrays;
import java.util.Base64;
import org.junit.jupiter.api.Test;

class QuorelEndpointerDataTest {

  /** A data file written by the build's test-data generator. */
  static byte[] testData(String name) throws IOException {
    return Files.readAllBytes(Path.of(System.getProperty("sonmira.build"), "test-data", name));
  }

  /** The checksum text of a data file: URL-safe base64 of the MD5 of all but its last 23 bytes. */
  private static String checksum(byte[] file) throws NoSuchAlgorithmException {
    byte[] digest =
        MessageDigest.getInstance("MD5").digest(Arrays.copyOf(file, file.length - 23));
    return Base64.getUrlEncoder().withoutPadding().encodeToString(digest);
  }

  @Test
  void modelIdIsTheNameAndTheChecksum() throws Exception {
    byte[] file = testData("endpointer_energy.data");
    try (QuorelEndpointerData data = new QuorelEndpointerData(file, 16000)) {
      assertEquals("sonmira-test-energy-endpointer" + checksum(file), data.getModelId());
    }
  }

  @Test
  void aModelIdIsReadAsUtf8WithBadBytesAsQuestionMarks() throws Exception {
    // The name's bytes: "mod" U+00E8 "le-" U+1F600 "-" and 0xFF, which begins no UTF-8 sequence.
    byte[] file = testData("endpointer_utf8_id.data");
    try (QuorelEndpointerData data = new QuorelEndpointerData(file, 16000)) {
      assertEquals("mod\u00e8le-\ud83d\ude00-?" + checksum(file), data.getModelId());
    }
  }

  @Test
  void aShortModelIdIsReturnedUnverifiedAndAnAbsentOneIsNull() throws Exception {
    try (QuorelEndpointerData data =
        new QuorelEndpointerData(testData("endpointer_context.data"), 16000)) {
      assertEquals("ctx-model", data.getModelId());
    }
    try (QuorelEndpointerData data =
        new QuorelEndpointerData(testData("endpointer_step3.data"), 16000)) {
      assertNull(data.getModelId());
    }
  }

  @Test
  void idealBufferBytesCoverOneStackerStepOfHops() throws Exception {
    // A 160-sample hop: 320 bytes per frame, times the stacker step.
    try (QuorelEndpointerData data =
        new QuorelEndpointerData(testData("endpointer_step3.data"), 16000)) {
      assertEquals(960, data.getIdealBufferBytes());
    }
    try (QuorelEndpointerData data =
        new QuorelEndpointerData(testData("endpointer_energy.data"), 16000)) {
      assertEquals(320, data.getIdealBufferBytes());
    }
    try (QuorelEndpointerData data =
        new QuorelEndpointerData(testData("endpointer_energy.data"), 32000)) {
      assertEquals(640, data.getIdealBufferBytes());
    }
  }

  @Test
  void aDamagedFileIsRefused() throws Exception {
    byte[] file = testData("endpointer_energy.data");
    byte[] flipped = file.clone();
    flipped[flipped.length / 2] ^= 0x01;
    IllegalArgumentException e =
        assertThrows(IllegalArgumentException.class, () -> new QuorelEndpointerData(flipped, 16000));
    assertEquals("Error parsing endpointer data buffer", e.getMessage());
    byte[] truncated = Arrays.copyOf(file, file.length - 1);
    assertThrows(IllegalArgumentException.class, () -> new QuorelEndpointerData(truncated, 16000));
    assertThrows(IllegalArgumentException.class, () -> new QuorelEndpointerData(new byte[0], 16000));
  }

  @Test
  void javaSideArgumentChecks() throws Exception {
    NullPointerException npe =
        assertThrows(NullPointerException.class, () -> new QuorelEndpointerData(null, 16000));
    assertEquals("endpointerDataBytes must not be null", npe.getMessage());
    byte[] file = testData("endpointer_energy.data");
    assertThrows(IllegalArgumentException.class, () -> new QuorelEndpointerData(file, 0));
    assertThrows(IllegalArgumentException.class, () -> new QuorelEndpointerData(file, -16000));
  }

  @Test
  void nativesValidateTheirArguments() throws Exception {
    IllegalArgumentException nullBytes =
        assertThrows(
            IllegalArgumentException.class, () -> QuorelEndpointerData.nativeNew(null, 16000));
    assertEquals("endpointerDataBytes must not be null", nullBytes.getMessage());
    IllegalArgumentException garbage =
        assertThrows(
            IllegalArgumentException.class,
            () -> QuorelEndpointerData.nativeNew(new byte[] {3, 1, 2, 3}, 16000));
    assertEquals("Error parsing endpointer data buffer", garbage.getMessage());

    NullPointerException ideal =
        assertThrows(NullPointerException.class, () -> QuorelEndpointerData.nativeIdealBufferBytes(0));
    assertEquals("QuorelEndpointerData is not valid", ideal.getMessage());
    NullPointerException modelId =
        assertThrows(
            NullPointerException.class, () -> QuorelEndpointerData.nativeGetEndpointerModelId(0));
    assertEquals("QuorelEndpointerData is not valid", modelId.getMessage());
    assertDoesNotThrow(() -> QuorelEndpointerData.nativeClose(0));

    long handle = QuorelEndpointerData.nativeNew(testData("endpointer_step3.data"), 16000);
    assertNotEquals(0, handle);
    assertEquals(960, QuorelEndpointerData.nativeIdealBufferBytes(handle));
    assertNull(QuorelEndpointerData.nativeGetEndpointerModelId(handle));
    QuorelEndpointerData.nativeClose(handle);
  }

  @Test
  void theDataCopiesTheCallersArray() throws Exception {
    byte[] file = testData("endpointer_energy.data");
    try (QuorelEndpointerData data = new QuorelEndpointerData(file, 16000)) {
      String id = data.getModelId();
      Arrays.fill(file, (byte) 0);
      assertEquals(id, data.getModelId());
    }
  }

  @Test
  void closingWaitsForTheEndpointersMadeFromIt() throws Exception {
    QuorelEndpointerData data = new QuorelEndpointerData(testData("endpointer_energy.data"), 16000);
    QuorelEndpointer first = new QuorelEndpointer(data);
    QuorelEndpointer second = new QuorelEndpointer(data);
    IllegalStateException e = assertThrows(IllegalStateException.class, data::close);
    assertEquals(
        "QuorelEndpointerData cannot be closed while 2 QuorelEndpointer(s) made from it are open",
        e.getMessage());
    first.close();
    first.close();  // a second close changes nothing
    assertThrows(IllegalStateException.class, data::close);
    assertTrue(data.isOpen());
    // The data is still usable by the endpointer that is open.
    second.process(new byte[3200], 0, 3200);
    second.close();
    data.close();
    assertFalse(data.isOpen());
    data.close();
    IllegalStateException closed = assertThrows(IllegalStateException.class, data::getModelId);
    assertEquals("QuorelEndpointerData has been closed", closed.getMessage());
    assertThrows(IllegalStateException.class, data::getIdealBufferBytes);
  }
}
