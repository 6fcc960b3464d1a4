/*
 * Wraps the fixed-function OpenGL pipeline behind one state object. The constructor builds a
 * circle and a sphere mesh in memory, and init then puts the current context into a known starting
 * state. Modelview and projection matrices live on CPU-side stacks; changes to the top entry are
 * made there first and then loaded into GL, so matrix and viewport queries are answered without
 * reading back from the driver. Drawing goes through client-side vertex arrays, with the draw
 * helpers switching on the arrays they need and off again afterwards. The GL calls need a current
 * context on the calling thread.
 */
#include "opengl/kolva_gl.h"

#include <GL/glew.h>

#include <atomic>
#include <cmath>
#include <cstring>

#include "kernel/core/kolva_application.h"

namespace KolvaCpp {

namespace {

// Set until the first init of the process has initialised GLEW.
std::atomic<bool> glewPending{true};

// Counts init calls: the generation of the current context.
std::atomic<uint32_t> generation{0};

// Indexed directly by the primitive argument of drawArrays, so the order here must match the
// enumerators from Points to Polygon.
const GLenum kPrimitiveModes[] = {GL_POINTS,       GL_LINES, GL_TRIANGLES, GL_TRIANGLE_STRIP,
                                  GL_TRIANGLE_FAN, GL_QUADS, GL_POLYGON};

void putXyz(float* dst, float x, float y, float z) {
  dst[0] = x;
  dst[1] = y;
  dst[2] = z;
}

void putColor(float* dst, const Color& c) {
  dst[0] = c.r;
  dst[1] = c.g;
  dst[2] = c.b;
  dst[3] = c.a;
}

}  // namespace

// Seeds each stack with one matrix, because the other methods call back() without checking for an
// empty stack. The mesh builders make no GL calls, so they don't depend on init having run.
GLState::GLState() {
  modelviewStack.push_back(Matrix());
  projectionStack.push_back(Matrix());
  buildCircle(static_cast<float>(M_PI / 32));
  buildSphere();
}

bool GLState::init() {
  // exchange lets exactly one init call in the process through, even if several race, since GLEW's
  // function pointers are shared by the whole process.
  if (glewPending.exchange(false)) {
    GLenum status = glewInit();
    if (status != GLEW_OK || !glewIsSupported("GL_VERSION_2_0")) {
      KOLVA_LOG("GL", "ERROR", "Failed to initialize GLEW properly");
    }
  }
  // The value is 0 before any init and 1 after the first, so a caller that remembers it can tell
  // when init has run again.
  generation.fetch_add(1);

  glDisable(GL_LIGHTING);
  glEnable(GL_DEPTH_TEST);
  // GL_LESS rejects fragments of equal depth, so of two coincident surfaces the one drawn first
  // stays visible.
  glDepthFunc(GL_LESS);
  const float grey = 2.0f / 3.0f;
  glClearColor(grey, grey, grey, 0);
  glDisable(GL_COLOR_MATERIAL);
  glDisable(GL_CULL_FACE);
  // Normals go through the modelview matrix, so scaling changes their length. With a uniform scale
  // of 4 a unit normal shrinks to 1/4, and lighting would be wrong unless GL renormalised it.
  glEnable(GL_NORMALIZE);
  const float white[4] = {1, 1, 1, 1};
  glLightfv(GL_LIGHT0, GL_AMBIENT, white);
  glLightfv(GL_LIGHT0, GL_DIFFUSE, white);
  glLightfv(GL_LIGHT0, GL_SPECULAR, white);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glLightModelf(GL_LIGHT_MODEL_TWO_SIDE, 0);
  glHint(GL_PERSPECTIVE_CORRECTION_HINT, GL_NICEST);
  glShadeModel(GL_SMOOTH);
  glEnable(GL_POINT_SMOOTH);
  // Rows of pixel data are tightly packed. With GL's default alignment of 4, a 5-pixel RGB row of
  // 15 bytes would be read as 16 and the image would skew.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glClearDepth(1.0);
  glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  return true;
}

uint32_t GLState::contextGeneration() { return generation.load(); }

// ---- Geometry

void GLState::buildCircle(float step) {
  std::vector<float> points;
  float a = 0;
  while (double(a) < 2 * M_PI) {
    points.push_back(std::cos(a));
    points.push_back(std::sin(a));
    a = a + step;
  }
  const int n = int(points.size() / 2);
  auto add = [this, &points](int k) {
    circleVertices.push_back(points[2 * k]);
    circleVertices.push_back(points[2 * k + 1]);
    circleVertices.push_back(0);
    circleNormals.push_back(0);
    circleNormals.push_back(0);
    circleNormals.push_back(1);
  };
  add(0);
  if (n > 1) add(1);
  for (int k = 2; k < n; ++k) {
    add(k - 1);
    add(k);
  }
  add(0);
}

// Builds a latitude/longitude mesh at distance 0.5 from the origin, with z as the polar axis.
// Rings 1 to 8 lie at 20 to 160 degrees from the north pole; row 0 of the tables stays unused
// because the poles are emitted separately. The 13 longitudes run from 0 to 360 degrees inclusive,
// so the last repeats the first and closes the seam.
void GLState::buildSphere() {
  std::memset(sphereCapVertices, 0, sizeof sphereCapVertices);
  std::memset(sphereCapNormals, 0, sizeof sphereCapNormals);
  std::memset(sphereStripVertices, 0, sizeof sphereStripVertices);
  std::memset(sphereStripNormals, 0, sizeof sphereStripNormals);

  const float thetaStep = 0.34906584f;  // 20 degrees
  const float phiStep = 0.5235988f;     // 30 degrees
  const int kRings = 8, kLongitudes = 13;
  float ring[kRings + 1][kLongitudes][3];
  float normal[kRings + 1][kLongitudes][3];
  for (int k = 1; k <= kRings; ++k) {
    float theta = float(k) * thetaStep;
    float r = 0.5f * std::sin(theta), z = 0.5f * std::cos(theta);
    for (int j = 0; j < kLongitudes; ++j) {
      float phi = float(j) * phiStep;
      float* p = ring[k][j];
      putXyz(p, r * std::cos(phi), r * std::sin(phi), z);
      float len = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
      if (len == 0) len = 1;
      putXyz(normal[k][j], p[0] / len, p[1] / len, p[2] / len);
    }
  }

  float* v = sphereCapVertices;
  float* n = sphereCapNormals;
  // Appends one vertex and its normal, moving both write pointers together. Nothing checks bounds,
  // so the array sizes must match the number of calls made below.
  auto emit = [&v, &n](const float* p, const float* q) {
    std::memcpy(v, p, 3 * sizeof(float));
    std::memcpy(n, q, 3 * sizeof(float));
    v += 3;
    n += 3;
  };
  const float north[3] = {0, 0, 0.5f}, up[3] = {0, 0, 1};
  const float south[3] = {0, 0, -0.5f}, down[3] = {0, 0, -1};
  emit(north, up);
  for (int j = 0; j < kLongitudes; ++j) emit(ring[1][j], normal[1][j]);
  emit(south, down);
  // The south fan runs through the longitudes backwards, so that its triangles are
  // counter-clockwise seen from outside, like those of the north fan. Each fan has 1 + 13 = 14
  // vertices, which must agree with kCapVertices.
  for (int j = kLongitudes - 1; j >= 0; --j) emit(ring[kRings][j], normal[kRings][j]);

  v = sphereStripVertices;
  n = sphereStripNormals;
  // Seven strips join neighbouring rings, each with 2 * 13 = 26 vertices, matching what drawSphere
  // steps through with kStrips and kStripVertices. Emitting the lower ring first while the
  // longitude falls keeps the front faces outward.
  for (int k = 1; k < kRings; ++k) {
    for (int j = kLongitudes - 1; j >= 0; --j) {
      emit(ring[k + 1][j], normal[k + 1][j]);
      emit(ring[k][j], normal[k][j]);
    }
  }
}

// ---- Viewport and buffers

void GLState::setViewport(const Viewport& v) {
  viewport = v;
  glViewport(v.x, v.y, v.width, v.height);
}

Viewport GLState::getViewport() const { return viewport; }

// Combines the tops of both stacks with the last viewport passed to setViewport; a viewport set
// directly through GL would not show up here.
Frustum GLState::getFrustum() const {
  Frustum f;
  f.modelview = modelviewStack.back();
  f.projection = projectionStack.back();
  f.viewport = viewport;
  return f;
}

// The clear colour stays set afterwards, replacing the grey from init. An active scissor rectangle
// limits the clear.
void GLState::clearColorBuffer(const Color& c) {
  glClearColor(c.r, c.g, c.b, c.a);
  glClear(GL_COLOR_BUFFER_BIT);
}

// glClear respects the depth mask, so this has no effect while DepthWrite is switched off.
void GLState::clearDepthBuffer() { glClear(GL_DEPTH_BUFFER_BIT); }

void GLState::setScissor(const Viewport& r) {
  glEnable(GL_SCISSOR_TEST);
  glScissor(r.x, r.y, r.width, r.height);
}

void GLState::disableScissor() { glDisable(GL_SCISSOR_TEST); }

// ---- Switches and attributes

void GLState::setEnabled(int feature, bool on) {
  GLenum cap;
  switch (feature) {
    case Lighting:
      cap = GL_LIGHTING;
      break;
    case TwoSidedLighting:
      glLightModelf(GL_LIGHT_MODEL_TWO_SIDE, on ? 1.0f : 0.0f);
      return;
    case Blending:
      cap = GL_BLEND;
      break;
    case CullFace:
      cap = GL_CULL_FACE;
      break;
    case DepthTest:
      cap = GL_DEPTH_TEST;
      break;
    case DepthWrite:
      glDepthMask(on ? GL_TRUE : GL_FALSE);
      return;
    default:
      return;
  }
  if (on) {
    glEnable(cap);
  } else {
    glDisable(cap);
  }
}

// Keeps points where a*x + b*y + c*z + d >= 0. GL transforms the plane by the modelview matrix
// current at this call, so load that matrix first; later matrix changes don't move the plane.
void GLState::setClipPlane(double a, double b, double c, double d, int i) {
  const double equation[4] = {a, b, c, d};
  glEnable(GL_CLIP_PLANE0 + i);
  glClipPlane(GL_CLIP_PLANE0 + i, equation);
}

void GLState::disableClipPlane(int i) { glDisable(GL_CLIP_PLANE0 + i); }

// Each group takes six consecutive planes, so group 1 uses 6 to 11. GL guarantees just six planes,
// which covers group 0. For x from 2 to 5 the first two planes give x - 2 >= 0 and -x + 5 >= 0.
void GLState::setClipBox(const Box3d& box, int group) {
  const int first = 6 * group;
  setClipPlane(1, 0, 0, -box.p1.x, first + 0);
  setClipPlane(-1, 0, 0, box.p2.x, first + 1);
  setClipPlane(0, 1, 0, -box.p1.y, first + 2);
  setClipPlane(0, -1, 0, box.p2.y, first + 3);
  setClipPlane(0, 0, 1, -box.p1.z, first + 4);
  setClipPlane(0, 0, -1, box.p2.z, first + 5);
}

void GLState::disableClipBox(int group) {
  for (int i = 0; i < 6; ++i) disableClipPlane(6 * group + i);
}

void GLState::setMaterial(unsigned face, const Material& m) {
  float c[4];
  putColor(c, m.ambient);
  glMaterialfv(face, GL_AMBIENT, c);
  putColor(c, m.diffuse);
  glMaterialfv(face, GL_DIFFUSE, c);
  putColor(c, m.specular);
  glMaterialfv(face, GL_SPECULAR, c);
  putColor(c, m.emission);
  glMaterialfv(face, GL_EMISSION, c);
  glMaterialf(face, GL_SHININESS, m.shininess);
}

void GLState::setFrontMaterial(const Material& m) { setMaterial(GL_FRONT, m); }
void GLState::setBackMaterial(const Material& m) { setMaterial(GL_BACK, m); }

// Affects unlit drawing; with lighting on, the material decides the colour, because init leaves
// GL_COLOR_MATERIAL disabled.
void GLState::setColor(const Color& c) { glColor4f(c.r, c.g, c.b, c.a); }

void GLState::setLineWidth(float w) { glLineWidth(w); }

// The position is transformed by the modelview matrix current at this call, so the order relative
// to matrix changes matters. A w of 0 makes p a direction towards a light at infinity, while 1
// makes it a point.
void GLState::setLight(int i, const Point3d& p, bool directional) {
  const GLenum light = GL_LIGHT0 + i;
  glEnable(light);
  const float position[4] = {float(p.x), float(p.y), float(p.z), directional ? 0.0f : 1.0f};
  glLightfv(light, GL_POSITION, position);
  const float white[4] = {1, 1, 1, 1};
  glLightfv(light, GL_AMBIENT, white);
  glLightfv(light, GL_DIFFUSE, white);
  glLightfv(light, GL_SPECULAR, white);
}

// ---- Client arrays

void GLState::setVertexArray(const float* xyz) {
  if (xyz) {
    glEnableClientState(GL_VERTEX_ARRAY);
    glVertexPointer(3, GL_FLOAT, 0, xyz);
  } else {
    glDisableClientState(GL_VERTEX_ARRAY);
  }
}

void GLState::drawArrays(int primitive, int first, int count) {
  if (primitive < Points || primitive > Polygon) return;
  glDrawArrays(kPrimitiveModes[primitive], first, count);
}

// ---- Matrix stacks

void GLState::loadTop(bool projection) {
  Matrix t = stack(projection).back().transpose();
  if (projection) {
    glMatrixMode(GL_PROJECTION);
    glLoadMatrixd(t.mat);
    glMatrixMode(GL_MODELVIEW);
  } else {
    glLoadMatrixd(t.mat);
  }
}

// Duplicates the top entry. Its value is unchanged, so GL needs no reload.
void GLState::pushMatrix(bool projection) {
  std::deque<Matrix>& s = stack(projection);
  s.push_back(s.back());
}

// The bottom matrix is never removed, so a surplus pop just reloads it.
void GLState::popMatrix(bool projection) {
  std::deque<Matrix>& s = stack(projection);
  if (s.size() > 1) s.pop_back();
  loadTop(projection);
}

void GLState::loadMatrix(const Matrix& m, bool projection) {
  stack(projection).back() = m;
  loadTop(projection);
}

// Multiplies on the right, so the matrix added last acts on vertices first. After translate by 10
// and then scale by 2, x = 1 becomes 2 and then 12.
void GLState::multMatrix(const Matrix& m, bool projection) {
  Matrix& top = stack(projection).back();
  top = top * m;
  loadTop(projection);
}

Matrix GLState::getMatrix(bool projection) const { return stack(projection).back(); }

int GLState::getStackSize(bool projection) const { return int(stack(projection).size()); }

// ---- Immediate drawing

void GLState::drawQuad(const float* positions, const float* normals, const float* colors,
                       const float* texCoords, int texDims) {
  // Splits the quad into triangles 0,1,2 and 0,2,3, so corners must be given in order around the
  // edge.
  static const int kOrder[6] = {0, 1, 2, 0, 2, 3};
  const bool useTex = texCoords && (texDims == 2 || texDims == 3);
  // Sized for six vertices; t allows for three texture coordinates each. These locals may be
  // handed to GL because glDrawArrays reads client arrays before it returns.
  float p[18], n[18], c[24], t[18];
  for (int k = 0; k < 6; ++k) {
    const int s = kOrder[k];
    if (positions) std::memcpy(p + 3 * k, positions + 3 * s, 3 * sizeof(float));
    if (normals) std::memcpy(n + 3 * k, normals + 3 * s, 3 * sizeof(float));
    if (colors) std::memcpy(c + 4 * k, colors + 4 * s, 4 * sizeof(float));
    if (useTex) std::memcpy(t + texDims * k, texCoords + texDims * s, texDims * sizeof(float));
  }
  if (positions) {
    glEnableClientState(GL_VERTEX_ARRAY);
    glVertexPointer(3, GL_FLOAT, 0, p);
  }
  if (normals) {
    glEnableClientState(GL_NORMAL_ARRAY);
    glNormalPointer(GL_FLOAT, 0, n);
  }
  if (colors) {
    glEnableClientState(GL_COLOR_ARRAY);
    glColorPointer(4, GL_FLOAT, 0, c);
  }
  if (useTex) {
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    glTexCoordPointer(texDims, GL_FLOAT, 0, t);
  }
  glDrawArrays(GL_TRIANGLES, 0, 6);
  // Arrays left enabled would make later draws read from this function's dead stack memory.
  if (useTex) glDisableClientState(GL_TEXTURE_COORD_ARRAY);
  if (colors) glDisableClientState(GL_COLOR_ARRAY);
  if (normals) glDisableClientState(GL_NORMAL_ARRAY);
  if (positions) glDisableClientState(GL_VERTEX_ARRAY);
}

void GLState::drawLine(const Point3d& a, const Point3d& b) {
  const float v[6] = {float(a.x), float(a.y), float(a.z), float(b.x), float(b.y), float(b.z)};
  glEnableClientState(GL_VERTEX_ARRAY);
  glVertexPointer(3, GL_FLOAT, 0, v);
  glDrawArrays(GL_LINES, 0, 2);
  glDisableClientState(GL_VERTEX_ARRAY);
}

namespace {

// Draws count GL_LINES vertices with one colour each, lighting off, then
// switches lighting on.
void drawColoredLines(const float* v, const float* c, int count) {
  // With lighting on, the colour array would be ignored, as GL_COLOR_MATERIAL is off.
  glDisable(GL_LIGHTING);
  glEnableClientState(GL_VERTEX_ARRAY);
  glVertexPointer(3, GL_FLOAT, 0, v);
  glEnableClientState(GL_COLOR_ARRAY);
  glColorPointer(4, GL_FLOAT, 0, c);
  glDrawArrays(GL_LINES, 0, count);
  glDisableClientState(GL_COLOR_ARRAY);
  glDisableClientState(GL_VERTEX_ARRAY);
  glEnable(GL_LIGHTING);
}

}  // namespace

// Outlines the x/y extent of the box in the z = 0 plane; the z values of the box are not used.
void GLState::drawRect(const Box3d& box, const Color& color) {
  const float x1 = float(box.p1.x), y1 = float(box.p1.y), x2 = float(box.p2.x), y2 = float(box.p2.y);
  const float v[8 * 3] = {x1, y1, 0, x2, y1, 0,   // bottom
                          x2, y1, 0, x2, y2, 0,   // right
                          x2, y2, 0, x1, y2, 0,   // top
                          x1, y2, 0, x1, y1, 0};  // left
  float c[8 * 4];
  for (int k = 0; k < 8; ++k) putColor(c + 4 * k, color);
  drawColoredLines(v, c, 8);
}

void GLState::drawBox(const Box3d& box, bool axisColors, const Color& color) {
  const float x1 = float(box.p1.x), y1 = float(box.p1.y), z1 = float(box.p1.z);
  const float x2 = float(box.p2.x), y2 = float(box.p2.y), z2 = float(box.p2.z);
  // The first three edges must stay the x, y and z edges from corner p1, because the axis
  // colouring below picks them by position.
  const float v[24 * 3] = {
      x1, y1, z1, x2, y1, z1,  // x-edge at (y1, z1)
      x1, y1, z1, x1, y2, z1,  // y-edge at (x1, z1)
      x1, y1, z1, x1, y1, z2,  // z-edge at (x1, y1)
      x2, y1, z1, x2, y2, z1,  // y-edge at (x2, z1)
      x2, y1, z1, x2, y1, z2,  // z-edge at (x2, y1)
      x1, y2, z1, x2, y2, z1,  // x-edge at (y2, z1)
      x1, y2, z1, x1, y2, z2,  // z-edge at (x1, y2)
      x1, y1, z2, x2, y1, z2,  // x-edge at (y1, z2)
      x1, y1, z2, x1, y2, z2,  // y-edge at (x1, z2)
      x1, y2, z2, x2, y2, z2,  // x-edge at (y2, z2)
      x2, y1, z2, x2, y2, z2,  // y-edge at (x2, z2)
      x2, y2, z1, x2, y2, z2,  // z-edge at (x2, y2)
  };
  float c[24 * 4];
  for (int k = 0; k < 24; ++k) putColor(c + 4 * k, color);
  if (axisColors) {
    const Color axes[3] = {Color(1, 0, 0, 1), Color(0, 1, 0, 1), Color(0, 0, 1, 1)};
    for (int e = 0; e < 3; ++e) {
      // Edge e owns vertices 2e and 2e + 1, so the z edge (e = 2) recolours vertices 4 and 5 blue.
      // The other nine edges keep color.
      putColor(c + 4 * (2 * e), axes[e]);
      putColor(c + 4 * (2 * e + 1), axes[e]);
    }
  }
  drawColoredLines(v, c, 24);
}

// Places the prebuilt unit circle through a temporary modelview matrix: points are scaled first,
// then moved to center. The z scale stays 1 so the matrix isn't flattened, and the final pop
// restores the caller's matrix in GL too.
void GLState::drawCircle(const Point3d& center, double radius, bool filled) {
  pushMatrix(false);
  multMatrix(Matrix::translate(center.x, center.y, center.z), false);
  multMatrix(Matrix::scale(radius, radius, 1), false);
  glEnableClientState(GL_VERTEX_ARRAY);
  glVertexPointer(3, GL_FLOAT, 0, circleVertices.data());
  const int count = int(circleVertices.size() / 3);
  if (filled) {
    glEnableClientState(GL_NORMAL_ARRAY);
    glNormalPointer(GL_FLOAT, 0, circleNormals.data());
    glDrawArrays(GL_POLYGON, 0, count);
    glDisableClientState(GL_NORMAL_ARRAY);
  } else {
    glDrawArrays(GL_LINES, 0, count);
  }
  glDisableClientState(GL_VERTEX_ARRAY);
  popMatrix(false);
}

void GLState::drawSphere(const Point3d& center, double radius) {
  pushMatrix(false);
  multMatrix(Matrix::translate(center.x, center.y, center.z) * Matrix::scale(radius, radius, radius), false);
  glEnableClientState(GL_VERTEX_ARRAY);
  glEnableClientState(GL_NORMAL_ARRAY);
  glVertexPointer(3, GL_FLOAT, 0, sphereCapVertices);
  glNormalPointer(GL_FLOAT, 0, sphereCapNormals);
  glDrawArrays(GL_TRIANGLE_FAN, 0, kCapVertices);
  // The south fan is stored directly after the north one, so it starts at index kCapVertices.
  glDrawArrays(GL_TRIANGLE_FAN, kCapVertices, kCapVertices);
  glVertexPointer(3, GL_FLOAT, 0, sphereStripVertices);
  glNormalPointer(GL_FLOAT, 0, sphereStripNormals);
  // Each strip is a separate draw; a single call would join the end of one strip to the start of
  // the next with stray triangles.
  for (int s = 0; s < kStrips; ++s) glDrawArrays(GL_TRIANGLE_STRIP, s * kStripVertices, kStripVertices);
  glDisableClientState(GL_NORMAL_ARRAY);
  glDisableClientState(GL_VERTEX_ARRAY);
  popMatrix(false);
}

}  // namespace KolvaCpp
