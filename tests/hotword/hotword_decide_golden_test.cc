// Golden comparison of hotword_decide with a reference decider written here
// from the decision rules alone: every raw score is kept and each moving
// average is summed afresh, the max-product path is found by trying every
// ordered tuple of target positions, and the bands, near misses, history
// and times are plain formulas over plainly kept values. A deterministic
// stream of score vectors (hotword-like bursts of ordered target peaks over
// noise) runs through both for several configurations, and every output of
// every hotword is compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "hotword/hotword_testing.h"
#include "sonmira/hotword/deep_hotword.h"
#include "testing/random.h"

namespace sonmira {
namespace {

using testing::HotwordTestHotword;
using testing::HotwordTestStage;
using testing::HotwordTestTarget;

// ---- Reference decider ------------------------------------------------------

int q15_of(double x) { return static_cast<int>(static_cast<float>(x) * 32768.0f); }

// The first entry with the name wins; a name that is absent gives the fallback, so a field stored
// with the fallback's own value looks the same as a missing one.
double field_or(const testing::TestFields& fields, const std::string& name, double fallback) {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return fallback;
}

// One hotword's configuration after defaults are resolved. Its four thresholds are on the 32768
// scale of q15_of, so 0.5 is held as 16384 and can be compared directly with smoothed scores and
// path products.
struct RefHotword {
  std::vector<int> ids;
  int threshold, lower, enrollment, near_miss;
  bool tracking;  // near-miss tracking on
  // In frames, not outputs. A minimum or maximum of -1 turns tracking off, while a timeout of -1
  // only means that no timeout is reported.
  int nm_min, nm_max, nm_timeout;
  // A negative score_target keeps the path score, and a history_size of 0 keeps no history.
  int score_target, history_size, start_offset;
};

struct RefOutput {
  int fired, low_confidence, near_miss, near_miss_score, near_miss_timeout, score, end_hint;
  int64_t near_miss_time_ms, start_time_ms, end_time_ms;
  int length;
  std::vector<int64_t> target_times;
  std::vector<int> history;
  int history_pos;
};

class RefDecider {
 public:
  // Window sizes arrive in frames and are divided down to outputs, never below 1. With 2 frames
  // per output, a sliding window of 24 becomes 12 outputs and smoothing windows of 2, 4 and 6
  // become 1, 2 and 3.
  RefDecider(const HotwordTestStage& stage, int frames_per_output, int frame_step_ms)
      : f_(frames_per_output), ms_(frame_step_ms) {
    const int w = stage.sliding_window_size / frames_per_output;
    window_ = w > 1 ? w : 1;
    for (const HotwordTestTarget& t : stage.targets) {
      const int l = t.smoothing_window_size / frames_per_output;
      lengths_.push_back(l > 1 ? l : 1);
      target_thresholds_.push_back(q15_of(t.threshold));
    }
    raw_.resize(stage.targets.size());
    smoothed_.resize(stage.targets.size());
    for (const HotwordTestHotword& h : stage.hotwords) {
      RefHotword r;
      r.ids.assign(h.target_ids.begin(), h.target_ids.end());
      r.threshold = q15_of(h.threshold);
      // A missing threshold takes the hotword's main threshold. For the lower and enrollment
      // thresholds this leaves an empty band below the main one, so only a score that reaches the
      // threshold can fire.
      const auto threshold_or = [&](const char* name) {
        const double v = field_or(h.fields, name, -1.0);
        return v == -1.0 ? r.threshold : q15_of(v);
      };
      r.lower = threshold_or("lower_threshold");
      r.enrollment = threshold_or("enrollment_threshold");
      r.near_miss = threshold_or("near_miss_threshold");
      // Without a near-miss threshold, r.near_miss equals r.threshold and tracking stays off
      // whatever the separations are. With one, both separations must be given too, since a
      // missing one reads -1.
      const bool near_miss_set = field_or(h.fields, "near_miss_threshold", -1.0) != -1.0;
      r.nm_min = near_miss_set
                     ? static_cast<int>(field_or(h.fields, "near_miss_min_frame_separation", -1))
                     : 0;
      r.nm_max = near_miss_set
                     ? static_cast<int>(field_or(h.fields, "near_miss_max_frame_separation", -1))
                     : 0;
      r.nm_timeout = static_cast<int>(field_or(h.fields, "near_miss_timeout_frames", -1));
      r.tracking = r.near_miss < r.threshold && r.nm_min != -1 && r.nm_max != -1;
      r.score_target = static_cast<int>(field_or(h.fields, "score_target_id", -1));
      r.history_size = static_cast<int>(field_or(h.fields, "hotword_score_history_size", 0));
      r.start_offset = static_cast<int>(field_or(h.fields, "start_time_ms_offset", 0));
      // The loop must finish before times_ is sized, because each hotword gets as many time slots
      // as the hotword with the most targets.
      max_targets_ = std::max(max_targets_, static_cast<int>(r.ids.size()));
      hotwords_.push_back(r);
    }
    const size_t n = hotwords_.size();
    prev_score_.assign(n, 0);
    prev_fired_.assign(n, 0);
    end_hint_.assign(n, 0);
    histories_.resize(n);
    history_pos_.assign(n, 0);
    times_.assign(n, std::vector<int64_t>(static_cast<size_t>(max_targets_), 0));
    nm_.assign(n, NearMiss{});
    last_nm_.assign(n, LastNearMiss{});
    for (size_t h = 0; h < n; ++h)
      histories_[h].assign(static_cast<size_t>(hotwords_[h].history_size), 0);
  }

