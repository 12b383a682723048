#include "tools/sonmira/lib/library_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "sonmira/platform/android_log.h"

namespace sonmira::tool {

namespace {

// The descriptor of the real stderr while a capture holds fd 2 back; read by
// the abort handler.
volatile sig_atomic_t g_saved_stderr = -1;
struct sigaction g_previous_abort;

void on_abort(int signal) {
  const int saved = g_saved_stderr;
  if (saved >= 0) {
    dup2(saved, STDERR_FILENO);
    const char* text = log_capture_text();
    if (text != nullptr) {
      const size_t n = strlen(text);
      if (n > 0 && write(STDERR_FILENO, text, n) < 0) {
        // Nothing more can be done while the process is aborting.
      }
    }
  }
  sigaction(SIGABRT, &g_previous_abort, nullptr);
  raise(signal);
}

}  // namespace

LibraryLog::LibraryLog() {
  fflush(stderr);
  saved_stderr_ = dup(STDERR_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY);
  if (saved_stderr_ >= 0 && null_fd >= 0) {
    dup2(null_fd, STDERR_FILENO);
    g_saved_stderr = saved_stderr_;
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = on_abort;
    sigemptyset(&action.sa_mask);
    sigaction(SIGABRT, &action, &g_previous_abort);
  } else if (saved_stderr_ >= 0) {
    close(saved_stderr_);
    saved_stderr_ = -1;
  }
  if (null_fd >= 0) close(null_fd);
  log_capture_begin();
  active_ = true;
}

LibraryLog::~LibraryLog() { finish(); }

std::string LibraryLog::finish() {
  if (!active_) return text_;
  active_ = false;
  const char* text = log_capture_text();
  text_ = text != nullptr ? text : "";
  log_capture_end(nullptr, 0);
  if (saved_stderr_ >= 0) {
    fflush(stderr);
    sigaction(SIGABRT, &g_previous_abort, nullptr);
    g_saved_stderr = -1;
    dup2(saved_stderr_, STDERR_FILENO);
    close(saved_stderr_);
    saved_stderr_ = -1;
  }
  return text_;
}

std::vector<std::string> log_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace sonmira::tool
