"""A progress display on standard error: a redrawn bar on a terminal, a few
plain lines otherwise (logs of CI runs stay short)."""
import sys
import time


class Progress:
    def __init__(self, label, total):
        self.label = label
        self.total = max(1, total)
        self.start = time.monotonic()
        self.tty = sys.stderr.isatty()
        self.last_line = -1

    def update(self, done, note=""):
        fraction = min(1.0, done / self.total)
        elapsed = time.monotonic() - self.start
        if self.tty:
            width = 30
            filled = int(fraction * width)
            sys.stderr.write(f"\r{self.label:<22} [{'#' * filled}{'.' * (width - filled)}] "
                             f"{done}/{self.total} {elapsed:6.1f} s {note}\033[K")
            sys.stderr.flush()
        else:
            quarter = int(fraction * 4)
            if quarter != self.last_line:
                self.last_line = quarter
                sys.stderr.write(f"{self.label}: {done}/{self.total} after {elapsed:.1f} s {note}\n")

    def finish(self, note=""):
        elapsed = time.monotonic() - self.start
        if self.tty:
            sys.stderr.write("\r\033[K")
        sys.stderr.write(f"{self.label}: done in {elapsed:.1f} s {note}\n")
        sys.stderr.flush()


def step(message):
    sys.stderr.write(f"== {message}\n")
    sys.stderr.flush()
