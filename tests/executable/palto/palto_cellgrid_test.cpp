// The cell grid: its text file (layout, read back, refusals, failing
// writes), its geometry changes, painting and moving.
#include "executable/palto/palto_cellgrid.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "tests/appkit/viewer/kolva_viewer_test_support.h"
#include "tests/executable/palto/palto_test_support.h"

using KolvaCpp::Box3d;
using KolvaCpp::CellGrid;

namespace {

class CellGridTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name) { return dir.file(name); }
  std::vector<std::string> paltoLines() { return KolvaTest::logLines(app.logText(), "PALTO"); }
  bool logged(const std::string& line) { return KolvaTest::hasLine(paltoLines(), line); }

  // The 4 x 2 grid over x 0..511, y 0..255 with (0, 0) = 1 and (1, 1) = 3.
  void makeExample(CellGrid& grid) {
    ASSERT_TRUE(grid.createDefault(Box3d(0, 0, 0, 511.7, 255.2, 0)));
    ASSERT_TRUE(grid.setColumns(4));
    ASSERT_TRUE(grid.setRows(2));
    grid.brush = 1;
    ASSERT_TRUE(grid.paint(10, 10));
    grid.brush = 3;
    ASSERT_TRUE(grid.paint(200, 200));
  }

  // Every field and cell of the grid, as one text.
  static std::string describe(const CellGrid& g) {
    std::string s = std::to_string(g.gridX0) + " " + std::to_string(g.gridX1) + " " +
                    std::to_string(g.gridY0) + " " + std::to_string(g.gridY1) + " " +
                    std::to_string(g.gridColumns) + "x" + std::to_string(g.gridRows) + " cell " +
                    std::to_string(g.cellWidth) + " " + std::to_string(g.cellHeight) +
                    (g.gridModified ? " modified" : "") + (g.gridLocked ? " locked" : "") + " [";
    for (int64_t i = 0; i < g.cells.size; i++) s += std::to_string(int(g.cells.data[i])) + ",";
    return s + "]";
  }

  KolvaTest::TestApplication app;
  KolvaTest::TempDir dir;
};

TEST_F(CellGridTest, TheExampleGridIsSavedAndReadBackLocked) {
  CellGrid grid;
  makeExample(grid);
  EXPECT_TRUE(grid.gridModified);
  EXPECT_TRUE(grid.gridLocked);
  ASSERT_TRUE(grid.save(file("grid.txt")));
  // Saving clears the modified flag but keeps the lock: the painted cells still exist and a count
  // change would wipe them.
  EXPECT_FALSE(grid.gridModified);
  EXPECT_TRUE(grid.gridLocked);
  // The extent is written as x0 x1 y0 y1, then columns and rows, then an index and a value for
  // each cell that is not zero. Cell (1, 1) has index 1 * 4 + 1 = 5.
  EXPECT_EQ(KolvaTest::readFile(file("grid.txt")), "0 511 0 255\n4 2\n0 1\n5 3\n");

  CellGrid back;
  ASSERT_TRUE(back.load(file("grid.txt")));
  EXPECT_EQ(describe(back), describe(grid));
  EXPECT_EQ(back.cell(0, 0), 1);
  EXPECT_EQ(back.cell(1, 1), 3);
  EXPECT_FLOAT_EQ(back.cellWidth, 128);
  EXPECT_FLOAT_EQ(back.cellHeight, 128);
}

TEST_F(CellGridTest, FilesWithoutCellLinesReadUnlocked) {
  CellGrid grid;
  ASSERT_TRUE(grid.createDefault(Box3d(-5, 3, 0, 20, 40, 1)));
  ASSERT_TRUE(grid.setColumns(3));
  ASSERT_TRUE(grid.save(file("empty.txt")));
  // The box lists its low corner first, then its high corner, while the file keeps each axis
  // together: -5 20 for x, then 3 40 for y.
  EXPECT_EQ(KolvaTest::readFile(file("empty.txt")), "-5 20 3 40\n3 1\n");

  CellGrid back;
  // Set beforehand to show that loading resets the lock when the file has no cell lines, rather
  // than leaving it as it was.
  back.gridLocked = true;
  ASSERT_TRUE(back.load(file("empty.txt")));
  EXPECT_FALSE(back.gridLocked);
  EXPECT_EQ(describe(back), describe(grid));
}