  int max_targets() const { return max_targets_; }

  // Call once per output, in order: i counts the calls and indexes the raw and smoothed scores,
  // while p is the output's frame position and serves only for times and near misses. The
  // enrollment flag selects the band's low end for this output alone.
  std::vector<RefOutput> step(const std::vector<uint16_t>& scores, int64_t p, bool enrollment) {
    const int i = outputs_++;
    for (size_t t = 0; t < scores.size(); ++t) {
      raw_[t].push_back(scores[t]);
      int64_t sum = 0;
      // The sum covers fewer scores at the start of the stream, but the divisor stays the full
      // length. With length 3, a first score of 900 gives a mean of 300, so early averages ramp
      // up.
      for (int j = std::max(0, i - lengths_[t] + 1); j <= i; ++j)
        sum += raw_[t][static_cast<size_t>(j)];
      const int mean = static_cast<int>(sum / lengths_[t]);
      // A mean below the target's own threshold becomes 0, which also zeroes any path product
      // through that position; a mean equal to the threshold is kept.
      smoothed_[t].push_back(mean < target_thresholds_[t] ? 0 : mean);
    }
    const int count = std::min(i + 1, window_);
    const int first = i - count + 1;  // output index of window position 0
    std::vector<RefOutput> out;
    for (size_t h = 0; h < hotwords_.size(); ++h) {
      const RefHotword& r = hotwords_[h];
      const int n = static_cast<int>(r.ids.size());
      // Reads a target by window position: 0 is the oldest output in the window and count - 1 is
      // the newest.
      const auto s = [&](int target, int position) {
        return smoothed_[static_cast<size_t>(target)][static_cast<size_t>(first + position)];
      };
      std::vector<int64_t>& times = times_[h];
      int d = 0;
      int spanned = 0;
      if (n > count) {
        // Too few outputs for the targets: score and length stay 0 and every slot is set to p,
        // including those past this hotword's own targets. Nothing later rewrites those spare
        // slots, so they keep the last position written during this warm-up. A one-target hotword
        // never gets here, so its spare slots stay 0.
        std::fill(times.begin(), times.end(), p);
      } else if (n == 1) {
        times[0] = p;
        // A single target needs no path. Its span is the smoothing window, cut to the outputs seen
        // so far.
        spanned = std::min(count, lengths_[static_cast<size_t>(r.ids[0])]);
        d = s(r.ids[0], count - 1);
      } else {
        // Returns positions for all targets but the last, which is pinned to the newest output.
        const std::vector<int> k = best_path(r.ids, count, s);
        // The path value with the last target at the newest position.
        int v = s(r.ids[0], k[0]);
        // Shifting after each product, rather than once at the end, reproduces the truncation that
        // best_path ranks by. Two scores of 16384 give 16384 * 16384 >> 15 = 8192, and a third
        // brings it to 4096.
        for (int j = 1; j <= n - 2; ++j) {
          v = static_cast<uint16_t>((static_cast<uint64_t>(v) *
                                     s(r.ids[static_cast<size_t>(j)], k[static_cast<size_t>(j)])) >>
                                    15);
        }
        d = static_cast<uint16_t>(
            (static_cast<uint32_t>(s(r.ids[static_cast<size_t>(n - 1)], count - 1)) *
             static_cast<uint32_t>(v)) >>
            15);
        // Position count - 1 maps to p and each step back subtracts one output's frames. With
        // count 12, position 9, 2 frames per output and p = 100, the time is 100 - 2 * 2 = 96.
        for (int j = 0; j <= n - 2; ++j)
          times[static_cast<size_t>(j)] = p + (k[static_cast<size_t>(j)] - count + 1) * int64_t{f_};
        times[static_cast<size_t>(n - 1)] = p;
        const int first_length = lengths_[static_cast<size_t>(r.ids[0])];
        // The span starts where the smoothing window behind the first target's peak began, clamped
        // to the window's start. With count 12, k[0] = 4 and length 3 it begins at position 2 and
        // covers 10 outputs.
        spanned = count - std::max(0, k[0] - (first_length - 1));
      }
      // Replaces only the score; the times and the span still come from the path. During warm-up
      // the score stays 0.
      if (n <= count && r.score_target >= 0) d = s(r.score_target, count - 1);

      RefOutput o{};
      o.length = f_ * spanned;
      const int prev = prev_score_[h];
      // The band runs from this value up to, but not including, the threshold.
      const int low_end = enrollment ? r.enrollment : r.lower;
      bool peak = false;
      if (d >= r.threshold) {
        o.fired = 1;
        o.low_confidence = 0;
      } else {
        // This tests the previous score, so a band detection comes one output late, once the score
        // has dropped. With threshold 16384 and lower 9830, scores 12000 then 11000 fire at the
        // second output and report 12000. Low confidence is also set when the score has not
        // dropped and nothing fires.
        o.low_confidence = low_end <= prev && prev < r.threshold;
        peak = o.low_confidence && prev > d;
        o.fired = peak;
      }
      // Updated only on a firing output and the one right after it; otherwise the last hint is
      // held. It needs the previous score and fired flag, so both are overwritten further down.
      if (o.fired || prev_fired_[h]) end_hint_[h] = d < prev;
      o.end_hint = end_hint_[h];
      if (r.history_size > 0) {
        // The ring stores this output's own score even when a band detection reports the previous
        // one. history_pos_ then names the next slot to write.
        histories_[h][static_cast<size_t>(history_pos_[h])] = static_cast<int16_t>(d);
        history_pos_[h] = (history_pos_[h] + 1) % r.history_size;
      }
      near_miss(h, static_cast<int16_t>(d), p, &o);
      o.score = peak ? prev : d;
      // Keeps d, not the reported score, so the next output is compared with what was really
      // measured.
      prev_score_[h] = d;
      prev_fired_[h] = o.fired;
      // The offset is in milliseconds and is subtracted after scaling. With p = 107, 2 frames per
      // output, a span of 10, 10 ms frames and offset 30, the start is 10 * (107 - 18) - 30 = 860
      // and the end is 1090.
      o.start_time_ms = ms_ * (p - int64_t{f_} * (spanned - 1)) - r.start_offset;
      o.end_time_ms = ms_ * (p + f_);
      o.target_times = times;
      o.history = histories_[h];
      o.history_pos = history_pos_[h];
      out.push_back(o);
    }
    return out;
  }

