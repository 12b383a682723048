#include "tools/sonmira/lib/library_log.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "testing/log_capture.h"

namespace sonmira::tool {

namespace {

// Set while a capture holds the library's messages back; read by the abort
// handler, which then writes them out before the process ends.
volatile sig_atomic_t g_holding = 0;
struct sigaction g_previous_abort;

void on_abort(int signal) {
  if (g_holding) {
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
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = on_abort;
  sigemptyset(&action.sa_mask);
  sigaction(SIGABRT, &action, &g_previous_abort);
  g_holding = 1;
  log_capture_begin(false, true);
  active_ = true;
}

LibraryLog::~LibraryLog() { finish(); }

std::string LibraryLog::finish() {
  if (!active_) return text_;
  active_ = false;
  const char* text = log_capture_text();
  text_ = text != nullptr ? text : "";
  log_capture_end(nullptr, 0);
  g_holding = 0;
  sigaction(SIGABRT, &g_previous_abort, nullptr);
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
