/*
 * Checks the 256-entry colour tables built for each palette kind, the mapping between kind numbers
 * and names, and the default material. Most palette tests build a fresh table from a kind number
 * and read it back as r, g, b, a integers, so they share no state and can run in any order.
 * Expected colours come in three forms: a formula for the gray ramp, exact values for bands and
 * sampled rows, and control points joined by straight lines with a small tolerance.
 */
#include "appkit/utils/kolva_palette.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using KolvaCpp::Material;
using KolvaCpp::Palette;

struct Entry {
  int r, g, b, a;
};

// An entry is four consecutive bytes in the order r, g, b, a, so entry i starts at byte 4 * i. The
// index is not checked: callers keep it within 0 to 255.
Entry entry(const Palette& p, int i) {
  const uint8_t* e = p.entries + 4 * i;
  return Entry{e[0], e[1], e[2], e[3]};
}

Palette built(int kind) {
  Palette p;
  p.build(kind);
  return p;
}

// "0:0, 112:0, 128:120" -> (index, value) pairs.
std::vector<std::pair<int, int>> knots(const std::string& text) {
  std::vector<std::pair<int, int>> out;
  // The first strtol stops at the colon and end + 1 steps over it unseen, so each pair needs
  // exactly one character between index and value. The second stops at the comma or the end of the
  // text. For "112:0, 128:120" the first pass yields (112, 0) and the separator loop then moves s
  // to "128".
  const char* s = text.c_str();
  while (*s) {
    char* end;
    int index = int(std::strtol(s, &end, 10));
    int value = int(std::strtol(end + 1, &end, 10));
    out.emplace_back(index, value);
    s = end;
    while (*s == ',' || *s == ' ') ++s;
  }
  return out;
}

TEST(PaletteTest, UserDefinedKeepsEntriesAndUnknownKindsBuildGray) {
  Palette p;
  // The byte pattern repeats only after 256 steps and neighbouring bytes differ, so it looks like
  // no ramp or constant fill that a build could leave behind.
  for (int i = 0; i < 1024; ++i) p.entries[i] = uint8_t(i * 7 + 3);
  Palette before = p;
  Palette::build(p.entries, Palette::UserDefined);
  // The comparison covers the whole table only as long as entries is an array member; for a
  // pointer, sizeof would give just the pointer's size.
  EXPECT_EQ(0, std::memcmp(before.entries, p.entries, sizeof p.entries));

  const Palette gray = built(Palette::Gray);
  // 14 is the first number past the last named kind, and -1 and 1000 lie further out on either
  // side.
  for (int kind : {14, -1, 1000}) {
    Palette q = built(kind);
    EXPECT_EQ(0, std::memcmp(gray.entries, q.entries, sizeof q.entries)) << "kind " << kind;
  }
}

TEST(PaletteTest, GrayRampHasQuadraticAlpha) {
  const Palette p = built(Palette::Gray);
  for (int i = 0; i < 256; ++i) {
    Entry e = entry(p, i);
    ASSERT_EQ(i, e.r);
    ASSERT_EQ(i, e.g);
    ASSERT_EQ(i, e.b);
    // Integer division does the truncation: entry 128 gives 16384 / 255 = 64.25, hence the 64
    // checked below.
    ASSERT_EQ(i * i / 255, e.a) << "entry " << i;  // 255 (i/255)^2 truncated
  }
  EXPECT_EQ(64, entry(p, 128).a);
  EXPECT_EQ(255, entry(p, 255).a);
}