 private:
  // The state of one open near miss. Because start doubles as the open flag, positions must be
  // nonzero; the test's begin at 7.
  struct NearMiss {
    int64_t start = 0;  // 0: none open
    int dipped = 0, best = 0, current = 0, timed_out = 0;
  };
  // Outputs of the last step that changed them (kept when tracking stops early).
  struct LastNearMiss {
    int timeout = 0, score = 0;
    int64_t time_ms = 0;
  };

  // Tries every tuple k_0 <= ... <= k_(n-2) < count. A tuple's products are
  // u_0 = s_0(k_0) and u_j = (u_(j-1) >> 15 for j > 1) × s_j(k_j); the
  // search keeps the best u_(n-2), ties going to the later k_(n-2), then
  // the best u_(n-3), the later k_(n-3), and so on down to target 0.
  template <typename Score>
  std::vector<int> best_path(const std::vector<int>& ids, int count, const Score& s) const {
    const int m = static_cast<int>(ids.size()) - 1;  // targets before the last
    std::vector<int> k(static_cast<size_t>(m), 0), best;
    std::vector<uint64_t> best_u;
    // Walks all non-decreasing tuples from all zeros. Three searched targets over 8 positions make
    // 120 tuples, so the cost grows quickly with the window and the number of targets.
    while (true) {
      std::vector<uint64_t> u(static_cast<size_t>(m));
      uint64_t v = 0;
      for (int j = 0; j < m; ++j) {
        const uint64_t score = s(ids[static_cast<size_t>(j)], k[static_cast<size_t>(j)]);
        // Keeps the full product for ranking, while v carries the truncated one into the next
        // factor. Ranking by v would turn products that differ only in the low 15 bits into ties.
        u[static_cast<size_t>(j)] = j == 0 ? score : v * score;
        v = j == 0 ? score : static_cast<uint16_t>(u[static_cast<size_t>(j)] >> 15);
      }
      bool better = best.empty();
      // The first difference, seen from the last searched target down, settles the comparison; the
      // breaks stop an earlier target from overturning it.
      for (int j = m - 1; j >= 0 && !better; --j) {
        const size_t x = static_cast<size_t>(j);
        if (u[x] != best_u[x]) {
          better = u[x] > best_u[x];
          break;
        }
        if (k[x] != best[x]) {
          better = k[x] > best[x];
          break;
        }
      }
      if (better) {
        best = k;
        best_u = u;
      }
      // Next non-decreasing tuple.
      int j = m - 1;
      while (j >= 0 && k[static_cast<size_t>(j)] == count - 1) --j;
      if (j < 0) break;
      // With two targets and count 3 the order is 00, 01, 02, 11, 12, 22: raise the rightmost
      // position that can still move, then level everything after it.
      ++k[static_cast<size_t>(j)];
      for (int x = j + 1; x < m; ++x) k[static_cast<size_t>(x)] = k[static_cast<size_t>(j)];
    }
    return best;
  }

