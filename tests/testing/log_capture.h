// Captures the library's diagnostics for the lifetime of a scope, so that a
// test can assert exact messages.
#pragma once

#include <string>

namespace sonmira::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged since the capture began (or since the last clear()).
  std::string text() const;
  void clear();

 private:
  bool active_;
};

}  // namespace sonmira::testing
