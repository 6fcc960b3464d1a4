// Colour palettes of the renders and the lighting material.
//
// A Palette is 256 RGBA entries of one byte each: entry 0 colours the low
// end of a render's data range, entry 255 the high end; the slice and volume
// renders upload it as a one-dimensional texture. Fourteen built-in kinds
// fill it (Palette::build); their names appear in the viewer's palette menu
// and in data set configuration.
//
// Material is the plain lighting record that GLState applies to the front or
// back faces.
//
// Everything here is pure computation on caller memory: no allocation, no
// log, no lock; safe on any thread (one thread per palette at a time).
#ifndef KOLVA_APPKIT_UTILS_PALETTE_H
#define KOLVA_APPKIT_UTILS_PALETTE_H

#include <cstdint>
#include <string>

#include "kernel/core/kolva_geometry.h"

namespace KolvaCpp {

// A palette kind, one of the Palette::Kind values, carried as a plain 32-bit
// integer (menus and configuration pass it by number and by name).
using PaletteKind = int32_t;

class Palette {
 public:
  enum Kind : int32_t {
    UserDefined = 0,  // entries left as they are
    Gray = 1,         // grey ramp, alpha rising quadratically
    Hsl = 2,          // saturated hue circle, opaque
    Banded = 3,       // the fixed tables below: alpha = index
    BGRY = 4,
    BRY = 5,
    Gamma = 6,
    Hot1 = 7,
    Hot2 = 8,
    Ice = 9,
    LightHues = 10,
    Rich = 11,
    SmoothRich = 12,
    Lut16 = 13,
    NumKinds = 14
  };

  static const int kNumEntries = 256;

  // Red, green, blue, alpha of entry i at entries[4 i .. 4 i + 3]. A default
  // palette is all zero; Render fills its own for Gray.
  uint8_t entries[kNumEntries * 4] = {};

  // Fills the 256 entries (1024 bytes at `entries`) for the kind. Kind
  // UserDefined (0) changes nothing; a kind outside 0..13 builds Gray.
  static void build(uint8_t* entries, int kind);
  void build(int kind) { build(entries, kind); }

  // The kind whose name equals text without regard to case; any other text,
  // the empty one included, gives UserDefined (0).
  static PaletteKind kindFromName(const std::string& text);

  // The kind's name as written in Kind ("UserDefined", "Gray", "Hsl", ...,
  // "Lut16"); the empty text for a value outside 0..13.
  static std::string kindName(int kind);
};

// HSL to RGB: each channel in [0, 1] times 255, truncated to a byte. With
// saturation 0 every channel is the lightness; otherwise q = l (1 + s) for
// l <= 0.5, else l + s - l s; p = 2 l - q; red = hueToRgb(p, q, h + 1/3),
// green = hueToRgb(p, q, h), blue = hueToRgb(p, q, h - 1/3).
void hslToRgb(double hue, double lightness, double saturation, uint8_t& red, uint8_t& green, uint8_t& blue);

// One channel of the HSL conversion: t below 0 gets 1 added, above 1 gets 1
// subtracted; then p + (q - p) 6 t when 6 t < 1, q when 2 t < 1,
// p + (q - p)(2/3 - t) 6 when 3 t < 2, p otherwise.
double hueToRgb(double p, double q, double t);

// The fixed-function lighting material (copied by value).
class Material {
 public:
  Color ambient{0.1f, 0.1f, 0.1f, 1};
  Color diffuse{0.5f, 0.5f, 0.5f, 1};
  Color specular{0, 0, 0, 1};
  Color emission{0, 0, 0, 1};
  float shininess = 10;

  Material() = default;
};

}  // namespace KolvaCpp

#endif  // KOLVA_APPKIT_UTILS_PALETTE_H