  // Follows one near miss from opening to closing. With separations 2 to 8, timeout 5, one frame
  // per output and an opening at 100, the timeout is reported only at 105, a near miss at each
  // output from 102 to 108 once the score has dipped, and 109 closes it.
  void near_miss(size_t h, int16_t ds, int64_t p, RefOutput* o) {
    const RefHotword& r = hotwords_[h];
    NearMiss& nm = nm_[h];
    LastNearMiss& last = last_nm_[h];
    o->near_miss = 0;
    // An output that returns early repeats these: time 0 before a first near miss has opened, and
    // -1 after one has closed.
    o->near_miss_timeout = last.timeout;
    o->near_miss_score = last.score;
    o->near_miss_time_ms = last.time_ms;
    if (!r.tracking) return;
    if (nm.start == 0) {
      // Opening needs a score strictly between the two thresholds. Once open, a score equal to the
      // near-miss threshold still counts as above it, and one past the main threshold still raises
      // the current peak.
      if (!(r.near_miss < ds && ds < r.threshold)) return;
      nm.start = p;
      nm.current = ds;
    } else if (ds >= r.near_miss) {
      nm.current = std::max(nm.current, static_cast<int>(ds));
    } else {
      nm.dipped = 1;
      // A dip moves the finished peak into best, so the reported score is the highest peak already
      // followed by a dip, not one still in progress.
      nm.best = std::max(nm.best, nm.current);
      nm.current = ds;
    }
    // Saved so that the timeout is reported once, although timed_out stays set until the near miss
    // closes.
    const int timed_out_before = nm.timed_out;
    const int64_t elapsed = p - nm.start;
    if (elapsed >= 0) {
      if (r.nm_timeout != -1 && elapsed >= r.nm_timeout) nm.timed_out = 1;
      if (r.nm_min <= elapsed && elapsed <= r.nm_max) {
        o->near_miss = nm.dipped;
      } else if (elapsed > r.nm_max) {
        // Clears timed_out as well, so a timeout first reached on the closing output is not
        // reported. A new near miss can open on the next output at the earliest.
        nm = NearMiss{};
      }
    }
    last.timeout = timed_out_before == 0 && nm.timed_out == 1;
    last.score = o->near_miss ? nm.best : 0;
    // The end of the output that opened the near miss: start 100 with one 10 ms frame per output
    // gives 1010 ms.
    last.time_ms = o->near_miss ? (f_ + nm.start) * ms_ : -1;
    o->near_miss_timeout = last.timeout;
    o->near_miss_score = last.score;
    o->near_miss_time_ms = last.time_ms;
  }