TEST(PaletteTest, HslIsOpaqueHueCircle) {
  const Palette p = built(Palette::Hsl);
  Entry e0 = entry(p, 0);
  EXPECT_EQ(255, e0.r);
  EXPECT_EQ(0, e0.g);
  EXPECT_EQ(0, e0.b);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(255, entry(p, i).a);
  // The dominant channels around the circle.
  struct Hue {
    int index;
    bool r, g, b;
  };
  // Sixths of the circle can fall between two indices (255 / 6 = 42.5), so a channel near its peak
  // may miss 255 by a few levels. The limit of 250 leaves room for that.
  for (Hue h : {Hue{43, true, true, false}, Hue{85, false, true, false}, Hue{128, false, true, true},
                Hue{170, false, false, true}, Hue{213, true, false, true}, Hue{255, true, false, false}}) {
    Entry e = entry(p, h.index);
    EXPECT_EQ(h.r, e.r >= 250) << "entry " << h.index;
    EXPECT_EQ(h.g, e.g >= 250) << "entry " << h.index;
    EXPECT_EQ(h.b, e.b >= 250) << "entry " << h.index;
  }
  uint8_t r, g, b;
  // 0.25 * 255 = 63.75, so the expected 63 also pins down that the result is truncated, not
  // rounded.
  KolvaCpp::hslToRgb(0.3, 0.25, 0, r, g, b);  // no saturation: all the lightness
  EXPECT_EQ(63, r);
  EXPECT_EQ(63, g);
  EXPECT_EQ(63, b);
}

TEST(PaletteTest, FixedKindsHaveAlphaIndex) {
  // The loop relies on the kind numbers running without gaps from Banded to Lut16. Gray and Hsl
  // must stay outside that range, since their alpha follows other rules.
  for (int kind = Palette::Banded; kind <= Palette::Lut16; ++kind) {
    const Palette p = built(kind);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(i, entry(p, i).a) << Palette::kindName(kind) << " entry " << i;
  }
}

TEST(PaletteTest, Lut16BandsAreExact) {
  const int bands[16][3] = {{255, 255, 255}, {255, 0, 0},   {199, 0, 0},   {149, 0, 0},
                            {255, 149, 0},   {255, 255, 0}, {0, 255, 0},   {0, 174, 0},
                            {9, 124, 9},     {0, 174, 255}, {0, 124, 255}, {0, 0, 255},
                            {199, 0, 255},   {149, 0, 189}, {124, 0, 124}, {0, 0, 0}};
  const Palette p = built(Palette::Lut16);
  // Each band spans 16 entries: i / 16 is 1 for entries 16 to 31 and becomes 2 at entry 32.
  for (int i = 0; i < 256; ++i) {
    Entry e = entry(p, i);
    ASSERT_EQ(bands[i / 16][0], e.r) << i;
    ASSERT_EQ(bands[i / 16][1], e.g) << i;
    ASSERT_EQ(bands[i / 16][2], e.b) << i;
  }
}

