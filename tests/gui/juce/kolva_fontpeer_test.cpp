// The toolkit's font peer, headless: text pixels, image reuse and sizes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gui/kolva_peer.h"
#include "kernel/image/kolva_image.h"
#include "tests/support/kolva_test_support.h"

namespace {

using namespace KolvaCpp;

struct Pixel {
  int r, g, b, a;
};

// Rows count from the start of the memory and pixels take 4 bytes: x = 2 in row 1 of a 64 wide
// image starts at (64 + 2) * 4 = 264. The position is not checked, so it must lie inside the
// image.
Pixel at(const Image& image, int x, int row) {
  const unsigned char* p = image.buffer.getData() + (int64_t(row) * image.dims[0] + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Rows of the image holding any pixel that is not transparent black.
std::vector<int> inkedRows(const Image& image) {
  // Each row is added at most once and in rising order, so front() and back() are the first and
  // last inked rows in memory.
  std::vector<int> rows;
  for (int y = 0; y < image.dims[1]; y++)
    for (int x = 0; x < image.dims[0]; x++) {
      Pixel p = at(image, x, y);
      if (p.r || p.g || p.b || p.a) {
        rows.push_back(y);
        break;
      }
    }
  return rows;
}

class FontPeerTest : public ::testing::Test {
 protected:
  // Declared before the font, so it exists when the font is created and is destroyed after it.
  KolvaTest::TestApplication app;  // the image memory comes from its allocator
  std::unique_ptr<FontPeer> font{createFontPeer(12.0f, 0)};
};

TEST_F(FontPeerTest, RedTextLiesInTheFirstRowsAsRgbaBytes) {
  ASSERT_NE(nullptr, font);
  std::shared_ptr<Image> image = font->renderText("Kolva", 1, 0, 0, 1, 64, 16);
  ASSERT_NE(nullptr, image);
  EXPECT_EQ(KOLVA_DTYPE_UINT8, image->dtype);
  EXPECT_EQ(4, image->ndtype);
  EXPECT_EQ(64, image->dims[0]);
  EXPECT_EQ(16, image->dims[1]);
  EXPECT_EQ(1, image->dims[2]);
  EXPECT_EQ(64 * 16 * 4, image->buffer.size);

  int opaque = 0;
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 64; x++) {
      Pixel p = at(*image, x, y);
      EXPECT_EQ(0, p.g);
      EXPECT_EQ(0, p.b);
      // Premultiplied red is 1 * alpha, so both bytes agree even on the soft edges of glyphs.
      EXPECT_EQ(p.r, p.a) << "premultiplied pure red at " << x << "," << y;
      if (p.r == 255 && p.a == 255) opaque++;
    }
  EXPECT_GT(opaque, 0);
  std::vector<int> rows = inkedRows(*image);
  ASSERT_FALSE(rows.empty());
  EXPECT_LT(rows.front(), 5) << "the glyphs sit on the bottom of the text, first in memory";
  EXPECT_LT(rows.back(), 13) << "a 12-pixel font leaves the top rows empty";
}

TEST_F(FontPeerTest, AlphaIsPremultiplied) {
  std::shared_ptr<Image> image = font->renderText("Kolva", 1, 0, 0, 0.5f, 64, 16);
  int top = 0;
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 64; x++) {
      Pixel p = at(*image, x, y);
      // Half opacity is 127.5 of 255, cut off to 127. Fully covered pixels reach that value and
      // edges stay below it.
      EXPECT_LE(p.a, 127);
      if (p.a == 127) {
        EXPECT_EQ(127, p.r);
        top++;
      }
    }
  EXPECT_GT(top, 0);
}

TEST_F(FontPeerTest, OneImageIsRefilledByEveryCall) {
  std::shared_ptr<Image> first = font->renderText("Kolva", 0, 1, 0, 1, 64, 16);
  ASSERT_FALSE(inkedRows(*first).empty());
  // An empty text must still wipe the earlier glyphs. Since the same image comes back, a caller
  // who kept the first result sees it change.
  std::shared_ptr<Image> second = font->renderText("", 0, 1, 0, 1, 64, 16);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_TRUE(inkedRows(*second).empty());
  std::shared_ptr<Image> resized = font->renderText("K", 0, 1, 0, 1, 20, 30);
  // Even a new size keeps the image object and only replaces its buffer, here 20 * 30 * 4 = 2400
  // bytes.
  EXPECT_EQ(first.get(), resized.get());
  EXPECT_EQ(20 * 30 * 4, resized->buffer.size);
}

TEST_F(FontPeerTest, SizesOutsideWhatATextureTakesGiveNoImage) {
  // A zero side gives an image without memory, a negative one gives no image. The large sizes
  // exceed a signed 32-bit count: 65536 * 8192 * 4 is 2^31 bytes, one more than its maximum, and
  // 46341 * 46341 passes it in pixels already.
  struct Case {
    int width, height;
    bool image;
  } cases[] = {{0, 0, true},    {0, 16, true},   {16, 0, true},        {-1, 16, false},
               {16, -1, false}, {-4, -4, false}, {65536, 8192, false}, {46341, 46341, false}};
  for (const Case& c : cases) {
    std::shared_ptr<Image> image = font->renderText("Kolva", 1, 1, 1, 1, c.width, c.height);
    EXPECT_EQ(c.image, image != nullptr) << c.width << " x " << c.height;
    if (image) {
      EXPECT_EQ(0, image->buffer.size);
      EXPECT_EQ(nullptr, image->buffer.getData());
    }
  }
  // After a refused size the next ordinary one works.
  EXPECT_FALSE(inkedRows(*font->renderText("Kolva", 1, 1, 1, 1, 64, 16)).empty());
}

TEST_F(FontPeerTest, SeveralTextsAtTheirPositions) {
  std::vector<std::string> texts{"top", "never drawn"};
  std::vector<Point3d> positions{Point3d(0, 0, 0)};  // fewer positions than texts
  // Only texts that have a position are drawn, so the second is skipped here.
  std::shared_ptr<Image> image = font->renderTexts(texts, 1, 1, 1, 1, positions, 1 | 8, 64, 64);
  ASSERT_NE(nullptr, image);
  std::vector<int> rows = inkedRows(*image);
  ASSERT_FALSE(rows.empty());
  EXPECT_GE(rows.front(), 64 - 16) << "a box at the toolkit's top lands in the last rows";

  positions.push_back(Point3d(0, 40, 0));
  image = font->renderTexts(texts, 1, 1, 1, 1, positions, 1 | 8, 64, 64);
  rows = inkedRows(*image);
  // The second box starts 40 rows below the toolkit's top. Flipped, its ink lies under memory row
  // 64 - 40 = 24, so it was drawn this time.
  EXPECT_LT(rows.front(), 64 - 40);
}

TEST_F(FontPeerTest, MeasuresAnyBytes) {
  // The height is the font's size and does not depend on the text, not even an empty one.
  EXPECT_EQ(12, font->getHeight("anything"));
  EXPECT_EQ(0, font->getTextWidth(""));
  EXPECT_GT(font->getTextWidth("Kolva Kolva"), font->getTextWidth("Kolva"));
  // Bytes that are not valid UTF-8 are still measured and drawn, not refused.
  EXPECT_GT(font->getTextWidth("\xff\xfe not UTF-8"), 0);
  EXPECT_NE(nullptr, font->renderText("\xc3\x28 broken", 1, 1, 1, 1, 64, 16));
  std::unique_ptr<FontPeer> bold(createFontPeer(20.0f, 1));
  EXPECT_EQ(20, bold->getHeight(""));
}

}  // namespace
