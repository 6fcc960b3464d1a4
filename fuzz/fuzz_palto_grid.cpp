// Fuzz target for the firm's grid text file: any bytes must read without a
// crash or a hang, and a grid that reads must keep its invariants (a cell
// block of exactly columns x rows bytes, counts within the cap, ordered
// ends) and save as a file that reads back to the same grid.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "executable/palto/palto_cellgrid.h"

namespace {

// A private file for the bytes and one for the saved grid, in memory when
// the system has a memory file system (saves sync their file).
std::string scratch(const char* what) {
  static const std::string dir = [] {
    char shm[] = "/dev/shm/kolva-fuzz-grid-XXXXXX";
    char tmp[] = "/tmp/kolva-fuzz-grid-XXXXXX";
    const char* made = mkdtemp(shm);
    if (!made) made = mkdtemp(tmp);
    if (!made) return std::string("/tmp");
    static std::string folder = made;
    std::atexit([] {
      for (const char* name : {"/input.txt", "/saved.txt"}) unlink((folder + name).c_str());
      rmdir(folder.c_str());
    });
    return folder;
  }();
  return dir + "/" + what;
}

bool sameGrid(const KolvaCpp::CellGrid& a, const KolvaCpp::CellGrid& b) {
  return a.gridX0 == b.gridX0 && a.gridX1 == b.gridX1 && a.gridY0 == b.gridY0 && a.gridY1 == b.gridY1 &&
         a.gridColumns == b.gridColumns && a.gridRows == b.gridRows && a.cells.size == b.cells.size &&
         (a.cells.size == 0 || std::memcmp(a.cells.data, b.cells.data, size_t(a.cells.size)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = scratch("input.txt"), saved = scratch("saved.txt");
  FILE* f = std::fopen(input.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);

  KolvaCpp::CellGrid grid;
  if (!grid.load(input)) {
    if (grid.exists() || grid.cells.size != 0) std::abort();
    return 0;
  }
  const uint32_t cap = KolvaCpp::CellGrid::kMaxCount;
  if (grid.gridColumns > cap || grid.gridRows > cap || grid.gridX0 > grid.gridX1 ||
      grid.gridY0 > grid.gridY1 || grid.cells.size != int64_t(grid.gridColumns) * grid.gridRows ||
      grid.cellWidth < 0 || grid.cellHeight < 0)
    std::abort();
  if (!grid.save(saved)) std::abort();
  KolvaCpp::CellGrid back;
  if (!back.load(saved) || !sameGrid(grid, back)) std::abort();
  return 0;
}
