// The cell grid: geometry, painting, its text file and its drawing.
#include "executable/palto/palto_cellgrid.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "executable/palto/palto_textfile.h"
#include "kernel/core/kolva_application.h"
#include "kernel/core/kolva_utils.h"
#include "opengl/kolva_gl.h"

namespace KolvaCpp {

namespace {

// Keeps one byte per cell, row by row, over an integer world rectangle, and resizes, paints,
// stores and draws it. Resizing and loading fill a separate block and swap it in only on success,
// so a refused allocation leaves the old grid whole. Painting sets both flags, after which the
// counts and the position are fixed. Saving clears only gridModified, so the lock outlasts it, and
// loading sets the lock anew from the file's contents. The cell sizes are derived from extent and
// counts and must be recomputed whenever a count or the length of the extent changes.
const char* const kCategory = "PALTO";

bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Reads whitespace-separated decimal integers from a file.
class NumberReader {
 public:
  explicit NumberReader(FILE* f_) : f(f_) {}

  // The next token as a decimal integer with an optional sign; false at
  // the end of the file or when the token is anything else (or has more
  // than 30 characters). The blank after the token is left unread.
  bool next(int64_t& value) {
    // An int rather than a char, so that EOF stays distinct from every byte value.
    int c;
    do c = std::getc(f);
    while (c != EOF && isBlank(c));
    if (c == EOF) return false;
    char token[32];
    size_t n = 0;
    bool tooLong = false;
    while (c != EOF && !isBlank(c)) {
      // One byte is kept for the terminator. An overlong token is still consumed to its end,
      // otherwise its tail would be taken for the next number.
      if (n + 1 < sizeof(token))
        token[n++] = char(c);
      else
        tooLong = true;
      c = std::getc(f);
    }
    // Putting the blank back matters to skipLine: if the line break after the row count were
    // swallowed here, skipLine would discard the first index/value line instead.
    if (c != EOF) std::ungetc(c, f);
    token[n] = 0;
    if (tooLong) return false;
    size_t i = (token[0] == '-' || token[0] == '+') ? 1 : 0;
    if (token[i] == 0) return false;
    // The strict digit check is needed because strtoll alone would accept "12ab" as 12. A lone
    // sign has already been refused above.
    for (size_t k = i; token[k]; k++)
      if (!std::isdigit(static_cast<unsigned char>(token[k]))) return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    long long v = std::strtoll(token, nullptr, 10);
    if (errno == ERANGE) return false;
    value = v;
    return true;
  }

  // Skips the rest of the current line, its line break included, reading
  // at most limit characters.
  void skipLine(int limit) {
    for (int i = 0; i < limit; i++) {
      int c = std::getc(f);
      if (c == EOF || c == '\n') return;
    }
  }

