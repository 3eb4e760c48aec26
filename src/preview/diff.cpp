// SPDX-License-Identifier: MIT
#include "preview/diff.h"

#include "preview/escape.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace preview {
namespace {

constexpr std::size_t kContext = 3;
// Beyond this many differing lines between the common start and end, the middle is shown
// as removed and added whole: exact, if not the shortest.
constexpr long kMaxEdits = 4000;

enum class Op { Same, Removed, Added };

std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        end = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    return lines;
}

// The shortest edit script between a and b (Myers), as one Op per line of the result.
std::vector<Op> ShortestEdit(const std::vector<std::string_view>& a,
                             const std::vector<std::string_view>& b) {
    const long n = static_cast<long>(a.size());
    const long m = static_cast<long>(b.size());
    const long offset = n + m + 1;
    std::vector<long> v(static_cast<std::size_t>(2 * offset + 1), 0);
    std::vector<std::vector<long>> trace;
    long found = -1;
    for (long d = 0; d <= n + m && d <= kMaxEdits && found < 0; ++d) {
        trace.push_back(v);
        for (long k = -d; k <= d; k += 2) {
            long x = (k == -d || (k != d && v[offset + k - 1] < v[offset + k + 1]))
                         ? v[offset + k + 1]
                         : v[offset + k - 1] + 1;
            long y = x - k;
            while (x < n && y < m && a[x] == b[y]) {
                ++x;
                ++y;
            }
            v[offset + k] = x;
            if (x >= n && y >= m) {
                found = d;
                break;
            }
        }
    }
    std::vector<Op> ops;
    if (found < 0) {
        ops.assign(static_cast<std::size_t>(n), Op::Removed);
        ops.insert(ops.end(), static_cast<std::size_t>(m), Op::Added);
        return ops;
    }
    long x = n;
    long y = m;
    for (long d = found; d > 0; --d) {
        const std::vector<long>& before = trace[static_cast<std::size_t>(d)];
        const long k = x - y;
        const bool down = k == -d || (k != d && before[offset + k - 1] < before[offset + k + 1]);
        const long prevK = down ? k + 1 : k - 1;
        const long prevX = before[offset + prevK];
        const long prevY = prevX - prevK;
        while (x > prevX && y > prevY) {
            ops.push_back(Op::Same);
            --x;
            --y;
        }
        ops.push_back(down ? Op::Added : Op::Removed);
        x = prevX;
        y = prevY;
    }
    while (x > 0 && y > 0) {
        ops.push_back(Op::Same);
        --x;
        --y;
    }
    std::reverse(ops.begin(), ops.end());
    return ops;
}

// One line of a hunk: its mark, its bytes as a person can read them, its colour.
void AppendLine(std::string& out, char mark, std::string_view line, const char* colour,
                const char* plain) {
    bool newline = !line.empty() && line.back() == '\n';
    if (newline) {
        line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
    }
    out.append(colour);
    out += mark;
    AppendEscaped(line, out);
    out.append(plain);
    out += '\n';
    if (!newline) {
        out += "\\ No newline at end of file\n";
    }
}

std::string Range(std::size_t start, std::size_t count) {
    // A range of no lines names the line before it.
    std::string text = std::to_string(count == 0 ? start : start + 1);
    if (count != 1) {
        text += ',';
        text += std::to_string(count);
    }
    return text;
}

} // namespace

std::string UnifiedDiff(std::string_view before, std::string_view after,
                        std::string_view beforeName, std::string_view afterName,
                        const DiffStyle& style) {
    if (before == after) {
        return {};
    }
    const std::vector<std::string_view> a = SplitLines(before);
    const std::vector<std::string_view> b = SplitLines(after);
    // The common start and end need no search.
    std::size_t head = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head]) {
        ++head;
    }
    std::size_t tail = 0;
    while (tail < a.size() - head && tail < b.size() - head &&
           a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
        ++tail;
    }
    std::vector<Op> ops(head, Op::Same);
    const std::vector<Op> middle =
        ShortestEdit({a.begin() + static_cast<long>(head), a.end() - static_cast<long>(tail)},
                     {b.begin() + static_cast<long>(head), b.end() - static_cast<long>(tail)});
    ops.insert(ops.end(), middle.begin(), middle.end());
    ops.insert(ops.end(), tail, Op::Same);

    const char* red = style.colour ? "\033[31m" : "";
    const char* green = style.colour ? "\033[32m" : "";
    const char* cyan = style.colour ? "\033[36m" : "";
    const char* bold = style.colour ? "\033[1m" : "";
    const char* plain = style.colour ? "\033[m" : "";
    std::string out;
    out.append(bold).append("--- ");
    AppendEscaped(beforeName, out);
    out.append(plain).append("\n").append(bold).append("+++ ");
    AppendEscaped(afterName, out);
    out.append(plain).append("\n");
    // Positions in ops, a and b, walked together.
    std::size_t i = 0;
    std::size_t ai = 0;
    std::size_t bi = 0;
    while (i < ops.size()) {
        if (ops[i] == Op::Same) {
            ++i;
            ++ai;
            ++bi;
            continue;
        }
        // A hunk: back up over the context, then run until kContext * 2 equal lines follow.
        const std::size_t back = std::min({kContext, ai, bi, i});
        std::size_t start = i - back;
        std::size_t aStart = ai - back;
        std::size_t bStart = bi - back;
        std::size_t end = i;
        std::size_t sameRun = 0;
        for (std::size_t j = i; j < ops.size(); ++j) {
            if (ops[j] == Op::Same) {
                if (++sameRun > 2 * kContext) {
                    break;
                }
            } else {
                sameRun = 0;
                end = j + 1;
            }
        }
        const std::size_t stop = std::min(ops.size(), end + kContext);
        std::size_t aCount = 0;
        std::size_t bCount = 0;
        for (std::size_t j = start; j < stop; ++j) {
            aCount += ops[j] != Op::Added;
            bCount += ops[j] != Op::Removed;
        }
        out.append(cyan)
            .append("@@ -")
            .append(Range(aStart, aCount))
            .append(" +")
            .append(Range(bStart, bCount))
            .append(" @@")
            .append(plain)
            .append("\n");
        std::size_t ax = aStart;
        std::size_t bx = bStart;
        for (std::size_t j = start; j < stop; ++j) {
            switch (ops[j]) {
            case Op::Same:
                AppendLine(out, ' ', a[ax++], "", "");
                ++bx;
                break;
            case Op::Removed:
                AppendLine(out, '-', a[ax++], red, plain);
                break;
            case Op::Added:
                AppendLine(out, '+', b[bx++], green, plain);
                break;
            }
        }
        i = stop;
        ai = ax;
        bi = bx;
    }
    return out;
}

} // namespace preview
