// SPDX-License-Identifier: MIT
// Myers' diff in linear space: the middle snake of each range splits it in two, down to
// ranges that are only removals or only additions. Lines that occur only on one side cannot
// be kept and are taken out before the search, and a search that costs too much settles for
// the best split it has found, as diff(1) does.
#include "preview/diff.h"

#include "preview/escape.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <vector>

namespace preview {
namespace {

constexpr std::int32_t kContext = 3;
// Line numbers and positions, of both texts together, are 32-bit.
constexpr std::size_t kMaxTexts = 0x7FFFFFFF;

// The lines of a text: line i is text[start[i], start[i + 1]).
struct Lines {
    std::string_view text;
    std::vector<std::uint32_t> start;

    std::int32_t Count() const {
        return static_cast<std::int32_t>(start.size()) - 1;
    }
    std::string_view Line(std::int32_t i) const {
        const auto at = static_cast<std::size_t>(i);
        return text.substr(start[at], start[at + 1] - start[at]);
    }
};

void SplitLines(std::string_view text, Lines& lines) {
    lines.text = text;
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    std::size_t count = 0;
    for (const char* p = begin; p != end;) {
        const auto* lf = static_cast<const char*>(std::memchr(p, '\n', end - p));
        p = lf == nullptr ? end : lf + 1;
        ++count;
    }
    lines.start.reserve(count + 1);
    lines.start.push_back(0);
    for (const char* p = begin; p != end;) {
        const auto* lf = static_cast<const char*>(std::memchr(p, '\n', end - p));
        p = lf == nullptr ? end : lf + 1;
        lines.start.push_back(static_cast<std::uint32_t>(p - begin));
    }
}

// Numbers the lines of a and b so that equal lines, and only they, get equal numbers: the
// position of the first such line among a's lines followed by b's.
void NumberLines(const Lines& a, const Lines& b, std::vector<std::int32_t>& aIds,
                 std::vector<std::int32_t>& bIds) {
    const std::int32_t na = a.Count();
    const std::int32_t total = na + b.Count();
    const auto line = [&](std::int32_t k) { return k < na ? a.Line(k) : b.Line(k - na); };
    std::size_t capacity = 16;
    while (capacity < 2 * static_cast<std::size_t>(total)) {
        capacity *= 2;
    }
    std::vector<std::int32_t> table(capacity, -1);
    aIds.resize(static_cast<std::size_t>(na));
    bIds.resize(static_cast<std::size_t>(b.Count()));
    const std::hash<std::string_view> hash;
    for (std::int32_t k = 0; k < total; ++k) {
        const std::string_view text = line(k);
        std::size_t slot = hash(text) & (capacity - 1);
        while (table[slot] >= 0 && line(table[slot]) != text) {
            slot = (slot + 1) & (capacity - 1);
        }
        if (table[slot] < 0) {
            table[slot] = k;
        }
        (k < na ? aIds[static_cast<std::size_t>(k)] : bIds[static_cast<std::size_t>(k - na)]) =
            table[slot];
    }
}

// A point where an edit path through a range crosses its middle, and whether the path to it
// and from it are known to be the shortest.
struct Split {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool loMinimal = true;
    bool hiMinimal = true;
};

// The search over x[xoff, xlim) and y[yoff, ylim): the furthest points of the paths from the
// top left (fd) and from the bottom right (bd), by diagonal x - y.
struct Search {
    const std::int32_t* x;
    const std::int32_t* y;
    std::int32_t* fd;
    std::int32_t* bd;
    std::int32_t tooExpensive;
};

// Finds the middle snake of the range, whose ends differ at both corners; past tooExpensive
// edits (unless minimal) the furthest point reached instead.
Split FindSplit(const Search& s, std::int32_t xoff, std::int32_t xlim, std::int32_t yoff,
                std::int32_t ylim, bool minimal) {
    std::int32_t* const fd = s.fd;
    std::int32_t* const bd = s.bd;
    const std::int32_t dmin = xoff - ylim;
    const std::int32_t dmax = xlim - yoff;
    const std::int32_t fmid = xoff - yoff;
    const std::int32_t bmid = xlim - ylim;
    std::int32_t fmin = fmid;
    std::int32_t fmax = fmid;
    std::int32_t bmin = bmid;
    std::int32_t bmax = bmid;
    const bool odd = ((fmid - bmid) & 1) != 0;
    fd[fmid] = xoff;
    bd[bmid] = xlim;
    for (std::int32_t cost = 1;; ++cost) {
        // One more edit from the top left on every diagonal reached.
        if (fmin > dmin) {
            fd[--fmin - 1] = -1;
        } else {
            ++fmin;
        }
        if (fmax < dmax) {
            fd[++fmax + 1] = -1;
        } else {
            --fmax;
        }
        for (std::int32_t d = fmax; d >= fmin; d -= 2) {
            const std::int32_t lo = fd[d - 1];
            const std::int32_t hi = fd[d + 1];
            std::int32_t x = lo < hi ? hi : lo + 1;
            std::int32_t y = x - d;
            while (x < xlim && y < ylim && s.x[x] == s.y[y]) {
                ++x;
                ++y;
            }
            fd[d] = x;
            if (odd && bmin <= d && d <= bmax && bd[d] <= x) {
                return {x, y, true, true};
            }
        }
        // And from the bottom right.
        if (bmin > dmin) {
            bd[--bmin - 1] = INT32_MAX;
        } else {
            ++bmin;
        }
        if (bmax < dmax) {
            bd[++bmax + 1] = INT32_MAX;
        } else {
            --bmax;
        }
        for (std::int32_t d = bmax; d >= bmin; d -= 2) {
            const std::int32_t lo = bd[d - 1];
            const std::int32_t hi = bd[d + 1];
            std::int32_t x = lo < hi ? lo : hi - 1;
            std::int32_t y = x - d;
            while (x > xoff && y > yoff && s.x[x - 1] == s.y[y - 1]) {
                --x;
                --y;
            }
            bd[d] = x;
            if (!odd && fmin <= d && d <= fmax && x <= fd[d]) {
                return {x, y, true, true};
            }
        }
        if (minimal || cost < s.tooExpensive) {
            continue;
        }
        // Too costly: split where one of the searches got furthest. Both halves are smaller,
        // since neither search reached the other's corner.
        std::int32_t fBest = -1;
        std::int32_t fx = 0;
        for (std::int32_t d = fmax; d >= fmin; d -= 2) {
            std::int32_t x = std::min(fd[d], xlim);
            std::int32_t y = x - d;
            if (y > ylim) {
                x = ylim + d;
                y = ylim;
            }
            if (x + y > fBest) {
                fBest = x + y;
                fx = x;
            }
        }
        std::int32_t bBest = INT32_MAX;
        std::int32_t bx = 0;
        for (std::int32_t d = bmax; d >= bmin; d -= 2) {
            std::int32_t x = std::max(xoff, bd[d]);
            std::int32_t y = x - d;
            if (y < yoff) {
                x = yoff + d;
                y = yoff;
            }
            if (x + y < bBest) {
                bBest = x + y;
                bx = x;
            }
        }
        if ((xlim + ylim) - bBest < fBest - (xoff + yoff)) {
            return {fx, fBest - fx, true, false};
        }
        return {bx, bBest - bx, false, true};
    }
}

// Marks the lines of x and y that an edit script from x to y removes and adds.
void Compare(const std::vector<std::int32_t>& x, const std::vector<std::int32_t>& y,
             std::vector<char>& removed, std::vector<char>& added) {
    const auto nx = static_cast<std::int32_t>(x.size());
    const auto ny = static_cast<std::int32_t>(y.size());
    std::vector<std::int32_t> forward(x.size() + y.size() + 3);
    std::vector<std::int32_t> backward(x.size() + y.size() + 3);
    std::int32_t tooExpensive = 1;
    for (std::size_t diagonals = forward.size(); diagonals != 0; diagonals >>= 2) {
        tooExpensive <<= 1;
    }
    const Search search{x.data(), y.data(), forward.data() + ny + 1, backward.data() + ny + 1,
                        std::max(tooExpensive, std::int32_t{4096})};
    struct Range {
        std::int32_t xoff, xlim, yoff, ylim;
        bool minimal;
    };
    // Ranges still to compare; each split adds two smaller ones.
    std::vector<Range> ranges{{0, nx, 0, ny, false}};
    while (!ranges.empty()) {
        Range r = ranges.back();
        ranges.pop_back();
        while (r.xoff < r.xlim && r.yoff < r.ylim && x[r.xoff] == y[r.yoff]) {
            ++r.xoff;
            ++r.yoff;
        }
        while (r.xoff < r.xlim && r.yoff < r.ylim && x[r.xlim - 1] == y[r.ylim - 1]) {
            --r.xlim;
            --r.ylim;
        }
        if (r.xoff == r.xlim) {
            std::fill(added.begin() + r.yoff, added.begin() + r.ylim, 1);
        } else if (r.yoff == r.ylim) {
            std::fill(removed.begin() + r.xoff, removed.begin() + r.xlim, 1);
        } else {
            const Split split = FindSplit(search, r.xoff, r.xlim, r.yoff, r.ylim, r.minimal);
            ranges.push_back({split.x, r.xlim, split.y, r.ylim, split.hiMinimal});
            ranges.push_back({r.xoff, split.x, r.yoff, split.y, split.loMinimal});
        }
    }
}

// Marks the lines of a and b that the diff removes and adds.
void MarkChanges(const std::vector<std::int32_t>& aIds, const std::vector<std::int32_t>& bIds,
                 std::vector<char>& removed, std::vector<char>& added) {
    const std::size_t na = aIds.size();
    const std::size_t nb = bIds.size();
    removed.assign(na, 0);
    added.assign(nb, 0);
    // The common start and end need no search.
    std::size_t head = 0;
    while (head < na && head < nb && aIds[head] == bIds[head]) {
        ++head;
    }
    std::size_t tail = 0;
    while (tail < na - head && tail < nb - head && aIds[na - 1 - tail] == bIds[nb - 1 - tail]) {
        ++tail;
    }
    // Lines of the middle whose like the other side's middle lacks are changes.
    std::vector<char> seen(na + nb, 0);
    for (std::size_t i = head; i < na - tail; ++i) {
        seen[static_cast<std::size_t>(aIds[i])] |= 1;
    }
    for (std::size_t j = head; j < nb - tail; ++j) {
        seen[static_cast<std::size_t>(bIds[j])] |= 2;
    }
    std::vector<std::int32_t> x;
    std::vector<std::int32_t> xAt;
    for (std::size_t i = head; i < na - tail; ++i) {
        if (seen[static_cast<std::size_t>(aIds[i])] == 3) {
            x.push_back(aIds[i]);
            xAt.push_back(static_cast<std::int32_t>(i));
        } else {
            removed[i] = 1;
        }
    }
    std::vector<std::int32_t> y;
    std::vector<std::int32_t> yAt;
    for (std::size_t j = head; j < nb - tail; ++j) {
        if (seen[static_cast<std::size_t>(bIds[j])] == 3) {
            y.push_back(bIds[j]);
            yAt.push_back(static_cast<std::int32_t>(j));
        } else {
            added[j] = 1;
        }
    }
    seen = {};
    std::vector<char> xRemoved(x.size(), 0);
    std::vector<char> yAdded(y.size(), 0);
    Compare(x, y, xRemoved, yAdded);
    for (std::size_t k = 0; k < x.size(); ++k) {
        removed[static_cast<std::size_t>(xAt[k])] = xRemoved[k];
    }
    for (std::size_t k = 0; k < y.size(); ++k) {
        added[static_cast<std::size_t>(yAt[k])] = yAdded[k];
    }
}

// A run of changed lines: a's lines [a0, a1) removed, b's [b0, b1) added.
struct Block {
    std::int32_t a0, a1, b0, b1;
};

// The next block from lines i of a and j of b on, which then follow it.
bool NextBlock(const std::vector<char>& removed, const std::vector<char>& added, std::int32_t& i,
               std::int32_t& j, Block& block) {
    const auto na = static_cast<std::int32_t>(removed.size());
    const auto nb = static_cast<std::int32_t>(added.size());
    while (i < na && j < nb && removed[i] == 0 && added[j] == 0) {
        ++i;
        ++j;
    }
    block.a0 = i;
    block.b0 = j;
    while (i < na && removed[i] != 0) {
        ++i;
    }
    while (j < nb && added[j] != 0) {
        ++j;
    }
    block.a1 = i;
    block.b1 = j;
    return block.a1 > block.a0 || block.b1 > block.b0;
}

// One line of a hunk: its mark, its bytes as a person can read them, its colour; or, exact,
// its mark and its bytes.
void AppendLine(std::string& out, char mark, std::string_view line, const char* colour,
                const char* plain, bool exact) {
    const bool newline = !line.empty() && line.back() == '\n';
    if (exact) {
        out += mark;
        out.append(line);
        out.append(newline ? "" : "\n\\ No newline at end of file\n");
        return;
    }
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

std::string Range(std::int32_t start, std::int32_t count) {
    // A range of no lines names the line before it.
    std::string text = std::to_string(count == 0 ? start : start + 1);
    if (count != 1) {
        text += ',';
        text += std::to_string(count);
    }
    return text;
}

void AppendDiff(std::string_view before, std::string_view after, std::string_view beforeName,
                std::string_view afterName, const DiffStyle& style, std::string& out) {
    Lines a;
    Lines b;
    SplitLines(before, a);
    SplitLines(after, b);
    std::vector<char> removed;
    std::vector<char> added;
    {
        std::vector<std::int32_t> aIds;
        std::vector<std::int32_t> bIds;
        NumberLines(a, b, aIds, bIds);
        MarkChanges(aIds, bIds, removed, added);
    }

    const bool colour = style.colour && !style.exact;
    const char* red = colour ? "\033[31m" : "";
    const char* green = colour ? "\033[32m" : "";
    const char* cyan = colour ? "\033[36m" : "";
    const char* bold = colour ? "\033[1m" : "";
    const char* plain = colour ? "\033[m" : "";
    const auto name = [&](std::string_view text) {
        if (style.exact) {
            out.append(text);
        } else {
            AppendEscaped(text, out);
        }
    };
    out.append(bold).append("--- ");
    name(beforeName);
    out.append(plain).append("\n").append(bold).append("+++ ");
    name(afterName);
    out.append(plain).append("\n");
    std::int32_t i = 0;
    std::int32_t j = 0;
    Block first{};
    bool more = NextBlock(removed, added, i, j, first);
    while (more) {
        // A hunk takes in the blocks that its context would join.
        Block last = first;
        Block next{};
        while ((more = NextBlock(removed, added, i, j, next)) &&
               next.a0 - last.a1 <= 2 * kContext) {
            last = next;
        }
        const std::int32_t lead = std::min(kContext, first.a0);
        const std::int32_t trail = std::min(kContext, a.Count() - last.a1);
        const std::int32_t aStart = first.a0 - lead;
        const std::int32_t bStart = first.b0 - lead;
        out.append(cyan)
            .append("@@ -")
            .append(Range(aStart, last.a1 + trail - aStart))
            .append(" +")
            .append(Range(bStart, last.b1 + trail - bStart))
            .append(" @@")
            .append(plain)
            .append("\n");
        std::int32_t ai = aStart;
        std::int32_t hi = first.a0;
        std::int32_t hj = first.b0;
        Block block{};
        do {
            NextBlock(removed, added, hi, hj, block);
            for (; ai < block.a0; ++ai) {
                AppendLine(out, ' ', a.Line(ai), "", "", style.exact);
            }
            for (; ai < block.a1; ++ai) {
                AppendLine(out, '-', a.Line(ai), red, plain, style.exact);
            }
            for (std::int32_t bi = block.b0; bi < block.b1; ++bi) {
                AppendLine(out, '+', b.Line(bi), green, plain, style.exact);
            }
        } while (block.a0 != last.a0 || block.b0 != last.b0);
        for (; ai < last.a1 + trail; ++ai) {
            AppendLine(out, ' ', a.Line(ai), "", "", style.exact);
        }
        first = next;
    }
}

} // namespace

bool UnifiedDiff(std::string_view before, std::string_view after, std::string_view beforeName,
                 std::string_view afterName, const DiffStyle& style, std::string& out) {
    if (before == after) {
        return true;
    }
    if (before.size() >= kMaxTexts || after.size() >= kMaxTexts - before.size()) {
        return false;
    }
    const std::size_t was = out.size();
    try {
        AppendDiff(before, after, beforeName, afterName, style, out);
        return true;
    } catch (const std::exception&) { // a failed allocation
        out.resize(was);
        return false;
    }
}

} // namespace preview
