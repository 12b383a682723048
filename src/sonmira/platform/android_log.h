// The Android logging interface.
//
// The library logs through liblog's __android_log_print (<android/log.h>): on
// a phone the system's liblog, on a Debian host (and in the arm64 cross
// build) the android-liblog package, whose default logger writes each
// message to standard error. Code that must see the messages (the tests' log
// capture, the tool) installs a logger with liblog's own hook,
// __android_log_set_logger (tests/testing/log_capture.h).
#pragma once

#include <android/log.h>
