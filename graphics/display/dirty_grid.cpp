// The dirty-region grid.
#include "display/dirty_grid.h"

#include <algorithm>

namespace drelgraphics::display {

CDirtyRegionGrid::CDirtyRegionGrid(uint32_t width, uint32_t height)
    : cols_(uint32_t((uint64_t(width) + kCell - 1) / kCell)),
      rows_(uint32_t((uint64_t(height) + kCell - 1) / kCell)),
      cells_(size_t(cols_) * rows_, 0u) {}

void CDirtyRegionGrid::Clear() { std::fill(cells_.begin(), cells_.end(), 0u); }

void CDirtyRegionGrid::Union(uint32_t& cell, uint32_t w) {
  if (cell == 0) {
    cell = w;
    return;
  }
  if (w == 0) return;
  cell = Word(std::min(XStart(cell), XStart(w)), std::min(YStart(cell), YStart(w)), std::max(XEnd(cell), XEnd(w)),
              std::max(YEnd(cell), YEnd(w)));
}

void CDirtyRegionGrid::Mark(const Rect* r) {
  if (!r || cells_.empty()) return;
  int64_t x = r->x, y = r->y, w = r->width, h = r->height;
  if (w < 0) {
    x += w;
    w = -w;
  }
  if (h < 0) {
    y += h;
    h = -h;
  }
  // Cut to the grid first, so nothing left of or above it wraps into it.
  const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
  const int64_t x1 = std::min<int64_t>(x + w, int64_t(cols_) * kCell);
  const int64_t y1 = std::min<int64_t>(y + h, int64_t(rows_) * kCell);
  if (x0 >= x1 || y0 >= y1) return;

  const uint32_t firstCol = uint32_t(x0 / kCell), firstRow = uint32_t(y0 / kCell);
  uint32_t colEnd = uint32_t(x1 / kCell) + 1, rowEnd = uint32_t(y1 / kCell) + 1;
  const uint32_t xStart0 = uint32_t(x0 % kCell), yStart0 = uint32_t(y0 % kCell);
  uint32_t xEndLast = uint32_t(x1 % kCell), yEndLast = uint32_t(y1 % kCell);
  if (colEnd > cols_) {
    colEnd = cols_;
    xEndLast = kCell;
  }
  if (rowEnd > rows_) {
    rowEnd = rows_;
    yEndLast = kCell;
  }
  // An edge on a cell border also marks the next column or row with a word
  // that covers no pixel.
  for (uint32_t i = firstRow; i < rowEnd; ++i) {
    const uint32_t ys = i == firstRow ? yStart0 : 0, ye = i == rowEnd - 1 ? yEndLast : kCell;
    uint32_t* row = &cells_[size_t(i) * cols_];
    for (uint32_t j = firstCol; j < colEnd; ++j) {
      const uint32_t xs = j == firstCol ? xStart0 : 0, xe = j == colEnd - 1 ? xEndLast : kCell;
      Union(row[j], Word(xs, ys, xe, ye));
    }
  }
}

int CDirtyRegionGrid::CoveragePercent() const {
  if (cells_.empty()) return 0;
  uint64_t area = 0;
  for (uint32_t w : cells_)
    if (CoversPixels(w)) area += uint64_t(XEnd(w) - XStart(w)) * (YEnd(w) - YStart(w));
  return int(area * 100 / (uint64_t(cells_.size()) * kCell * kCell));
}

void CDirtyRegionGrid::Invert() {
  for (uint32_t& w : cells_) {
    if (w == kWhole) {
      w = 0;
      continue;
    }
    const uint32_t xs = XStart(w), ys = YStart(w), xe = XEnd(w), ye = YEnd(w);
    uint32_t inverse = kWhole;
    if (CoversPixels(w)) {
      if (xs == 0 && ys == 0 && xe == kCell)
        inverse = Word(0, ye, kCell, kCell);  // strip along the top
      else if (xs == 0 && ys == 0 && ye == kCell)
        inverse = Word(xe, 0, kCell, kCell);  // strip down the left
      else if (xe == kCell && ye == kCell && ys == 0)
        inverse = Word(0, 0, xs, kCell);  // strip down the right
      else if (xe == kCell && ye == kCell && xs == 0)
        inverse = Word(0, 0, kCell, ys);  // strip along the bottom
    }
    w = inverse;
  }
}

void CDirtyRegionGrid::ToRects(std::vector<Rect>& out) const {
  out.clear();
  // Per cell, the rectangle that a run starting there may extend downward.
  // Indexes are 32-bit: a large grid yields more than 32,767 rectangles.
  std::vector<int32_t> below(cells_.size(), -1);
  for (uint32_t row = 0; row < rows_; ++row) {
    for (uint32_t col = 0; col < cols_;) {
      const uint32_t w = cell(row, col);
      if (!CoversPixels(w)) {
        ++col;
        continue;
      }
      const uint32_t ys = YStart(w), ye = YEnd(w);
      uint32_t last = col, lastEnd = XEnd(w);
      while (lastEnd == uint32_t(kCell) && last + 1 < cols_) {
        const uint32_t n = cell(row, last + 1);
        if (!CoversPixels(n) || XStart(n) != 0 || YStart(n) != ys || YEnd(n) != ye) break;
        ++last;
        lastEnd = XEnd(n);
      }
      const int64_t x = int64_t(col) * kCell + XStart(w), y = int64_t(row) * kCell + ys;
      const Rect run{int32_t(x), int32_t(y), int32_t(int64_t(last) * kCell + lastEnd - x), int32_t(ye - ys)};
      int32_t k = below[size_t(row) * cols_ + col];
      if (k >= 0 && out[k].x == run.x && out[k].width == run.width && int64_t(out[k].y) + out[k].height == run.y) {
        out[k].height += run.height;
      } else {
        out.push_back(run);
        k = int32_t(out.size() - 1);
      }
      if (row + 1 < rows_) below[size_t(row + 1) * cols_ + col] = k;
      col = last + 1;
    }
  }
}

}  // namespace drelgraphics::display
