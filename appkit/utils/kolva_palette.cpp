/*
 * Fills 256-entry RGBA colour tables and translates between kind numbers and names. Palette::build
 * computes the grey and hue ramps directly and copies the other kinds from one shared FixedTables
 * object, which is built on first use and only read afterwards. Those tables come from three sorts
 * of data: control points per channel joined by straight lines, colour rows joined by a monotone
 * curve with optional dark bands, and sixteen flat colours. They hold RGB only; build adds the
 * alpha.
 */
#include "appkit/utils/kolva_palette.h"

#include <cmath>
#include <cstring>

#include "kernel/core/kolva_utils.h"

namespace KolvaCpp {

namespace {

// Indexed by Kind value, so the order must match the enum: kindFromName returns the index it finds
// as the kind. A kind added without a name here still compiles, but leaves a null pointer at the
// end that both name functions would use.
const char* const kKindNames[Palette::NumKinds] = {"UserDefined", "Gray",  "Hsl",        "Banded", "BGRY",
                                                   "BRY",         "Gamma", "Hot1",       "Hot2",   "Ice",
                                                   "LightHues",   "Rich",  "SmoothRich", "Lut16"};

// One control point of a channel: the channel has `value` at entry `index`.
struct Knot {
  // Must rise strictly from knot to knot, because fillLinear divides by the difference of
  // neighbouring indices.
  int index;
  double value;
};

// A channel given by control points (first at 0, last at 255), joined by
// straight lines.
struct Channel {
  // Points into one of the constant knot arrays below and does not own it.
  const Knot* knots;
  int count;
};

// Takes the array by reference so that the knot count comes from its type and cannot drift from
// the data. The result refers to the array, which must outlive it.
template <int N>
constexpr Channel channel(const Knot (&k)[N]) {
  return Channel{k, N};
}

// The fixed kinds given by control points per channel.
const Knot kBgryR[] = {{0, 0}, {112, 0}, {128, 120}, {144, 200}, {255, 255}};
const Knot kBgryG[] = {{0, 0}, {32, 0}, {80, 150}, {97, 149}, {112, 140}, {128, 100}, {144, 0}, {255, 255}};
const Knot kBgryB[] = {{0, 0}, {48, 100}, {80, 100}, {112, 0}, {255, 0}};

// Knots at neighbouring entries make a jump with nothing in between: red goes from 233 at 109
// straight to 255 at 110.
const Knot kGammaR[] = {{0, 0},     {47, 0},    {64, 81},   {79, 79},   {101, 190}, {109, 233},
                        {110, 255}, {162, 255}, {174, 163}, {192, 255}, {255, 255}};
const Knot kGammaG[] = {{0, 0}, {113, 0}, {128, 81}, {145, 163}, {176, 163}, {191, 255}, {255, 255}};
const Knot kGammaB[] = {{0, 0}, {49, 255}, {96, 0}, {128, 0}, {145, 82}, {159, 0}, {176, 0}, {255, 255}};

const Knot kHot1R[] = {{0, 0}, {176, 255}, {255, 255}};
const Knot kHot1G[] = {{0, 0}, {121, 1}, {255, 255}};
const Knot kHot1B[] = {{0, 0}, {190, 0}, {255, 255}};

const Knot kIceR[] = {{0, 0}, {192, 0}, {255, 255}};
const Knot kIceG[] = {{0, 0}, {96, 0}, {255, 255}};
const Knot kIceB[] = {{0, 0}, {188, 255}, {255, 255}};

const Knot kLightHuesR[] = {{0, 255},   {42, 255},  {44, 247},  {54, 200},  {64, 158},
                            {74, 120},  {84, 88},   {85, 85},   {170, 169}, {179, 195},
                            {191, 222}, {199, 237}, {211, 253}, {215, 255}, {255, 255}};
const Knot kLightHuesG[] = {{0, 0},     {13, 87},   {29, 183},  {41, 247},  {43, 255},  {127, 255},
                            {139, 223}, {149, 201}, {159, 183}, {169, 171}, {172, 171}, {255, 254}};
const Knot kLightHuesB[] = {{0, 0},     {85, 84},   {94, 128},  {106, 179}, {114, 210},
                            {126, 250}, {128, 255}, {213, 254}, {222, 247}, {232, 244},
                            {242, 245}, {251, 251}, {255, 254}};

const Knot kRichR[] = {{0, 0},     {98, 0},    {99, 2},    {130, 127}, {133, 136},
                       {162, 254}, {226, 255}, {254, 131}, {255, 125}};
const Knot kRichG[] = {{0, 0},     {30, 1},   {34, 7},  {39, 23}, {97, 253}, {99, 255},
                       {162, 255}, {221, 19}, {226, 5}, {231, 0}, {255, 0}};
const Knot kRichB[] = {{0, 126},   {32, 255}, {97, 255}, {103, 233}, {129, 129},
                       {131, 123}, {161, 2},  {163, 0},  {255, 0}};

const Knot kBryR[] = {{0, 0}, {3, 0}, {16, 26}, {63, 104}, {87, 133}, {254, 255}, {255, 240}};
const Knot kBryG[] = {{0, 5},    {3, 5},     {4, 0},     {121, 2},   {137, 15}, {150, 34},
                      {177, 89}, {252, 251}, {253, 246}, {254, 246}, {255, 255}};
const Knot kBryB[] = {{0, 255}, {1, 255}, {31, 102}, {40, 62}, {50, 30}, {58, 14}, {71, 1}, {255, 0}};

const Knot kHot2R[] = {{0, 0}, {10, 15}, {63, 104}, {87, 133}, {249, 251}, {255, 255}};
const Knot kHot2G[] = {{0, 0}, {121, 2}, {137, 15}, {150, 34}, {177, 89}, {250, 245}, {255, 255}};
const Knot kHot2B[] = {{0, 0},    {186, 2},   {197, 14},  {205, 30}, {213, 56},
                       {222, 92}, {240, 182}, {254, 254}, {255, 255}};

// A row of a smooth table: the colour at one entry.
struct Row {
  // Rows must be in strictly rising order, since fillSmooth divides by the distance between
  // neighbours.
  int index;
  double r, g, b;
};

const Row kSmoothRichRows[] = {{0, 0, 0, 125},     {32, 0, 13, 237},     {64, 0, 123, 255},
                               {96, 12, 234, 241}, {128, 119, 255, 135}, {160, 232, 241, 18},
                               {192, 255, 135, 0}, {224, 240, 20, 0},    {255, 127, 0, 0}};

const Row kBandedRows[] = {{0, 108, 0, 171},   {3, 108, 0, 193},  {32, 0, 0, 229},   {33, 0, 16, 255},
                           {47, 0, 255, 255},  {64, 16, 255, 0},  {93, 255, 250, 0}, {96, 255, 238, 0},
                           {128, 255, 113, 0}, {160, 229, 42, 0}, {183, 253, 0, 0},  {192, 213, 0, 0},
                           {224, 182, 0, 0},   {253, 130, 0, 0},  {254, 132, 0, 0},  {255, 122, 0, 0}};

// Banded darkens the first three entries of every ten to this share of the
// ramp's level.
const double kBandShade = 0.9;
// Selects entries 0 to 2, 10 to 12 and so on up to 250 to 252. Entry 32 is in a band and 33 is
// not, which matters for the two table rows at those places.
bool isBandEntry(int i) { return i % 10 <= 2; }

const uint8_t kLut16[16][3] = {{255, 255, 255}, {255, 0, 0},   {199, 0, 0},   {149, 0, 0},
                               {255, 149, 0},   {255, 255, 0}, {0, 255, 0},   {0, 174, 0},
                               {9, 124, 9},     {0, 174, 255}, {0, 124, 255}, {0, 0, 255},
                               {199, 0, 255},   {149, 0, 189}, {124, 0, 124}, {0, 0, 0}};

// Rounds to nearest and clamps before the cast, since converting a double outside the byte range
// is undefined.
uint8_t toByte(double v) {
  v = std::round(v);
  if (v < 0) return 0;
  if (v > 255) return 255;
  return static_cast<uint8_t>(v);
}

// The 256 values of a channel on the straight lines through its knots.
void fillLinear(const Channel& c, uint8_t* rgb, int offset) {
  for (int k = 0; k + 1 < c.count; ++k) {
    const Knot& a = c.knots[k];
    const Knot& b = c.knots[k + 1];
    // Both ends are included, so an inner knot is written twice with the same value and the last
    // segment reaches entry 255. In kBgryR, entry 120 is halfway from 112 to 128, so t is 0.5 and
    // the byte is 60.
    for (int i = a.index; i <= b.index; ++i) {
      double t = double(i - a.index) / double(b.index - a.index);
      rgb[i * 3 + offset] = toByte(a.value + (b.value - a.value) * t);
    }
  }
}

// The 256 values of a channel on a monotone cubic curve through the points
// (x[k], y[k]) (Fritsch-Carlson tangents: no overshoot between the points,
// so the curve stays within the range of its neighbours).
void fillSmooth(const double* x, const double* y, int n, uint8_t* rgb, int offset) {
  // Room for 32 points, with no check on n; at least two are needed for the end tangents.
  double tangent[32];
  double slope[32];
  for (int k = 0; k + 1 < n; ++k) slope[k] = (y[k + 1] - y[k]) / (x[k + 1] - x[k]);
  tangent[0] = slope[0];
  tangent[n - 1] = slope[n - 2];
  for (int k = 1; k + 1 < n; ++k) {
    // At a peak, a valley or the edge of a flat stretch the slopes differ in sign or one is 0; a
    // zero tangent there keeps the curve from passing the point's value. Elsewhere the mean of
    // both slopes is the first guess.
    tangent[k] = slope[k - 1] * slope[k] <= 0 ? 0 : (slope[k - 1] + slope[k]) / 2;
  }
  for (int k = 0; k + 1 < n; ++k) {
    // A flat interval needs zero tangents at both ends to stay flat, and skipping it also avoids
    // dividing by a zero slope below.
    if (slope[k] == 0) {
      tangent[k] = tangent[k + 1] = 0;
      continue;
    }
    double a = tangent[k] / slope[k], b = tangent[k + 1] / slope[k];
    double h = a * a + b * b;
    // Tangents too steep for their interval are scaled back until a and b lie on a circle of
    // radius 3. With slope 1 and tangents 1 and 5.5, h is 31.25 and s about 0.54, giving about
    // 0.54 and 2.95. Scaling only shrinks a tangent, so intervals already handled stay within the
    // limit.
    if (h > 9) {
      double s = 3 / std::sqrt(h);
      tangent[k] = s * a * slope[k];
      tangent[k + 1] = s * b * slope[k];
    }
  }
  for (int k = 0; k + 1 < n; ++k) {
    double w = x[k + 1] - x[k];
    for (int i = int(x[k]); i <= int(x[k + 1]); ++i) {
      double t = (i - x[k]) / w;
      double t2 = t * t, t3 = t2 * t;
      // Cubic Hermite form: at t = 0 only y[k] remains and at t = 1 only y[k + 1]. The tangents
      // are per entry while t runs from 0 to 1, hence the factor w.
      double v = (2 * t3 - 3 * t2 + 1) * y[k] + (t3 - 2 * t2 + t) * w * tangent[k] +
                 (-2 * t3 + 3 * t2) * y[k + 1] + (t3 - t2) * w * tangent[k + 1];
      rgb[i * 3 + offset] = toByte(v);
    }
  }
}

// A smooth table through its rows; with `banded`, the rows that fall on
// band entries hold the darkened value, so the ramp passes through the row
// undone by the shade, and every band entry is darkened afterwards.
void fillRows(const Row* rows, int n, bool banded, uint8_t* rgb) {
  double x[32], r[32], g[32], b[32];
  for (int k = 0; k < n; ++k) {
    // Blue in the Banded rows steps from 229 at 32 to 255 at 33, but 32 is a band entry, so the
    // curve gets 229 / 0.9 = 254.4 there and runs almost level. Without this the shade would be
    // applied on top of a dip already in the data.
    double undo = banded && isBandEntry(rows[k].index) ? 1 / kBandShade : 1;
    x[k] = rows[k].index;
    r[k] = rows[k].r * undo;
    g[k] = rows[k].g * undo;
    b[k] = rows[k].b * undo;
  }
  fillSmooth(x, r, n, rgb, 0);
  fillSmooth(x, g, n, rgb, 1);
  fillSmooth(x, b, n, rgb, 2);
  if (banded) {
    for (int i = 0; i < Palette::kNumEntries; ++i) {
      if (!isBandEntry(i)) continue;
      // Works on bytes that are already rounded, so the result is rounded twice and can be off by
      // one; the loop after it restores the rows.
      for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = toByte(rgb[i * 3 + c] * kBandShade);
    }
  }
  // The rows themselves are exact.
  for (int k = 0; k < n; ++k) {
    rgb[rows[k].index * 3 + 0] = toByte(rows[k].r);
    rgb[rows[k].index * 3 + 1] = toByte(rows[k].g);
    rgb[rows[k].index * 3 + 2] = toByte(rows[k].b);
  }
}

// The RGB tables of the fixed kinds 3 to 13, built once.
struct FixedTables {
  // Three bytes per entry, indexed by kind. The rows of UserDefined, Gray and Hsl stay zero, as
  // build does not read them.
  uint8_t rgb[Palette::NumKinds][Palette::kNumEntries * 3] = {};

