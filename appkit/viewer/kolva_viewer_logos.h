// The two logo pictures the viewer draws in the lower corners of its
// canvas. They are made in memory, not read from files: picture one is 253
// by 209 RGBA samples, picture two 237 by 104 grey samples, rows top first,
// both opaque with a dark frame so that their extent shows.
//
// Threading: any thread; each picture is made once, on first use.
#ifndef KOLVA_APPKIT_VIEWER_VIEWER_LOGOS_H
#define KOLVA_APPKIT_VIEWER_VIEWER_LOGOS_H

#include <cstdint>
#include <vector>

namespace KolvaCpp {

struct LogoPicture {
  int width = 0;
  int height = 0;
  int channels = 0;             // 4 (RGBA) or 1 (grey)
  std::vector<uint8_t> pixels;  // width x height x channels bytes, top row first
};

// Picture 0 (RGBA, 253 x 209) or 1 (grey, 237 x 104); any other number
// gives picture 1.
const LogoPicture& viewerLogo(int which);

}  // namespace KolvaCpp

#endif  // KOLVA_APPKIT_VIEWER_VIEWER_LOGOS_H