 private:
  FILE* f;
};

bool inInt32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

}  // namespace

// Both ends belong to the extent, hence the + 1: 0 to 99 over 10 columns gives 100 / 10 = 10. The
// sum is done in 64 bits because hi - lo can exceed the 32-bit range.
float CellGrid::cellSize(int32_t lo, int32_t hi, uint32_t count) {
  if (count == 0) return 0.0f;
  return static_cast<float>(static_cast<int64_t>(hi) - lo + 1) / static_cast<float>(count);
}

uint8_t CellGrid::cell(uint32_t column, uint32_t row) const {
  if (!hasCells() || column >= gridColumns || row >= gridRows) return 0;
  return cells.data[static_cast<int64_t>(row) * gridColumns + column];
}

// Replaces the cells with a zeroed block but leaves the counts alone. A caller must store the
// matching counts straight after success, since cell indices are computed from them. A zero
// product swaps in an empty block.
bool CellGrid::resizeCells(uint32_t columns, uint32_t rows) {
  MemoryBlock block;
  const int64_t bytes = static_cast<int64_t>(columns) * rows;
  if (bytes > 0) {
    if (!block.resize(bytes)) return false;
    block.fill(0);
  }
  cells.swap(block);
  return true;
}

bool CellGrid::createDefault(const Box3d& sceneBox) {
  // The allocation comes first because it is the only step that can fail, and nothing has been
  // changed yet.
  if (!resizeCells(1, 1)) return false;
  gridColumns = gridRows = 1;
  gridX0 = Utils::saturateToInt32(sceneBox.p1.x);
  gridX1 = Utils::saturateToInt32(sceneBox.p2.x);
  gridY0 = Utils::saturateToInt32(sceneBox.p1.y);
  gridY1 = Utils::saturateToInt32(sceneBox.p2.y);
  // An inverted box would give a negative size, which means "no grid".
  if (gridX1 < gridX0) gridX1 = gridX0;
  if (gridY1 < gridY0) gridY1 = gridY0;
  cellWidth = cellSize(gridX0, gridX1, 1);
  cellHeight = cellSize(gridY0, gridY1, 1);
  return true;
}

bool CellGrid::setColumns(int32_t n) {
  if (n <= 0 || static_cast<uint32_t>(n) > kMaxCount || gridModified || gridLocked) return false;
  // The block is sized with the new column count and the current row count, before gridColumns
  // changes. A refusal therefore leaves counts, cell size and contents in agreement.
  if (!resizeCells(static_cast<uint32_t>(n), gridRows)) return false;
  gridColumns = static_cast<uint32_t>(n);
  cellWidth = cellSize(gridX0, gridX1, gridColumns);
  return true;
}

bool CellGrid::setRows(int32_t n) {
  if (n <= 0 || static_cast<uint32_t>(n) > kMaxCount || gridModified || gridLocked) return false;
  if (!resizeCells(gridColumns, static_cast<uint32_t>(n))) return false;
  gridRows = static_cast<uint32_t>(n);
  cellHeight = cellSize(gridY0, gridY1, gridRows);
  return true;
}

bool CellGrid::paint(float x, float y) {
  if (!(gridX0 < x && x < gridX1 && gridY0 < y && y < gridY1)) return false;
  // Written as negated comparisons so that a NaN size is refused along with zero and negative
  // ones, before the divisions below.
  if (!hasCells() || !(cellWidth > 0) || !(cellHeight > 0)) return false;
  // For an extent of 0 to 99 on both axes with 10 x 10 cells of size 10, the point (34.5, 25)
  // gives column 3 and row 2, so byte 2 * 10 + 3 = 23 is painted.
  double c = std::floor((static_cast<double>(x) - gridX0) / cellWidth);
  double r = std::floor((static_cast<double>(y) - gridY0) / cellHeight);
  // Rounding of the float cell sizes may reach one past the last cell.
  c = std::min(std::max(c, 0.0), static_cast<double>(gridColumns - 1));
  r = std::min(std::max(r, 0.0), static_cast<double>(gridRows - 1));
  cells.data[static_cast<int64_t>(r) * gridColumns + static_cast<int64_t>(c)] = brush;
  gridModified = true;
  gridLocked = true;
  return true;
}

bool CellGrid::move(double dx, double dy) {
  if (gridLocked) return false;
  bool moved = false;
  // Held in 64 bits so that adding them to an end cannot overflow before inInt32 tests the sum.
  const int64_t ix = Utils::saturateToInt32(dx), iy = Utils::saturateToInt32(dy);
  // Both ends are tested before either moves, so the extent keeps its length and cellWidth stays
  // valid. With gridX1 at 2147483647, a dx of 1 is refused for x while y may still move.
  if (ix != 0 && inInt32(gridX0 + ix) && inInt32(gridX1 + ix)) {
    gridX0 = static_cast<int32_t>(gridX0 + ix);
    gridX1 = static_cast<int32_t>(gridX1 + ix);
    moved = true;
  }
  if (iy != 0 && inInt32(gridY0 + iy) && inInt32(gridY1 + iy)) {
    gridY0 = static_cast<int32_t>(gridY0 + iy);
    gridY1 = static_cast<int32_t>(gridY1 + iy);
    moved = true;
  }
  return moved;
}

bool CellGrid::save(const std::string& name) {
  PaltoTextFile file(name);
  if (!file.isOpen()) return false;
  file.write(Utils::format("%d %d %d %d\n%u %u\n", gridX0, gridX1, gridY0, gridY1, gridColumns, gridRows));
  if (hasCells()) {
    std::string chunk;
    const int64_t count = static_cast<int64_t>(gridColumns) * gridRows;
    for (int64_t i = 0; i < count; i++) {
      // Empty cells are left out, which works because load starts from a zeroed block.
      if (cells.data[i] == 0) continue;
      chunk += Utils::format("%" PRId64 " %d\n", i, static_cast<int>(cells.data[i]));
      // Flushing at 64 KB bounds the string; a full grid can have 4096 * 4096 = 16777216 entries.
      // The remainder is written after the loop.
      if (chunk.size() >= 65536) {
        file.write(chunk);
        chunk.clear();
      }
    }
    file.write(chunk);
  }
  if (!file.commit()) return false;
  // Cleared only after the commit succeeded, so a failed save still counts as unsaved painting.
  gridModified = false;
  return true;
}

bool CellGrid::load(const std::string& name) {
  FILE* f = std::fopen(name.c_str(), "r");
  if (!f) {
    KOLVA_LOG(kCategory, "ERROR", "Grid file %s not found", name.c_str());
    return false;
  }
  NumberReader reader(f);
  int64_t header[6];
  bool ok = true;
  // Stops at the first bad number. The range check below starts with ok, so header entries that
  // were never filled are not read.
  for (int i = 0; i < 6 && ok; i++) ok = reader.next(header[i]);
  ok = ok && inInt32(header[0]) && inInt32(header[1]) && inInt32(header[2]) && inInt32(header[3]) &&
       header[0] <= header[1] && header[2] <= header[3] && header[4] >= 0 && header[4] <= kMaxCount &&
       header[5] >= 0 && header[5] <= kMaxCount;
  if (!ok) {
    std::fclose(f);
    KOLVA_LOG(kCategory, "ERROR", "Grid file %s is not a grid", name.c_str());
    return false;
  }
  reader.skipLine(1024);

  const uint32_t nx = static_cast<uint32_t>(header[4]), ny = static_cast<uint32_t>(header[5]);
  MemoryBlock block;
  const int64_t count = static_cast<int64_t>(nx) * ny;
  if (count > 0) {
    if (!block.resize(count)) {
      std::fclose(f);
      return false;
    }
    block.fill(0);
  }
  bool locked = false;
  int64_t index, value;
  // The first unreadable token or a value outside 32 bits ends the reading without an error: the
  // pairs before it are kept and the load succeeds.
  while (reader.next(index) && reader.next(value) && inInt32(value)) {
    // Set before the index is checked, so even a pair outside the grid locks it.
    locked = true;
    // Only the low byte is kept: 257 becomes 1 and -1 becomes 255.
    if (index >= 0 && index < count) block.data[index] = static_cast<uint8_t>(value & 0xff);
  }
  std::fclose(f);

  // From here nothing can fail, so the members change together and never mix old and new grids.
  cells.swap(block);
  gridX0 = static_cast<int32_t>(header[0]);
  gridX1 = static_cast<int32_t>(header[1]);
  gridY0 = static_cast<int32_t>(header[2]);
  gridY1 = static_cast<int32_t>(header[3]);
  gridColumns = nx;
  gridRows = ny;
  cellWidth = cellSize(gridX0, gridX1, nx);
  cellHeight = cellSize(gridY0, gridY1, ny);
  gridLocked = locked;
  return true;
}

bool CellGrid::cellColor(int value, Color& color) {
  static const Color kColors[5] = {
      {1, 0, 0, 0.5f}, {0, 1, 0, 0.5f}, {1, 1, 0, 0.5f}, {0, 0, 1, 0.5f}, {0, 0, 0, 0.5f}};
  // The range check guards the table index. On false, color is left as the caller had it.
  if (value < 1 || value > 5) return false;
  color = kColors[value - 1];
  return true;
}

namespace {

void fillQuad(GLState& gl, const Color& c, float x0, float y0, float x1, float y1) {
  const float positions[12] = {x0, y0, 0, x1, y0, 0, x1, y1, 0, x0, y1, 0};
  const float colors[16] = {c.r, c.g, c.b, c.a, c.r, c.g, c.b, c.a, c.r, c.g, c.b, c.a, c.r, c.g, c.b, c.a};
  gl.drawQuad(positions, nullptr, colors, nullptr, 0);
}

}  // namespace

void CellGrid::drawFilledRect(GLState& gl, float red, float green, float blue, float alpha, int x0, int y0,
                              int x1, int y1) {
  fillQuad(gl, Color(red, green, blue, alpha), float(x0), float(y0), float(x1), float(y1));
}

void CellGrid::glRenderGrid(GLState& gl, bool colorMode) const {
  if (!exists()) return;
  // Without cells both counts become 0 and the loops do nothing, though colour and width are still
  // reset at the end.
  const uint32_t nx = hasCells() ? gridColumns : 0, ny = hasCells() ? gridRows : 0;
  const float x0 = float(gridX0), y0 = float(gridY0);
  if (colorMode) {
    for (uint32_t r = 0; r < ny; r++) {
      for (uint32_t c = 0; c < nx; c++) {
        Color color;
        if (!cellColor(cells.data[int64_t(r) * nx + c], color)) continue;
        fillQuad(gl, color, x0 + float(c) * cellWidth, y0 + float(r) * cellHeight,
                 x0 + float(c + 1) * cellWidth, y0 + float(r + 1) * cellHeight);
      }
    }
    gl.setColor(Color(0, 0, 0, 0.8f));
    gl.setLineWidth(0.5f);
  } else {
    gl.setColor(Color(1, 0, 0, 0.8f));
    gl.setLineWidth(2.0f);
  }
  for (uint32_t r = 0; r < ny; r++) {
    const float ya = y0 + float(r) * cellHeight, yb = y0 + float(r + 1) * cellHeight;
    float previous = 0;
    // Runs to nx inclusive because nx cells have nx + 1 vertical edges. From the second edge on,
    // the piece between previous and xc closes the cell's two horizontal sides: 2 columns give 3
    // verticals and 2 pieces per side.
    for (uint32_t c = 0; c <= nx; c++) {
      const float xc = x0 + float(c) * cellWidth;
      gl.drawLine(Point3d(xc, ya, 0), Point3d(xc, yb, 0));
      if (c >= 1) {
        gl.drawLine(Point3d(previous, ya, 0), Point3d(xc, ya, 0));
        gl.drawLine(Point3d(previous, yb, 0), Point3d(xc, yb, 0));
      }
      previous = xc;
    }
  }
  gl.setColor(Color(1, 1, 1, 1));
  gl.setLineWidth(1.0f);
}

void CellGrid::glRenderColorLegend(GLState& gl, int width, int height) const {
  const float cx = float(width) * 0.5f;
  gl.setLineWidth(3.0f);
  drawFilledRect(gl, 0.8f, 0.8f, 0.5f, 0.9f, int(cx - 155), height - 10, int(cx + 155), height - 80);
  for (int i = 0; i < 5; i++) {
    Color color;
    cellColor(i + 1, color);
    // Swatches are 50 wide at a pitch of 60, so five span cx - 145 to cx + 145, leaving 10 on
    // either side of the band. For a width of 800 they run from 255 to 545 inside 245 to 555.
    const float left = cx - 145 + 60.0f * float(i), right = left + 50;
    const float top = float(height - 20), bottom = float(height - 70);
    drawFilledRect(gl, color.r, color.g, color.b, 1.0f, int(left), height - 20, int(right), height - 70);
    // A brush of 0 or above 5 matches no swatch, so none is outlined.
    if (brush == i + 1) {
      gl.setColor(Color(0, 1, 1, 1));
      gl.drawLine(Point3d(left, top, 0), Point3d(right, top, 0));
      gl.drawLine(Point3d(right, top, 0), Point3d(right, bottom, 0));
      gl.drawLine(Point3d(right, bottom, 0), Point3d(left, bottom, 0));
      gl.drawLine(Point3d(left, bottom, 0), Point3d(left, top, 0));
    }
  }
  gl.setLineWidth(1.0f);
}

}  // namespace KolvaCpp