TEST_F(CellGridTest, ReadingAcceptsCarriageReturnsAndSkipsCellsOutsideTheGrid) {
  const struct {
    const char* text;
    const char* grid;
  } cases[] = {
      {"0 511 0 255\r\n4 2\r\n0 1\r\n5 3\r\n",
       "0 511 0 255 4x2 cell 128.000000 128.000000 locked [1,0,0,0,0,3,0,0,]"},
      // Indexes -1 and 4 lie outside; a value keeps its low 8 bits; the
      // rest of the counts' line is skipped.
      {"0 9 0 9\n2 2 trailing words\n0 1\n4 2\n-1 3\n3 260\n",
       "0 9 0 9 2x2 cell 5.000000 5.000000 locked [1,0,0,4,]"},
      // Reading stops at the first pair that cannot be read.
      {"0 9 0 9\n2 2\n0 1\n1 x\n2 2\n", "0 9 0 9 2x2 cell 5.000000 5.000000 locked [1,0,0,0,]"},
      // Values above 5 are kept.
      {"0 9 0 9\n1 1\n0 9\n", "0 9 0 9 1x1 cell 10.000000 10.000000 locked [9,]"},
      // Zero counts give a grid without cells.
      {"0 9 0 9\n0 3\n", "0 9 0 9 0x3 cell 0.000000 3.333333 []"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(KolvaTest::writeFile(file("g.txt"), c.text));
    // A fresh grid for each case, so no cell or flag of an earlier file can show up in the result.
    CellGrid grid;
    EXPECT_TRUE(grid.load(file("g.txt"))) << c.text;
    // In the second case 260 is 256 + 4, so cell 3 gets 4. In the third the pair "1 x" ends the
    // reading, and the valid "2 2" after it is not applied. With zero columns the width is set to
    // 0 instead of being divided, while three rows over 10 still give 3.333333.
    EXPECT_EQ(describe(grid), c.grid) << c.text;
  }
}

TEST_F(CellGridTest, FilesThatAreNotGridsChangeNothing) {
  const char* const texts[] = {
      "<?xml version=\"1.0\" ?>\n<annotation>\n</annotation>",  // an annotation file picked by mistake
      "",
      "0 511 0 255\n",
      "0 511 0 255\n4097 2\n",  // beyond the cap
      "0 511 0 255\n4 4097\n",
      "0 511 0 255\n-4 2\n",
      "0 511 0 2x55\n4 2\n",
      "0 99999999999 0 255\n4 2\n",  // outside the 32-bit range
      "600 511 0 255\n4 2\n",        // an inverted extent
  };
  CellGrid grid;
  // Starting from a painted, modified and locked grid means that a load which resets any of these
  // before refusing would show in the text.
  makeExample(grid);
  const std::string before = describe(grid);
  for (const char* text : texts) {
    ASSERT_TRUE(KolvaTest::writeFile(file("bad.txt"), text));
    // Cleared for each file, so the message found below comes from this load and not from an
    // earlier one.
    app.clearLog();
    EXPECT_FALSE(grid.load(file("bad.txt"))) << text;
    EXPECT_TRUE(logged("ERROR Grid file " + file("bad.txt") + " is not a grid")) << text;
    EXPECT_EQ(describe(grid), before) << text;
  }
  app.clearLog();
  EXPECT_FALSE(grid.load(file("missing.txt")));
  EXPECT_TRUE(logged("ERROR Grid file " + file("missing.txt") + " not found"));
  EXPECT_EQ(describe(grid), before);
}

TEST_F(CellGridTest, AFailingSaveKeepsTheOldFileAndTheModifiedFlag) {
  CellGrid grid;
  ASSERT_TRUE(grid.createDefault(Box3d(0, 0, 0, 63, 63, 0)));
  ASSERT_TRUE(grid.setColumns(64));
  ASSERT_TRUE(grid.setRows(64));
  ASSERT_TRUE(KolvaTest::writeFile(file("grid.txt"), "old grid"));
  grid.brush = 2;
  // A cell is 64 / 64 = 1 wide, and adding 0.5 aims at its middle. The loops stop at 62 because
  // 63.5 lies beyond the extent's end at 63, so the last column and row stay empty.
  for (int y = 0; y < 63; y++)
    for (int x = 0; x < 63; x++) grid.paint(x + 0.5f, y + 0.5f);
  app.clearLog();
  {
    // About 30 KB of cell lines against a 4 KB limit.
    KolvaTest::FileSizeLimit limit(4096);
    EXPECT_FALSE(grid.save(file("grid.txt")));
  }
  EXPECT_TRUE(logged("ERROR Cannot write file " + file("grid.txt")));
  // The flag survives a failed save, so the grid still counts as having unsaved changes.
  EXPECT_TRUE(grid.gridModified);
  EXPECT_EQ(KolvaTest::readFile(file("grid.txt")), "old grid");
  EXPECT_EQ(KolvaTest::folderEntries(dir.path()), std::vector<std::string>{"grid.txt"});

  app.clearLog();
  EXPECT_FALSE(grid.save(file("no/such/folder/grid.txt")));
  EXPECT_TRUE(logged("ERROR Cannot open file " + file("no/such/folder/grid.txt")));
  EXPECT_TRUE(grid.gridModified);

  // The same save succeeds once the limit is gone, which shows that the earlier failures left the
  // grid usable.
  EXPECT_TRUE(grid.save(file("grid.txt")));
  EXPECT_FALSE(grid.gridModified);
  CellGrid back;
  ASSERT_TRUE(back.load(file("grid.txt")));
  EXPECT_EQ(back.cell(62, 62), 2);
  // This cell was never painted, so it has no line in the file and reads back as 0.
  EXPECT_EQ(back.cell(63, 63), 0);
}

TEST_F(CellGridTest, ASaveThroughALinkReplacesTheFileItNames) {
  CellGrid grid;
  ASSERT_TRUE(grid.createDefault(Box3d(0, 0, 0, 9, 9, 0)));
  ASSERT_TRUE(KolvaTest::writeFile(file("real.txt"), "old"));
  ASSERT_EQ(symlink(file("real.txt").c_str(), file("link.txt").c_str()), 0);
  // A save that renamed a new file onto the given path would replace the link itself and leave
  // real.txt old. The checks below cover both halves.
  ASSERT_TRUE(grid.save(file("link.txt")));
  EXPECT_EQ(KolvaTest::readFile(file("real.txt")), "0 9 0 9\n1 1\n");
  char target[256] = {};
  // readlink adds no terminating zero, hence the zeroed buffer and the size less one. It fails on
  // an ordinary file, so a positive result also shows that the link is still a link.
  EXPECT_GT(readlink(file("link.txt").c_str(), target, sizeof(target) - 1), 0);
  EXPECT_EQ(std::string(target), file("real.txt"));
}

TEST_F(CellGridTest, TheDefaultGridCoversTheSceneBoxTruncated) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  const struct {
    Box3d box;
    const char* grid;
  } cases[] = {
      {Box3d(0, 0, 0, 511.7, 255.2, 0), "0 511 0 255 1x1 cell 512.000000 256.000000 [0,]"},
      {Box3d(-1.5, -0.5, -1, 1.5, 0.5, 1), "-1 1 0 0 1x1 cell 3.000000 1.000000 [0,]"},
      {Box3d(-inf, nan, 0, 1e300, nan, 0),
       "-2147483648 2147483647 0 0 1x1 cell 4294967296.000000 1.000000 [0,]"},
  };
  for (const auto& c : cases) {
    CellGrid grid;
    EXPECT_FALSE(grid.exists());
    ASSERT_TRUE(grid.createDefault(c.box));
    EXPECT_TRUE(grid.exists());
    // Truncation is toward zero: -1.5 and 1.5 become -1 and 1, giving a width of 3, and -0.5 and
    // 0.5 both become 0, giving a height of 1. Infinite and huge ends are held to the 32-bit range
    // and NaN becomes 0. The full range is 4294967296 wide, more than a 32-bit integer can hold.
    EXPECT_EQ(describe(grid), c.grid);
  }
}