// Each channel passes exactly through its control points and stays within
// `slack` of the straight line between two of them.
TEST(PaletteTest, ControlPointKindsFollowTheirLines) {
  // Control points are written as index:value text for knots(). The slack is in channel levels and
  // applies only between control points.
  struct Table {
    int kind;
    const char* red;
    const char* green;
    const char* blue;
    int slack;
  };
  const Table tables[] = {
      {Palette::BGRY, "0:0, 112:0, 128:120, 144:200, 255:255",
       "0:0, 32:0, 80:150, 97:149, 112:140, 128:100, 144:0, 255:255", "0:0, 48:100, 80:100, 112:0, 255:0", 1},
      {Palette::Gamma,
       "0:0, 47:0, 64:81, 79:79, 101:190, 109:233, 110:255, 162:255, 174:163, 192:255, 255:255",
       "0:0, 113:0, 128:81, 145:163, 176:163, 191:255, 255:255",
       "0:0, 49:255, 96:0, 128:0, 145:82, 159:0, 176:0, 255:255", 1},
      {Palette::Hot1, "0:0, 176:255, 255:255", "0:0, 121:1, 255:255", "0:0, 190:0, 255:255", 1},
      {Palette::Ice, "0:0, 192:0, 255:255", "0:0, 96:0, 255:255", "0:0, 188:255, 255:255", 1},
      {Palette::LightHues,
       "0:255, 42:255, 44:247, 54:200, 64:158, 74:120, 84:88, 85:85, 170:169, 179:195, 191:222, 199:237, "
       "211:253, 215:255, 255:255",
       "0:0, 13:87, 29:183, 41:247, 43:255, 127:255, 139:223, 149:201, 159:183, 169:171, 172:171, 255:254",
       "0:0, 85:84, 94:128, 106:179, 114:210, 126:250, 128:255, 213:254, 222:247, 232:244, 242:245, 251:251, "
       "255:254",
       1},
      {Palette::Rich, "0:0, 98:0, 99:2, 130:127, 133:136, 162:254, 226:255, 254:131, 255:125",
       "0:0, 30:1, 34:7, 39:23, 97:253, 99:255, 162:255, 221:19, 226:5, 231:0, 255:0",
       "0:126, 32:255, 97:255, 103:233, 129:129, 131:123, 161:2, 163:0, 255:0", 1},
      {Palette::BRY, "0:0, 3:0, 16:26, 63:104, 87:133, 254:255, 255:240",
       "0:5, 3:5, 4:0, 121:2, 137:15, 150:34, 177:89, 252:251, 253:246, 254:246, 255:255",
       "0:255, 1:255, 31:102, 40:62, 50:30, 58:14, 71:1, 255:0", 2},
      {Palette::Hot2, "0:0, 10:15, 63:104, 87:133, 249:251, 255:255",
       "0:0, 121:2, 137:15, 150:34, 177:89, 250:245, 255:255",
       "0:0, 186:2, 197:14, 205:30, 213:56, 222:92, 240:182, 254:254, 255:255", 2},
  };
  for (const Table& t : tables) {
    const Palette p = built(t.kind);
    const char* channels[3] = {t.red, t.green, t.blue};
    for (int c = 0; c < 3; ++c) {
      auto k = knots(channels[c]);
      // With the first point at 0 and the last at 255, the segments below cover the whole channel
      // without a gap.
      ASSERT_EQ(0, k.front().first);
      ASSERT_EQ(255, k.back().first);
      for (size_t n = 0; n + 1 < k.size(); ++n) {
        // Both ends are included, so an inner control point is checked twice, as the end of one
        // segment and the start of the next.
        for (int i = k[n].first; i <= k[n + 1].first; ++i) {
          const int got = p.entries[4 * i + c];
          if (i == k[n].first || i == k[n + 1].first) {
            const int want = i == k[n].first ? k[n].second : k[n + 1].second;
            ASSERT_EQ(want, got) << Palette::kindName(t.kind) << " channel " << c << " entry " << i;
          } else {
            // The cast keeps the fraction of the slope. For BGRY red between 112:0 and 128:120,
            // entry 120 gives 0 + 120 * 8 / 16 = 60, so 59 to 61 pass. Indices must rise strictly,
            // or the divisor would be zero.
            const double line = k[n].second + double(k[n + 1].second - k[n].second) * (i - k[n].first) /
                                                  (k[n + 1].first - k[n].first);
            ASSERT_NEAR(line, got, t.slack)
                << Palette::kindName(t.kind) << " channel " << c << " entry " << i;
          }
        }
      }
    }
  }
}