  int f_, ms_, window_ = 1, max_targets_ = 0, outputs_ = 0;
  std::vector<int> lengths_, target_thresholds_;
  // Indexed by target, then by output since the start; nothing is dropped, so window positions
  // translate by simple addition.
  std::vector<std::vector<int>> raw_, smoothed_;
  std::vector<RefHotword> hotwords_;
  std::vector<int> prev_score_, prev_fired_, end_hint_, history_pos_;
  std::vector<std::vector<int>> histories_;
  std::vector<std::vector<int64_t>> times_;
  std::vector<NearMiss> nm_;
  std::vector<LastNearMiss> last_nm_;
};

// ---- Score streams ----------------------------------------------------------

// `outputs` score vectors: noise up to 0.05, and every 12 to 30 outputs a
// burst in which one hotword's targets peak in order, 1 to 4 outputs apart,
// each peak a triangle of random height (0.1 to 1.0) and half-width 1 to 3.
std::vector<std::vector<uint16_t>> score_stream(const HotwordTestStage& stage, int outputs,
                                                testing::SeededRandom* random) {
  const size_t targets = stage.targets.size();
  std::vector<std::vector<double>> level(static_cast<size_t>(outputs),
                                         std::vector<double>(targets));
  for (auto& row : level) {
    for (double& v : row) v = static_cast<double>(random->uniform(0, 1600)) / 32768.0;
  }
  for (int at = static_cast<int>(random->uniform(2, 10)); at < outputs;
       at += static_cast<int>(random->uniform(12, 30))) {
    const HotwordTestHotword& h = stage.hotwords[static_cast<size_t>(
        random->uniform(0, static_cast<int64_t>(stage.hotwords.size()) - 1))];
    int centre = at;
    for (int16_t id : h.target_ids) {
      const double height = static_cast<double>(random->uniform(100, 1000)) / 1000.0;
      const int half = static_cast<int>(random->uniform(1, 3));
      for (int x = -half; x <= half; ++x) {
        const int y = centre + x;
        if (y < 0 || y >= outputs) continue;
        double& v = level[static_cast<size_t>(y)][static_cast<size_t>(id)];
        // Taking the maximum lets overlapping peaks and noise coexist. Height 0.9 and half-width 2
        // give 0.3, 0.6, 0.9, 0.6, 0.3.
        v = std::max(v, height * (1.0 - static_cast<double>(std::abs(x)) / (half + 1)));
      }
      // Advances even when a peak was clipped at the stream's end, and by at least 1, so the
      // centres keep the hotword's target order.
      centre += static_cast<int>(random->uniform(1, 4));
    }
  }
  std::vector<std::vector<uint16_t>> out;
  for (const auto& row : level) {
    std::vector<uint16_t> scores;
    // The cap keeps every score within int16_t, so the casts in step lose nothing.
    for (double v : row) scores.push_back(static_cast<uint16_t>(std::min(32767.0, v * 32767.0)));
    out.push_back(scores);
  }
  return out;
}

// One configuration to run through both deciders. The expectations are checked against the
// reference's outputs.
struct GoldenCase {
  const char* label;
  HotwordTestStage stage;
  int frames_per_output;
  bool enrollment_in_second_half;
  // What the stream must exercise, so that the comparison means something.
  bool expect_band_fire, expect_near_miss;
};

HotwordTestHotword hotword(double threshold, std::vector<int16_t> ids, testing::TestFields fields) {
  HotwordTestHotword h;
  h.threshold = threshold;
  h.target_ids = std::move(ids);
  h.fields = std::move(fields);
  return h;
}

std::vector<GoldenCase> golden_cases() {
  std::vector<GoldenCase> cases;
  {
    HotwordTestStage s;
    s.targets = {HotwordTestTarget{3, 0.02}};
    s.hotwords = {hotword(0.5, {0}, {{"lower_threshold", 0.3}, {"hotword_score_history_size", 4}})};
    s.sliding_window_size = 30;
    cases.push_back({"one target, L 3", s, 1, false, true, false});
  }
  {
    HotwordTestStage s;
    s.targets = {HotwordTestTarget{2, 0.05}, HotwordTestTarget{4, 0.0}, HotwordTestTarget{6, 0.1}};
    // The enrollment threshold of 0.1 is lower than 0.25, so switching the mode halfway widens the
    // band from below.
    s.hotwords = {hotword(
        0.35, {0, 1, 2},
        {{"lower_threshold", 0.25}, {"enrollment_threshold", 0.1}, {"start_time_ms_offset", 30}})};
    s.sliding_window_size = 24;
    cases.push_back({"three targets, F 2, enrollment", s, 2, true, true, false});
  }
  {
    HotwordTestStage s;
    s.targets = {HotwordTestTarget{}, HotwordTestTarget{2, 0.0}, HotwordTestTarget{},
                 HotwordTestTarget{}};
    HotwordTestHotword a = hotword(0.3, {0, 1, 2},
                                   {{"near_miss_threshold", 0.1},
                                    {"near_miss_min_frame_separation", 2},
                                    {"near_miss_max_frame_separation", 8},
                                    {"near_miss_timeout_frames", 5}});
    // RefDecider never reads threshold_table, so the outputs agree only if these entries leave the
    // decisions at the plain thresholds.
    a.threshold_table = {{{"threshold", 0.9}}};
    // Shares target 1 with the first hotword and lists its ids out of numeric order. Its score
    // comes from target 3 alone, while its times still follow the path.
    HotwordTestHotword b = hotword(
        0.4, {3, 1},
        {{"score_target_id", 3}, {"lower_threshold", 0.2}, {"hotword_score_history_size", 6}});
    b.threshold_table = {{{"threshold", 0.2}}};
    s.hotwords = {a, b};
    s.sliding_window_size = 10;
    cases.push_back({"two hotwords, score target, tables", s, 1, false, true, true});
  }
  {
    HotwordTestStage s;
    s.targets = {HotwordTestTarget{}, HotwordTestTarget{}};
    s.hotwords = {hotword(0.6, {0, 1},
                          {{"near_miss_threshold", 0.15},
                           {"near_miss_min_frame_separation", 1},
                           {"near_miss_max_frame_separation", 4},
                           {"near_miss_timeout_frames", 2}}),
                  hotword(0.45, {1},
                          {{"lower_threshold", 0.35},
                           {"near_miss_threshold", 0.3},
                           {"near_miss_min_frame_separation", 0},
                           {"near_miss_max_frame_separation", 3}})};
    s.sliding_window_size = 3;
    cases.push_back({"near misses, window of 3", s, 1, false, true, true});
  }
  {
    HotwordTestStage s;
    s.targets = {HotwordTestTarget{}, HotwordTestTarget{3, 0.0}, HotwordTestTarget{},
                 HotwordTestTarget{2, 0.0}};
    // In the second hotword both uses of target 2 may settle on the same output, since path
    // positions need not increase. Its negative offset moves the start 5 ms later.
    s.hotwords = {hotword(0.15, {0, 1, 2, 3}, {{"lower_threshold", 0.1}}),
                  hotword(0.3, {2, 2, 3}, {{"start_time_ms_offset", -5}})};
    s.sliding_window_size = 8;
    cases.push_back({"four targets and a repeated target", s, 1, false, false, false});
  }
  return cases;
}

TEST(HotwordDecideGolden, MatchesTheReferenceOutputByOutput) {
  constexpr int kOutputs = 400;
  constexpr int kFrameStepMs = 10;
  for (const GoldenCase& c : golden_cases()) {
    SCOPED_TRACE(c.label);
    // A new generator for each case keeps its stream independent of the cases run before it.
    testing::SeededRandom random;
    const std::vector<std::vector<uint16_t>> stream = score_stream(c.stage, kOutputs, &random);
    testing::HotwordDecisionFixture f(c.stage, c.frames_per_output, kFrameStepMs);
    ASSERT_NE(f.state(), nullptr);
    RefDecider ref(c.stage, c.frames_per_output, kFrameStepMs);
    // Target times are compared over all slots, spare ones included, so both sides must agree on
    // the slot count first.
    ASSERT_EQ(f.state()->max_targets, ref.max_targets());
    int fires = 0, band_fires = 0, near_misses = 0;
    for (int i = 0; i < kOutputs; ++i) {
      SCOPED_TRACE("output " + std::to_string(i));
      const int64_t p = 7 + int64_t{c.frames_per_output} * i;
      const bool enrollment = c.enrollment_in_second_half && i >= kOutputs / 2;
      f.state()->enrollment = enrollment;
      StageDecisions out{};
      const int32_t any =
          hotword_decide(stream[static_cast<size_t>(i)].data(), p, f.data(), f.state(), &out);
      const std::vector<RefOutput> expected =
          ref.step(stream[static_cast<size_t>(i)], p, enrollment);
      // Stops before the loop below indexes decisions by the reference's count.
      ASSERT_EQ(out.num_hotwords, static_cast<int32_t>(expected.size()));
      int any_expected = 0;
      for (size_t h = 0; h < expected.size(); ++h) {
        SCOPED_TRACE("hotword " + std::to_string(h));
        const HotwordDecision& d = out.decisions[h];
        const RefOutput& e = expected[h];
        any_expected |= e.fired;
        EXPECT_EQ(d.fired, e.fired);
        EXPECT_EQ(d.low_confidence, e.low_confidence);
        EXPECT_EQ(d.cleaner_band, 0);
        EXPECT_EQ(d.score, e.score);
        EXPECT_EQ(d.end_hint, e.end_hint);
        EXPECT_EQ(out.lengths[h], e.length);
        EXPECT_EQ(d.start_time_ms, e.start_time_ms);
        EXPECT_EQ(d.end_time_ms, e.end_time_ms);
        EXPECT_EQ(std::vector<int64_t>(d.target_times, d.target_times + d.num_target_times),
                  e.target_times);
        EXPECT_EQ(d.near_miss, e.near_miss);
        EXPECT_EQ(d.near_miss_score, e.near_miss_score);
        EXPECT_EQ(d.near_miss_time_ms, e.near_miss_time_ms);
        EXPECT_EQ(d.near_miss_timeout, e.near_miss_timeout);
        EXPECT_EQ(std::vector<int>(d.history, d.history + d.history_size), e.history);
        EXPECT_EQ(d.history_pos, e.history_pos);
        fires += e.fired;
        // A firing with low confidence can only come from a peak in the band, because reaching the
        // threshold clears the flag.
        band_fires += e.fired && e.low_confidence;
        near_misses += e.near_miss;
      }
      EXPECT_EQ(any, any_expected);
      // Leaves the whole test, so later cases do not run after a mismatch.
      if (HasFailure()) return;  // one output's mismatch is enough to read
    }
    // Without these counts, two deciders that never fired would agree on every output and the test
    // would prove nothing.
    EXPECT_GT(fires, 0);
    if (c.expect_band_fire) {
      EXPECT_GT(band_fires, 0);
    }
    if (c.expect_near_miss) {
      EXPECT_GT(near_misses, 0);
    }
  }
}

}  // namespace
}  // namespace sonmira
