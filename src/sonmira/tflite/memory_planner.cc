// Greedy first-fit arena planning. Items are taken largest first; each goes to
// the lowest offset where it overlaps no already placed item that is alive at
// the same time. With sizes rounded to 16 bytes every offset stays aligned.
#include "sonmira/tflite/memory_planner.h"

#include <algorithm>

namespace sonmira::tflite {

size_t memory_plan(PlanItem* items, int32_t count, int32_t* scratch) {
  int32_t* order = scratch;
  int32_t* live = scratch + count;
  for (int32_t i = 0; i < count; ++i) {
    order[i] = i;
    items[i].offset = 0;
  }
  std::sort(order, order + count, [items](int32_t a, int32_t b) {
    if (items[a].size != items[b].size) return items[a].size > items[b].size;
    if (items[a].first != items[b].first) return items[a].first < items[b].first;
    return a < b;
  });
  size_t total = 0;
  for (int32_t k = 0; k < count; ++k) {
    PlanItem& item = items[order[k]];
    if (item.size == 0) continue;
    // Already placed items alive at the same time, by offset.
    int32_t n = 0;
    for (int32_t p = 0; p < k; ++p) {
      const PlanItem& other = items[order[p]];
      if (other.size == 0) continue;
      if (other.first <= item.last && item.first <= other.last) live[n++] = order[p];
    }
    std::sort(live, live + n, [items](int32_t a, int32_t b) {
      return items[a].offset < items[b].offset;
    });
    size_t candidate = 0;
    for (int32_t p = 0; p < n; ++p) {
      const PlanItem& other = items[live[p]];
      if (candidate + item.size <= other.offset) break;
      candidate = std::max(candidate, other.offset + other.size);
    }
    item.offset = candidate;
    total = std::max(total, candidate + item.size);
  }
  return total;
}

}  // namespace sonmira::tflite