TEST_F(CellGridTest, ColumnAndRowCountsChangeOnlyAnUntouchedGrid) {
  CellGrid grid;
  ASSERT_TRUE(grid.createDefault(Box3d(0, 0, 0, 99, 49, 0)));
  ASSERT_TRUE(grid.setColumns(4));
  // Changing a count does not itself lock the grid, so it can be changed again until something is
  // painted.
  EXPECT_TRUE(grid.setColumns(5));
  EXPECT_FLOAT_EQ(grid.cellWidth, 20);
  EXPECT_FALSE(grid.setColumns(0));
  EXPECT_FALSE(grid.setRows(-1));
  EXPECT_FALSE(grid.setColumns(CellGrid::kMaxCount + 1));
  EXPECT_TRUE(grid.setRows(2));
  EXPECT_FLOAT_EQ(grid.cellHeight, 25);
  // The cell block follows the counts: 5 columns by 2 rows. The refused calls in between left the
  // 5 columns in place.
  EXPECT_EQ(grid.cells.size, 10);

  // One column: 0 columns are refused.
  ASSERT_TRUE(grid.setColumns(1));
  EXPECT_FALSE(grid.setColumns(0));
  EXPECT_EQ(grid.gridColumns, 1u);

  // A count change clears every cell; so a painted grid refuses it, also
  // after a save (which clears only the modified flag).
  grid.gridLocked = true;
  EXPECT_FALSE(grid.setColumns(3));
  grid.gridLocked = false;
  grid.gridModified = true;
  EXPECT_FALSE(grid.setRows(3));
  grid.gridModified = false;
  grid.brush = 4;
  ASSERT_TRUE(grid.paint(50, 10));
  ASSERT_TRUE(grid.save(file("g.txt")));
  EXPECT_FALSE(grid.gridModified);
  EXPECT_FALSE(grid.setColumns(2));
  EXPECT_FALSE(grid.setRows(1));
  // The lock also holds the grid in place, since moving it would shift painted cells to another
  // part of the scene.
  EXPECT_FALSE(grid.move(10, 10));
  EXPECT_EQ(describe(grid), "0 99 0 49 1x2 cell 100.000000 25.000000 locked [4,0,]");
}

