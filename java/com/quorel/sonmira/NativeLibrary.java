package com.quorel.sonmira;

/**
 * Loads the native library once, the way Android apps do: by its short name,
 * from {@code java.library.path}.
 */
final class NativeLibrary {
  private static boolean loaded;

  private NativeLibrary() {}

  /** Loads libsonmira on first use; later calls do nothing. */
  static synchronized void load() {
    if (!loaded) {
      System.loadLibrary("sonmira");
      loaded = true;
    }
  }
}