TEST(PaletteTest, SmoothKindsPassThroughTheirRows) {
  struct Rows {
    int kind;
    std::vector<std::vector<int>> rows;  // index, r, g, b
  };
  const Rows tables[] = {
      {Palette::SmoothRich,
       {{0, 0, 0, 125},
        {32, 0, 13, 237},
        {64, 0, 123, 255},
        {96, 12, 234, 241},
        {128, 119, 255, 135},
        {160, 232, 241, 18},
        {192, 255, 135, 0},
        {224, 240, 20, 0},
        {255, 127, 0, 0}}},
      {Palette::Banded,
       {{0, 108, 0, 171},
        {3, 108, 0, 193},
        {32, 0, 0, 229},
        {33, 0, 16, 255},
        {47, 0, 255, 255},
        {64, 16, 255, 0},
        {93, 255, 250, 0},
        {96, 255, 238, 0},
        {128, 255, 113, 0},
        {160, 229, 42, 0},
        {183, 253, 0, 0},
        {192, 213, 0, 0},
        {224, 182, 0, 0},
        {253, 130, 0, 0},
        {254, 132, 0, 0},
        {255, 122, 0, 0}}},
  };
  for (const Rows& t : tables) {
    const Palette p = built(t.kind);
    // Only the listed entries are compared, and exactly; alpha is left to
    // FixedKindsHaveAlphaIndex.
    for (const auto& row : t.rows) {
      Entry e = entry(p, row[0]);
      EXPECT_EQ(row[1], e.r) << Palette::kindName(t.kind) << " row " << row[0];
      EXPECT_EQ(row[2], e.g) << Palette::kindName(t.kind) << " row " << row[0];
      EXPECT_EQ(row[3], e.b) << Palette::kindName(t.kind) << " row " << row[0];
    }
  }
  // Banded darkens the first three entries of every ten: where the ramp
  // changes slowly, entry 10 k is darker than entries 10 k - 1 and 10 k + 3.
  const Palette banded = built(Palette::Banded);
  // The sum of the channels stands for brightness. For entry 70 the neighbours compared are 69 and
  // 73, both just outside the darkened run 70 to 72.
  auto level = [&](int i) { return entry(banded, i).r + entry(banded, i).g + entry(banded, i).b; };
  for (int i : {70, 80, 90, 110, 140, 200, 210}) {
    EXPECT_LT(level(i), level(i - 1)) << i;
    EXPECT_LT(level(i), level(i + 3)) << i;
  }
}

TEST(PaletteTest, KindNamesRoundTripWithoutCase) {
  const char* names[] = {"UserDefined", "Gray", "Hsl", "Banded",    "BGRY", "BRY",        "Gamma",
                         "Hot1",        "Hot2", "Ice", "LightHues", "Rich", "SmoothRich", "Lut16"};
  // The position in names is the kind number, so a new or reordered kind needs the array, this
  // bound and the out-of-range checks below changed together.
  for (int k = 0; k < 14; ++k) {
    EXPECT_EQ(names[k], Palette::kindName(k));
    EXPECT_EQ(k, Palette::kindFromName(names[k]));
  }
  EXPECT_EQ(1, Palette::kindFromName("gray"));
  EXPECT_EQ(1, Palette::kindFromName("GRAY"));
  // An unknown name gives 0, the same result as "UserDefined", so a caller cannot tell the two
  // apart. Unknown numbers behave differently: build() turns them into Gray.
  EXPECT_EQ(0, Palette::kindFromName("Grey"));
  EXPECT_EQ(0, Palette::kindFromName(""));
  EXPECT_EQ(13, Palette::kindFromName("lut16"));
  EXPECT_EQ("", Palette::kindName(14));
  EXPECT_EQ("", Palette::kindName(-1));
}

TEST(PaletteTest, MaterialDefaults) {
  // A const object without an initialiser compiles only if the class sets its own members, so
  // these values come from Material itself.
  const Material m;
  EXPECT_EQ(KolvaCpp::Color(0.1f, 0.1f, 0.1f, 1), m.ambient);
  EXPECT_EQ(KolvaCpp::Color(0.5f, 0.5f, 0.5f, 1), m.diffuse);
  EXPECT_EQ(KolvaCpp::Color(0, 0, 0, 1), m.specular);
  EXPECT_EQ(KolvaCpp::Color(0, 0, 0, 1), m.emission);
  EXPECT_EQ(10.0f, m.shininess);
}

}  // namespace
