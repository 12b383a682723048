/**
 * Sonmira, an on-device speech audio library: sample-rate decimation, acoustic echo
 * cancellation and speech endpointing of 16-bit little-endian PCM, run by a native library
 * ({@code libsonmira.so}, loaded with {@code System.loadLibrary("sonmira")}).
 *
 * <ul>
 *   <li>{@link com.quorel.sonmira.DecimatingInputStream} lowers the sample rate of a stream.
 *   <li>{@link com.quorel.sonmira.EchoCancellingInputStream} removes the loudspeaker echo from
 *       the microphone signal.
 *   <li>{@link com.quorel.sonmira.QuorelEndpointerData} loads an endpointer model, and {@link
 *       com.quorel.sonmira.QuorelEndpointer} finds where speech starts and stops with it.
 * </ul>
 *
 * <p>The classes share one way of working. Audio is 16-bit little-endian PCM in byte arrays or
 * {@code InputStream}s. Every class holds native memory and is {@link java.lang.AutoCloseable}:
 * {@code close()}, ideally through try-with-resources, frees it; an object that becomes
 * unreachable unclosed is freed by a safety net at some later garbage collection. Every object
 * may be used from any thread: its calls are serialised, and {@code close()} may come from any
 * thread at any time. Arguments are checked as Java users expect ({@link
 * java.lang.NullPointerException}, {@link java.lang.IndexOutOfBoundsException}, {@link
 * java.lang.IllegalArgumentException}), and a call on a closed object throws {@link
 * java.lang.IllegalStateException} (an {@link java.io.IOException} for the streams).
 */
package com.quorel.sonmira;
