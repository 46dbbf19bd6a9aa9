// Which lines two versions of the password file differ in: for the audit
// record of an edit (how many lines it added, removed and changed) and for
// the refusal of an install after a concurrent change (which lines changed
// meanwhile). Only line numbers and counts leave here, never a line's text:
// the lines hold hashes.
//
// The runs are those of a shortest edit (Myers' O(ND) search) between the
// lines that differ once the common first and last lines are set aside. The
// search keeps each step's furthest reaches to trace the edit back, which
// costs memory of the square of the number of differing lines; past
// kMaxSteps steps it stops, and all that lies between the common first and
// last lines counts as one run. A hand edit is never that long; a file
// replaced wholesale is then told as one change, which is also true.
#include <algorithm>
#include <string_view>
#include <vector>

#include "kovadmin_edit.h"

namespace kovadmin {

namespace {

constexpr long kMaxSteps = 2000;

using Lines = std::vector<std::string_view>;

// Marks the lines of a[0, n) that a shortest edit to b[0, m) removes and the
// lines of b that it adds; false when that takes more than kMaxSteps steps.
bool mark_edit(const std::string_view *a, long n, const std::string_view *b, long m,
               std::vector<bool> *removed, std::vector<bool> *added) {
  const long most = std::min(n + m, kMaxSteps);
  std::vector<std::vector<long>> trace;  // the furthest x on each diagonal, per step
  std::vector<long> v(static_cast<size_t>(2 * most + 3), 0);
  const long off = most + 1;
  for (long d = 0; d <= most; d++) {
    for (long k = -d; k <= d; k += 2) {
      bool down = k == -d || (k != d && v[off + k - 1] < v[off + k + 1]);
      long x = down ? v[off + k + 1] : v[off + k - 1] + 1;
      long y = x - k;
      while (x < n && y < m && a[x] == b[y]) {
        x++;
        y++;
      }
      v[off + k] = x;
      if (x >= n && y >= m) {
        trace.push_back(v);
        // Back from (n, m): each step came from the diagonal it chose.
        long bx = n;
        long by = m;
        for (long s = d; s > 0; s--) {
          const std::vector<long> &p = trace[static_cast<size_t>(s - 1)];
          long bk = bx - by;
          bool was_down = bk == -s || (bk != s && p[off + bk - 1] < p[off + bk + 1]);
          long pk = was_down ? bk + 1 : bk - 1;
          long px = p[off + pk];
          long py = px - pk;
          if (was_down) {
            (*added)[static_cast<size_t>(py)] = true;
          } else {
            (*removed)[static_cast<size_t>(px)] = true;
          }
          bx = px;
          by = py;
        }
        return true;
      }
    }
    trace.push_back(v);
  }
  return false;
}

}  // namespace

std::vector<std::string_view> lines_of(std::string_view text) {
  Lines out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

std::vector<LineRun> differing_lines(const Lines &before, const Lines &after) {
  size_t head = 0;
  while (head < before.size() && head < after.size() && before[head] == after[head]) {
    head++;
  }
  size_t tail = 0;
  while (tail < before.size() - head && tail < after.size() - head &&
         before[before.size() - 1 - tail] == after[after.size() - 1 - tail]) {
    tail++;
  }
  const long n = static_cast<long>(before.size() - head - tail);
  const long m = static_cast<long>(after.size() - head - tail);
  std::vector<LineRun> runs;
  if (n == 0 && m == 0) {
    return runs;
  }
  std::vector<bool> removed(static_cast<size_t>(n), false);
  std::vector<bool> added(static_cast<size_t>(m), false);
  if (!mark_edit(before.data() + head, n, after.data() + head, m, &removed, &added)) {
    runs.push_back({head + 1, static_cast<size_t>(n), head + 1, static_cast<size_t>(m)});
    return runs;
  }
  // Lines neither removed nor added are common and pair up in order.
  size_t i = 0;
  size_t j = 0;
  while (i < removed.size() || j < added.size()) {
    if ((i < removed.size() && removed[i]) || (j < added.size() && added[j])) {
      LineRun r{head + i + 1, 0, head + j + 1, 0};
      while (i < removed.size() && removed[i]) {
        i++;
        r.old_count++;
      }
      while (j < added.size() && added[j]) {
        j++;
        r.new_count++;
      }
      runs.push_back(r);
    } else {
      i++;
      j++;
    }
  }
  return runs;
}

LineCounts count_lines(const std::vector<LineRun> &runs) {
  LineCounts c;
  for (const auto &r : runs) {
    size_t both = std::min(r.old_count, r.new_count);
    c.changed += both;
    c.removed += r.old_count - both;
    c.added += r.new_count - both;
  }
  return c;
}

}  // namespace kovadmin
