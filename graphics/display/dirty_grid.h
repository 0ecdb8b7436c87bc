// The dirty-region grid: which parts of a frame software drawing touches, in
// cells of 32 x 32 pixels. Each cell keeps the bounding box of its touched
// part in one word: xStart (bits 24-31), yStart (16-23), xEnd (8-15) and
// yEnd (0-7), cell-local and exclusive at the end; 0 is an untouched cell and
// 0x00002020 the whole cell. A word whose start equals its end on either axis
// covers no pixel. A grid lives for one frame.
#pragma once

#include <cstdint>
#include <vector>

#include "drelgraphics/image.h"

namespace drelgraphics::display {

class CDirtyRegionGrid {
 public:
  static constexpr int32_t kCell = 32;
  static constexpr uint32_t kWhole = 0x00002020u;

  CDirtyRegionGrid(uint32_t width, uint32_t height);

  uint32_t cols() const { return cols_; }
  uint32_t rows() const { return rows_; }
  uint32_t cell(uint32_t row, uint32_t col) const { return cells_[size_t(row) * cols_ + col]; }
  // Cells row by row.
  const std::vector<uint32_t>& cells() const { return cells_; }
  void SetCell(size_t index, uint32_t w) { cells_[index] = w; }
  // Every cell untouched again.
  void Clear();

  // Marks r (a negative width or height marks its mirror image). Parts
  // outside the grid are cut off; a rectangle wholly outside marks nothing.
  void Mark(const Rect* r);
  // Merges w into a cell word: the bounding box of both.
  static void Union(uint32_t& cell, uint32_t w);
  // The touched share of the grid's area, whole edge cells included, in
  // whole percent rounded down.
  int CoveragePercent() const;
  // Replaces every cell by its complement; a cell whose complement is not a
  // rectangle becomes whole.
  void Invert();
  // Replaces out by rectangles covering the touched cells, merged along rows
  // and between rows of the same extent; they do not overlap.
  void ToRects(std::vector<Rect>& out) const;

  static uint32_t Word(uint32_t xs, uint32_t ys, uint32_t xe, uint32_t ye) {
    return (xs << 24) | (ys << 16) | (xe << 8) | ye;
  }
  static bool CoversPixels(uint32_t w) { return XStart(w) < XEnd(w) && YStart(w) < YEnd(w); }
  static uint32_t XStart(uint32_t w) { return w >> 24; }
  static uint32_t YStart(uint32_t w) { return (w >> 16) & 0xFF; }
  static uint32_t XEnd(uint32_t w) { return (w >> 8) & 0xFF; }
  static uint32_t YEnd(uint32_t w) { return w & 0xFF; }

 private:
  uint32_t cols_;
  uint32_t rows_;
  std::vector<uint32_t> cells_;
};

}  // namespace drelgraphics::display
