// The firm's cell grid: a rectangle of nx x ny cells laid over the data in
// the world's x-y plane, each cell holding a colour number (0 empty, 1 red,
// 2 green, 3 yellow, 4 blue, 5 black), with its text file, its geometry
// changes, painting and drawing. PaltoViewer holds one and forwards its
// grid operations to it.
//
// Grid text file (text, one blank between fields, every line ended by a
// line break; "\r\n" is read as well):
//   x0 x1 y0 y1       the extent in world units, both ends included
//   nx ny             columns and rows
//   index value       one line per non-empty cell, index = row * nx +
//                     column, in increasing index order
//
// Invariants: while a grid exists (cellWidth not negative) cells holds
// exactly gridColumns x gridRows bytes (none when either count is 0, and
// then both cell sizes are 0), both counts are at most kMaxCount and
// gridX0 <= gridX1, gridY0 <= gridY1. Every change that cannot keep them
// (a count beyond the cap, a cell block the allocator refuses, a file that
// is not a grid) is refused and changes nothing.
//
// Threading: message thread only; drawing needs the canvas's OpenGL
// context current.
#ifndef KOLVA_EXECUTABLE_PALTO_CELLGRID_H
#define KOLVA_EXECUTABLE_PALTO_CELLGRID_H

#include <cstdint>
#include <string>

#include "kernel/core/kolva_geometry.h"
#include "kernel/core/kolva_memoryblock.h"

namespace KolvaCpp {

class GLState;

class CellGrid {
 public:
  // The most columns and the most rows a grid may have.
  static const uint32_t kMaxCount = 4096;

  CellGrid() = default;
  CellGrid(const CellGrid&) = delete;
  CellGrid& operator=(const CellGrid&) = delete;

  // A grid exists once created or loaded.
  bool exists() const { return cellWidth >= 0; }
  // The grid has cells (both counts above 0).
  bool hasCells() const { return cells.size > 0; }
  // The value of cell (column, row); 0 outside the grid.
  uint8_t cell(uint32_t column, uint32_t row) const;

  // The grid of one cell over the scene box's x and y extent, each end
  // truncated toward zero (saturated to the 32-bit range, NaN giving 0);
  // cell size = extent + 1; the cell empty. The flags are not touched.
  // False (nothing changed) when the cell block cannot be had.
  bool createDefault(const Box3d& sceneBox);

  // A new column (row) count n, every cell cleared: only for 0 < n <=
  // kMaxCount while the grid is neither modified nor locked, and when the
  // new cell block can be had. Answers whether the grid changed.
  bool setColumns(int32_t n);
  bool setRows(int32_t n);

  // Paints the cell under the world point (x, y) with brush, when
  // gridX0 < x < gridX1 and gridY0 < y < gridY1 (strict; NaN paints
  // nothing) and the grid has cells; the column and row are clamped into
  // the grid. A paint sets gridModified and gridLocked. Answers whether a
  // cell was painted.
  bool paint(float x, float y);

  // Moves the extent by dx and dy, each truncated toward zero first (NaN
  // moves nothing, huge values saturate), unless the grid is locked; an
  // axis whose ends would leave the 32-bit range does not move. Answers
  // whether the extent changed.
  bool move(double dx, double dy);

  // Writes the grid text file through a temporary file renamed over name.
  // True on success, with gridModified cleared. False with "Cannot open
  // file %s" or "Cannot write file %s" (PALTO, ERROR): the old file and
  // gridModified stay.
  bool save(const std::string& name);

  // Reads the grid text file name. The header (six integers, the extent in
  // the 32-bit range with x0 <= x1 and y0 <= y1, counts 0 to kMaxCount) is
  // checked before anything changes. Then the rest of the header's second
  // line is skipped and index/value pairs are read until one cannot be;
  // pairs with an index outside the grid are skipped, values keep their
  // low 8 bits. gridLocked becomes true when a pair was read, else false;
  // gridModified is not touched. False, nothing changed: "Grid file %s not
  // found" (cannot be opened), "Grid file %s is not a grid" (PALTO, ERROR),
  // or a cell block the allocator refuses (its own message).
  bool load(const std::string& name);

  // World-space drawing at z = 0 (depth test and lighting off, blending on):
  // in colour mode the non-empty cells filled in their colours (values
  // above 5 are not filled), then the cell outlines, red 2 pixels wide in
  // edit mode, black 0.5 wide in colour mode. Colour and width go back to
  // white and 1.
  void glRenderGrid(GLState& gl, bool colorMode) const;

  // The colour legend in the window overlay (pixels, y down): a band
  // centred at the bottom, 10 to 80 pixels above the bottom edge, with the
  // five colours; the brush's swatch outlined in cyan.
  void glRenderColorLegend(GLState& gl, int width, int height) const;

  // One quad (x0, y0, 0), (x1, y0, 0), (x1, y1, 0), (x0, y1, 0) in one
  // colour.
  static void drawFilledRect(GLState& gl, float red, float green, float blue, float alpha, int x0, int y0,
                             int x1, int y1);

  // The fill colour of a cell value 1 to 5 (alpha 0.5); false for any
  // other value.
  static bool cellColor(int value, Color& color);

  int32_t gridX0 = 0, gridX1 = 0, gridY0 = 0, gridY1 = 0;
  uint32_t gridColumns = 0, gridRows = 0;
  float cellWidth = -1.0f;  // negative: no grid yet
  float cellHeight = -1.0f;
  bool gridModified = false;  // painted since the last save
  bool gridLocked = false;    // size and position may not change
  MemoryBlock cells;          // row r, column c at r * gridColumns + c
  uint8_t brush = 0;          // what a paint writes

 private:
  // The cell size of an extent over a count (0 for a count of 0).
  static float cellSize(int32_t lo, int32_t hi, uint32_t count);
  bool resizeCells(uint32_t columns, uint32_t rows);
};

}  // namespace KolvaCpp

#endif  // KOLVA_EXECUTABLE_PALTO_CELLGRID_H