TEST_F(CellGridTest, ACellBlockTheAllocatorRefusesRefusesTheChange) {
  CellGrid grid;
  ASSERT_TRUE(grid.createDefault(Box3d(0, 0, 0, 4095, 4095, 0)));
  ASSERT_TRUE(grid.setColumns(4096));
  // Leaves room for 1000000 more bytes. The 4096 cells present already fit, but 4096 x 4096 cells
  // need over 16 million bytes at one byte each, so the next block is refused.
  app->memLimit = app->memCurrent + 1000000;
  const std::string before = describe(grid);
  EXPECT_FALSE(grid.setRows(4096));
  // The old cells and counts are intact, so the new block has to be obtained before the old state
  // is given up.
  EXPECT_EQ(describe(grid), before);
  ASSERT_TRUE(KolvaTest::writeFile(file("big.txt"), "0 4095 0 4095\n4096 4096\n0 1\n"));
  EXPECT_FALSE(grid.load(file("big.txt")));
  EXPECT_EQ(describe(grid), before);
  // Zero means no limit, and the same file then loads.
  app->memLimit = 0;
  EXPECT_TRUE(grid.load(file("big.txt")));
  EXPECT_EQ(grid.cells.size, 4096 * 4096);
  EXPECT_EQ(grid.cell(0, 0), 1);
}