  FixedTables() {
    auto linear = [this](int kind, Channel r, Channel g, Channel b) {
      fillLinear(r, rgb[kind], 0);
      fillLinear(g, rgb[kind], 1);
      fillLinear(b, rgb[kind], 2);
    };
    linear(Palette::BGRY, channel(kBgryR), channel(kBgryG), channel(kBgryB));
    linear(Palette::Gamma, channel(kGammaR), channel(kGammaG), channel(kGammaB));
    linear(Palette::Hot1, channel(kHot1R), channel(kHot1G), channel(kHot1B));
    linear(Palette::Ice, channel(kIceR), channel(kIceG), channel(kIceB));
    linear(Palette::LightHues, channel(kLightHuesR), channel(kLightHuesG), channel(kLightHuesB));
    linear(Palette::Rich, channel(kRichR), channel(kRichG), channel(kRichB));
    linear(Palette::BRY, channel(kBryR), channel(kBryG), channel(kBryB));
    linear(Palette::Hot2, channel(kHot2R), channel(kHot2G), channel(kHot2B));
    fillRows(kSmoothRichRows, int(sizeof kSmoothRichRows / sizeof kSmoothRichRows[0]), false,
             rgb[Palette::SmoothRich]);
    fillRows(kBandedRows, int(sizeof kBandedRows / sizeof kBandedRows[0]), true, rgb[Palette::Banded]);
    for (int i = 0; i < Palette::kNumEntries; ++i) {
      // Each colour covers 16 entries: 0 to 15 are white, 16 to 31 red, and 240 to 255 black.
      std::memcpy(&rgb[Palette::Lut16][i * 3], kLut16[i / 16], 3);
    }
  }
};

const FixedTables& fixedTables() {
  // A function-local static is initialised once even when several threads arrive together, so
  // build needs no lock of its own.
  static const FixedTables tables;
  return tables;
}

}  // namespace

// Adds or subtracts a single turn, so t must lie between -1 and 2; a hue in 0 to 1 shifted by a
// third stays well inside that.
double hueToRgb(double p, double q, double t) {
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  if (6 * t < 1) return p + (q - p) * 6 * t;
  if (2 * t < 1) return q;
  if (3 * t < 2) return p + (q - p) * (2.0 / 3.0 - t) * 6;
  return p;
}

void hslToRgb(double h, double l, double s, uint8_t& red, uint8_t& green, uint8_t& blue) {
  double r, g, b;
  if (s == 0) {
    r = g = b = l;
  } else {
    // For the Hsl palette (l = 0.5, s = 1) q is 1 and p is 0. Hue 0 then gives red t = 1/3, which
    // returns q, while green and blue come out at p, so the result is pure red. Hue 1 wraps to the
    // same colour.
    double q = l <= 0.5 ? l * (1 + s) : l + s - l * s;
    double p = 2 * l - q;
    r = hueToRgb(p, q, h + 1.0 / 3.0);
    g = hueToRgb(p, q, h);
    b = hueToRgb(p, q, h - 1.0 / 3.0);
  }
  // Nothing is clamped here, so the inputs must keep each channel within 0 to 1. A channel of 0.5
  // becomes 127.
  red = static_cast<uint8_t>(r * 255);
  green = static_cast<uint8_t>(g * 255);
  blue = static_cast<uint8_t>(b * 255);
}

void Palette::build(uint8_t* entries, int kind) {
  // Must come before the switch: kind 0 passes the range check below and would otherwise overwrite
  // the caller's entries with the zero table row.
  if (kind == UserDefined) return;
  // Also keeps the table index in the default case within bounds.
  if (kind < 0 || kind >= NumKinds) kind = Gray;
  for (int i = 0; i < kNumEntries; ++i) {
    uint8_t* e = entries + 4 * i;
    switch (kind) {
      case Gray: {
        double f = i / 255.0;
        e[0] = e[1] = e[2] = static_cast<uint8_t>(i);
        // Low entries stay nearly transparent: entry 128 gets alpha 64, and only 255 is fully
        // opaque.
        e[3] = static_cast<uint8_t>(255 * f * f);
        break;
      }
      case Hsl:
        // The hue is rounded to single precision first; as hslToRgb truncates, even that small
        // difference can move a byte by one.
        hslToRgb(static_cast<float>(i / 255.0), 0.5, 1, e[0], e[1], e[2]);
        e[3] = 255;
        break;
      default:
        // Copies from three bytes per entry to four, leaving the fourth for the alpha.
        std::memcpy(e, &fixedTables().rgb[kind][i * 3], 3);
        e[3] = static_cast<uint8_t>(i);
        break;
    }
  }
}

PaletteKind Palette::kindFromName(const std::string& text) {
  for (int k = 0; k < NumKinds; ++k) {
    // The first match wins. An unknown name ends as UserDefined, so passing the result on to build
    // leaves the palette as it was.
    if (Utils::equalsIgnoreCase(text, kKindNames[k])) return k;
  }
  return UserDefined;
}

std::string Palette::kindName(int kind) {
  if (kind < 0 || kind >= NumKinds) return std::string();
  return kKindNames[kind];
}

}  // namespace KolvaCpp
