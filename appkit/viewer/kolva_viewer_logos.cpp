#include "appkit/viewer/kolva_viewer_logos.h"

#include <cmath>

namespace KolvaCpp {

namespace {

const int kFrame = 6;  // frame width in samples

// A badge: a dark frame around a blue-to-teal field crossed by a light band.
LogoPicture makeColourLogo() {
  LogoPicture p;
  p.width = 253;
  p.height = 209;
  p.channels = 4;
  p.pixels.resize(size_t(p.width) * p.height * 4);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      uint8_t* px = &p.pixels[(size_t(y) * p.width + x) * 4];
      bool frame = x < kFrame || y < kFrame || x >= p.width - kFrame || y >= p.height - kFrame;
      double u = double(x) / (p.width - 1), v = double(y) / (p.height - 1);
      bool band = std::fabs((u - v) * 0.7) < 0.08;
      if (frame) {
        px[0] = 20, px[1] = 30, px[2] = 60;
      } else if (band) {
        px[0] = 235, px[1] = 240, px[2] = 250;
      } else {
        px[0] = uint8_t(30 + 40 * u), px[1] = uint8_t(80 + 120 * v), px[2] = uint8_t(170 + 60 * (1 - v));
      }
      px[3] = 255;
    }
  }
  return p;
}

// A grey plate: a dark frame around a light field with three darker bars.
LogoPicture makeGreyLogo() {
  LogoPicture p;
  p.width = 237;
  p.height = 104;
  p.channels = 1;
  p.pixels.resize(size_t(p.width) * p.height);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      bool frame = x < kFrame || y < kFrame || x >= p.width - kFrame || y >= p.height - kFrame;
      bool bar = y > 30 && y < 74 && (x / 20) % 3 == 1;
      p.pixels[size_t(y) * p.width + x] = frame ? 40 : (bar ? 110 : 215);
    }
  }
  return p;
}

}  // namespace

const LogoPicture& viewerLogo(int which) {
  static const LogoPicture colour = makeColourLogo();
  static const LogoPicture grey = makeGreyLogo();
  return which == 0 ? colour : grey;
}

}  // namespace KolvaCpp