TEST_F(CellGridTest, PaintingIsStrictlyInsideTheExtent) {
  CellGrid grid;
  ASSERT_TRUE(grid.createDefault(Box3d(0, 0, 0, 99, 99, 0)));
  ASSERT_TRUE(grid.setColumns(3));
  ASSERT_TRUE(grid.setRows(3));
  grid.brush = 5;
  const float nan = std::nanf("");
  const struct {
    float x, y;
  } outside[] = {{0, 50}, {50, 0}, {99, 50}, {99.5f, 50}, {50, 99.9f}, {-1, 50}, {nan, 50}, {50, nan}};
  for (const auto& p : outside) {
    // The ends 0 and 99 are themselves outside. 99.5 would still fall in the last cell, which
    // reaches to 100, but lies past the extent. NaN compares false with everything, so it must be
    // refused by a test that the point is inside, not by one that it is outside.
    EXPECT_FALSE(grid.paint(p.x, p.y)) << p.x << " " << p.y;
    EXPECT_FALSE(grid.gridModified);
  }
  // The cell size is 100/3: just below x1 is the last column.
  EXPECT_TRUE(grid.paint(98.99f, 98.99f));
  EXPECT_EQ(grid.cell(2, 2), 5);
  // 40 / 33.33 is 1.2, so this is row 1.
  EXPECT_TRUE(grid.paint(0.01f, 40));
  EXPECT_EQ(grid.cell(0, 1), 5);
  // Brush 0 erases and still sets both flags.
  grid.gridModified = grid.gridLocked = false;
  grid.brush = 0;
  EXPECT_TRUE(grid.paint(98.99f, 98.99f));
  EXPECT_EQ(grid.cell(2, 2), 0);
  EXPECT_TRUE(grid.gridModified);
  EXPECT_TRUE(grid.gridLocked);

  CellGrid noCells;
  ASSERT_TRUE(KolvaTest::writeFile(file("g.txt"), "0 9 0 9\n0 2\n"));
  ASSERT_TRUE(noCells.load(file("g.txt")));
  noCells.brush = 1;
  // The point is inside the extent, but with no columns the cell width is 0 and there is no cell
  // to find, so painting has to refuse.
  EXPECT_FALSE(noCells.paint(5, 5));
  EXPECT_FALSE(noCells.gridModified);
}

TEST_F(CellGridTest, MovesAreTruncatedPerStep) {
  CellGrid grid;
  ASSERT_TRUE(grid.createDefault(Box3d(0, 0, 0, 9, 9, 0)));
  // Each step is cut to whole units and the rest is not kept, so twenty steps of 0.9 move nothing.
  // A caller that drags in small steps must add them up itself.
  for (int i = 0; i < 20; i++) EXPECT_FALSE(grid.move(0.9, -0.9));
  EXPECT_EQ(describe(grid), "0 9 0 9 1x1 cell 10.000000 10.000000 [0,]");
  EXPECT_TRUE(grid.move(1.5, -2.7));
  // The steps are cut to 1 and -2, and both ends of an axis shift together, so the cell size stays
  // the same. A move does not set the modified flag.
  EXPECT_EQ(describe(grid), "1 10 -2 7 1x1 cell 10.000000 10.000000 [0,]");
  EXPECT_FALSE(grid.move(std::nan(""), std::nan("")));
  // A step that would take an end out of the 32-bit range is not made;
  // the other axis still moves.
  EXPECT_TRUE(grid.move(1e300, 3));
  // x stays at 1 to 10, while y goes from -2 and 7 to 1 and 10. The result is true if at least one
  // axis moved.
  EXPECT_EQ(describe(grid), "1 10 1 10 1x1 cell 10.000000 10.000000 [0,]");
  // 10 + 2147483637 is exactly the largest 32-bit value, so this step is still made; one more
  // unit, as tried below, is refused.
  EXPECT_TRUE(grid.move(2147483637.0, 0));
  EXPECT_EQ(grid.gridX1, 2147483647);
  EXPECT_FALSE(grid.move(1, 0));
  grid.gridLocked = true;
  EXPECT_FALSE(grid.move(-5, -5));
}

}  // namespace
