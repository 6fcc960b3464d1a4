/*
 * Checks GLState in two groups: the first builds the object with no OpenGL context and inspects
 * its built-in circle and sphere vertices, the second runs on an offscreen context through a
 * fixture that supplies gl, context and app. Tests of the second group change state or draw
 * through gl, then look at the result from OpenGL's side, by querying state, counting primitives
 * or reading single pixels. The small helpers at the top make those readings comparable with the
 * values gl was given. Tests that draw call setupPixelView first, and their pixel coordinates hold
 * only for the view range passed to it.
 */
#include "opengl/kolva_gl.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <string>

#include "opengl/kolva_texture.h"
#include "tests/support/kolva_test_gl.h"

namespace {

using KolvaCpp::Box3d;
using KolvaCpp::Color;
using KolvaCpp::GLState;
using KolvaCpp::Material;
using KolvaCpp::Matrix;
using KolvaCpp::Point3d;
using KolvaCpp::Viewport;

// OpenGL's copy of the current modelview (projection) matrix, turned back
// into row-major order.
Matrix glMatrix(GLenum which) {
  // OpenGL hands out its matrix column by column, so the plain copy into mat is the transpose of
  // the wanted matrix and the final transpose() undoes that. The x translation, for example,
  // arrives in m[12] and ends up in mat[3].
  double m[16];
  glGetDoublev(which, m);
  Matrix r;
  for (int i = 0; i < 16; ++i) r.mat[i] = m[i];
  return r.transpose();
}

// Only for queries that return a single value, since v has room for one. GL_POLYGON_MODE writes
// two and GL_VIEWPORT four, so those tests use their own arrays. A query that fails leaves v
// untouched and yields 0.
GLint glInteger(GLenum which) {
  GLint v = 0;
  glGetIntegerv(which, &v);
  return v;
}

// A matrix with sixteen distinct entries.
Matrix sample(double base) {
  // Distinct entries make a transposed or misplaced element visible. With a whole-number base they
  // are small integers, which survive OpenGL's float storage unchanged, so tests may compare with
  // EXPECT_EQ: sample(1) holds 1 to 16 and sample(100) holds 100 to 115.
  Matrix m;
  for (int i = 0; i < 16; ++i) m.mat[i] = base + i;
  return m;
}

using KolvaTest::PrimitiveCounter;

// Screen x or y of the centre of pixel i in a 64-pixel view of -1 .. 1.
double centre(int i) { return -1 + (i + 0.5) * 2.0 / 64; }

// Allows a difference of 2 per channel for rounding in the framebuffer. The alpha byte p[3] is not
// looked at.
bool isColor(const std::array<uint8_t, 4>& p, int r, int g, int b) {
  return std::abs(p[0] - r) <= 2 && std::abs(p[1] - g) <= 2 && std::abs(p[2] - b) <= 2;
}

// ---- Without a context: construction and the built-in geometry

TEST(GLStateGeometryTest, ConstructionNeedsNoContext) {
  GLState gl;  // no context is current on this thread
  // Each stack starts with one default matrix and not empty, so there is a top to return before
  // anything has been loaded.
  EXPECT_EQ(1, gl.getStackSize(false));
  EXPECT_EQ(1, gl.getStackSize(true));
  EXPECT_EQ(Matrix(), gl.getMatrix(false));
  EXPECT_EQ(Matrix(), gl.getMatrix(true));
  Viewport v = gl.getViewport();
  EXPECT_EQ(0, v.x);
  EXPECT_EQ(0, v.y);
  EXPECT_EQ(0, v.width);
  EXPECT_EQ(0, v.height);
}

TEST(GLStateGeometryTest, CircleIsLinePairsFromAndBackToTheFirstPoint) {
  GLState gl;
  const std::vector<float>& v = gl.getCircleVertices();
  const std::vector<float>& n = gl.getCircleNormals();
  ASSERT_EQ(size_t(GLState::kCircleVertices * 3), v.size());
  ASSERT_EQ(v.size(), n.size());
  // The first and the last vertex must both be exactly (1, 0, 0); a rounding difference between
  // them would leave the outline open.
  for (int k : {0, GLState::kCircleVertices - 1}) {
    EXPECT_EQ(1.0f, v[3 * k]) << k;
    EXPECT_EQ(0.0f, v[3 * k + 1]) << k;
    EXPECT_EQ(0.0f, v[3 * k + 2]) << k;
  }
  // The circle lies in the z = 0 plane's orientation with normals along +z, and its radius is 1.
  // ASSERT stops at the first bad vertex, so one wrong formula doesn't print a failure for each of
  // them.
  for (int k = 0; k < GLState::kCircleVertices; ++k) {
    ASSERT_EQ(0.0f, n[3 * k]);
    ASSERT_EQ(0.0f, n[3 * k + 1]);
    ASSERT_EQ(1.0f, n[3 * k + 2]);
    ASSERT_NEAR(1.0, std::hypot(v[3 * k], v[3 * k + 1]), 1e-6) << k;
  }
  // Pairs (p0, p1), (p1, p2), ...: every segment starts where the last ended.
  for (int k = 2; k + 1 < GLState::kCircleVertices - 1; k += 2) {
    // The comparison is exact because both copies of a shared point should be the same floats. For
    // k = 2 it sets vertex 1, the end of the first pair, against vertex 2, the start of the
    // second.
    ASSERT_EQ(v[3 * (k - 1)], v[3 * k]) << k;
    ASSERT_EQ(v[3 * (k - 1) + 1], v[3 * k + 1]) << k;
  }
  // p64, the last point before p0 again, lies just short of a full turn.
  const int last = GLState::kCircleVertices - 2;
  // atan2 gives a small negative angle for a point just below the positive x-axis, so a full turn
  // is added: about -0.0000036 + 6.2831853 = 6.2831817.
  EXPECT_NEAR(6.2831817, 2 * M_PI + std::atan2(v[3 * last + 1], v[3 * last]), 1e-5);
}

// Every triangle of the fans and strips turns counter-clockwise seen from
// outside: its normal by the right-hand rule points away from the centre.
TEST(GLStateGeometryTest, SphereFacesTurnCounterClockwiseFromOutside) {
  GLState gl;
  // The centroid of the triangle serves as the outward direction, which works because the sphere
  // is centred on the origin. The comparison is strict, so a triangle with no area, whose normal
  // is zero, fails as well.
  auto outward = [](const float* a, const float* b, const float* c) {
    Point3d pa(a[0], a[1], a[2]), pb(b[0], b[1], b[2]), pc(c[0], c[1], c[2]);
    Point3d normal = (pb - pa).cross(pc - pa);
    return normal.dot((pa + pb + pc) / 3) > 0;
  };
  // Both caps sit in one array, one fan of kCapVertices points after the other, with three floats
  // per point.
  const float* cap = gl.getSphereCapVertices();
  for (int fan = 0; fan < 2; ++fan) {
    const float* f = cap + fan * GLState::kCapVertices * 3;
    // Triangle k of a fan is made of vertices 0, k and k + 1, so the loop has to stop while k + 1
    // is still a valid vertex.
    for (int k = 1; k + 1 < GLState::kCapVertices; ++k) {
      EXPECT_TRUE(outward(f, f + 3 * k, f + 3 * (k + 1))) << "fan " << fan << " triangle " << k;
    }
  }
  const float* strips = gl.getSphereStripVertices();
  for (int s = 0; s < GLState::kStrips; ++s) {
    const float* v = strips + s * GLState::kStripVertices * 3;
    for (int i = 0; i + 2 < GLState::kStripVertices; ++i) {
      const float* a = v + 3 * i;
      const float* b = v + 3 * (i + 1);
      const float* c = v + 3 * (i + 2);
      // In a triangle strip every second triangle has its vertices in reverse order, and OpenGL
      // swaps two of them to keep the facing. The test does the same: triangle 1 is checked as
      // vertices 2, 1, 3.
      bool ok = i % 2 == 0 ? outward(a, b, c) : outward(b, a, c);
      EXPECT_TRUE(ok) << "strip " << s << " triangle " << i;
    }
  }
  // Radius 0.5, unit normals along the radius.
  const float* normals = gl.getSphereStripNormals();
  // With a radius of 0.5, doubling a position gives the unit normal at that point, which is what
  // the stored normals are compared with.
  for (int i = 0; i < GLState::kStrips * GLState::kStripVertices; ++i) {
    const float* p = strips + 3 * i;
    const float* q = normals + 3 * i;
    ASSERT_NEAR(0.5, std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]), 1e-6);
    ASSERT_NEAR(p[0] * 2, q[0], 1e-6);
    ASSERT_NEAR(p[2] * 2, q[2], 1e-6);
  }
  // Index 2 is the z of a fan's first vertex, the point shared by all its triangles. The poles
  // therefore lie on the z-axis, at +0.5 and -0.5.
  EXPECT_EQ(0.5f, cap[2]);                               // north pole first
  EXPECT_EQ(-0.5f, cap[GLState::kCapVertices * 3 + 2]);  // then the south pole
}

// ---- On an offscreen context

using GLStateTest = KolvaTest::GLFixture;

TEST_F(GLStateTest, InitSetsTheDefaultStateAgainOnEveryCall) {
  // Disturb everything init sets, then init again.
  glEnable(GL_LIGHTING);
  // The values set here all differ from those expected after init, so no check below can pass on
  // leftover state. The clear depth, for instance, goes to 0.5 and must come back as 1.
  glDisable(GL_DEPTH_TEST);
  glDepthFunc(GL_ALWAYS);
  glClearColor(0.1f, 0.2f, 0.3f, 0.4f);
  glEnable(GL_COLOR_MATERIAL);
  glEnable(GL_CULL_FACE);
  glDisable(GL_NORMALIZE);
  const float dark[4] = {0.25f, 0.25f, 0.25f, 0.25f};
  glLightfv(GL_LIGHT0, GL_AMBIENT, dark);
  glLightfv(GL_LIGHT0, GL_DIFFUSE, dark);
  glLightfv(GL_LIGHT0, GL_SPECULAR, dark);
  glBlendFunc(GL_ONE, GL_ZERO);
  glLightModelf(GL_LIGHT_MODEL_TWO_SIDE, 1);
  glHint(GL_PERSPECTIVE_CORRECTION_HINT, GL_FASTEST);
  glShadeModel(GL_FLAT);
  glDisable(GL_POINT_SMOOTH);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glClearDepth(0.5);
  glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);

  EXPECT_TRUE(gl.init());

  EXPECT_FALSE(glIsEnabled(GL_LIGHTING));
  EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
  EXPECT_EQ(GL_LESS, glInteger(GL_DEPTH_FUNC));
  float clear[4];
  glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(0.6666667f, clear[i]);
  EXPECT_EQ(0.0f, clear[3]);
  EXPECT_FALSE(glIsEnabled(GL_COLOR_MATERIAL));
  EXPECT_FALSE(glIsEnabled(GL_CULL_FACE));
  EXPECT_TRUE(glIsEnabled(GL_NORMALIZE));
  for (GLenum which : {GL_AMBIENT, GL_DIFFUSE, GL_SPECULAR}) {
    float c[4];
    glGetLightfv(GL_LIGHT0, which, c);
    for (float x : c) EXPECT_EQ(1.0f, x) << which;
  }
  // Light 0 gets its white colours from init but is not switched on; code that wants it lit has to
  // enable it.
  EXPECT_FALSE(glIsEnabled(GL_LIGHT0));
  EXPECT_EQ(GL_SRC_ALPHA, glInteger(GL_BLEND_SRC));
  EXPECT_EQ(GL_ONE_MINUS_SRC_ALPHA, glInteger(GL_BLEND_DST));
  EXPECT_EQ(0, glInteger(GL_LIGHT_MODEL_TWO_SIDE));
  EXPECT_EQ(GL_NICEST, glInteger(GL_PERSPECTIVE_CORRECTION_HINT));
  EXPECT_EQ(GL_SMOOTH, glInteger(GL_SHADE_MODEL));
  EXPECT_TRUE(glIsEnabled(GL_POINT_SMOOTH));
  EXPECT_EQ(1, glInteger(GL_UNPACK_ALIGNMENT));
  EXPECT_EQ(1, glInteger(GL_PACK_ALIGNMENT));
  double depth = 0;
  glGetDoublev(GL_DEPTH_CLEAR_VALUE, &depth);
  EXPECT_EQ(1.0, depth);
  // This query returns the front and the back mode separately, so it needs two elements.
  GLint modes[2];
  glGetIntegerv(GL_POLYGON_MODE, modes);
  EXPECT_EQ(GL_FILL, modes[0]);
  EXPECT_EQ(GL_FILL, modes[1]);
}

TEST_F(GLStateTest, GlewIsInitialisedOncePerProcessAndEveryInitStartsAGeneration) {
  // A second init neither calls glewInit (which would load this entry point
  // again) nor logs the GLEW line again.
  const std::string before = app.logText();
  // GLEW keeps each entry point in a global pointer, and glewInit fills them all. A pointer set to
  // null here therefore works as a marker: if it is still null after init, glewInit did not run.
  auto saved = __glewBlendColor;
  __glewBlendColor = nullptr;
  const uint32_t generation = GLState::contextGeneration();
  GLState other;
  EXPECT_TRUE(other.init());
  EXPECT_TRUE(__glewBlendColor == nullptr);
  // The pointer has to be put back before anything calls glBlendColor. The checks before this are
  // EXPECT and not ASSERT, so a failure there cannot skip the restore.
  __glewBlendColor = saved;
  // The counter is shared by all GLState objects: init on other, a second object, moves it on by
  // exactly one.
  EXPECT_EQ(generation + 1, GLState::contextGeneration());
  EXPECT_EQ(before, app.logText());
}

TEST_F(GLStateTest, StacksPushPopAndHandOpenGLTheTranspose) {
  for (bool projection : {false, true}) {
    const GLenum which = projection ? GL_PROJECTION_MATRIX : GL_MODELVIEW_MATRIX;
    // The two stacks get different numbers, so an operation that reaches the wrong one shows up as
    // a mismatch.
    const Matrix a = sample(projection ? 100 : 1);
    gl.loadMatrix(a, projection);
    EXPECT_EQ(a, gl.getMatrix(projection));
    EXPECT_EQ(a, glMatrix(which));
    // The matrix mode must be back on modelview after each operation, even one on the projection
    // stack, because later direct calls such as glLoadIdentity act on whichever mode is current.
    EXPECT_EQ(GL_MODELVIEW, glInteger(GL_MATRIX_MODE));

    gl.pushMatrix(projection);
    EXPECT_EQ(2, gl.getStackSize(projection));
    // Translation and scaling do not commute, so this product also pins down the multiplication
    // order a * m. The results stay small whole numbers, which keeps the comparison with OpenGL's
    // copy exact.
    const Matrix m = Matrix::translate(1, 2, 3) * Matrix::scale(2, 3, 4);
    gl.multMatrix(m, projection);
    EXPECT_EQ(a * m, gl.getMatrix(projection));
    EXPECT_EQ(a * m, glMatrix(which));
    EXPECT_EQ(GL_MODELVIEW, glInteger(GL_MATRIX_MODE));

    gl.popMatrix(projection);
    EXPECT_EQ(1, gl.getStackSize(projection));
    EXPECT_EQ(a, gl.getMatrix(projection));
    EXPECT_EQ(a, glMatrix(which));
    EXPECT_EQ(GL_MODELVIEW, glInteger(GL_MATRIX_MODE));

    // A pop of the last matrix keeps it and loads it again.
    glMatrixMode(projection ? GL_PROJECTION : GL_MODELVIEW);
    // Overwrites OpenGL's matrix without gl knowing. The match with a further down can then come
    // only from popMatrix loading the kept matrix again.
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    gl.popMatrix(projection);
    EXPECT_EQ(1, gl.getStackSize(projection));
    EXPECT_EQ(a, gl.getMatrix(projection));
    EXPECT_EQ(a, glMatrix(which));
    EXPECT_EQ(GL_MODELVIEW, glInteger(GL_MATRIX_MODE));
  }
  // multMatrix on the identity gives back m.
  gl.loadMatrix(Matrix(), false);
  gl.multMatrix(sample(7), false);
  EXPECT_EQ(sample(7), gl.getMatrix(false));

  // The frustum takes the current top of both stacks: sample(7) was just loaded, and sample(100)
  // is still there from the projection pass of the loop.
  KolvaCpp::Frustum f = gl.getFrustum();
  EXPECT_EQ(sample(7), f.modelview);
  EXPECT_EQ(sample(100), f.projection);
}

TEST_F(GLStateTest, CircleAndSphereLeaveTheModelviewAsTheyFoundIt) {
  const Matrix m = Matrix::translate(0.125, 0.25, 0.5);  // exact in OpenGL's floats
  gl.loadMatrix(m, false);
  gl.drawCircle(Point3d(1, 2, 3), 2, true);
  gl.drawCircle(Point3d(1, 2, 3), 2, false);
  gl.drawSphere(Point3d(1, 2, 3), 2);
  // A stack size of 1 shows that each push made while drawing was popped again. The two checks
  // after it cover gl's own matrix and OpenGL's copy, which could drift apart.
  EXPECT_EQ(1, gl.getStackSize(false));
  EXPECT_EQ(m, gl.getMatrix(false));
  EXPECT_EQ(m, glMatrix(GL_MODELVIEW_MATRIX));
}

TEST_F(GLStateTest, PrimitiveCountsOfTheDrawingOperations) {
  setupPixelView(-1, 1, -1, 1);
  struct Case {
    const char* what;
    std::function<void()> draw;
    GLuint primitives;
  };
  // Lines count one per segment: 4 sides for the rectangle, 12 edges for the box. The sphere is
  // two caps of 12 triangles plus 7 strips of 24, so 24 + 168 = 192. The quad still gives its 2
  // triangles when every pointer is null. The primitives 7 and -1 must draw nothing and raise no
  // OpenGL error.
  const Case cases[] = {
      {"outline circle", [&] { gl.drawCircle(Point3d(), 0.5, false); }, 64},
      {"line", [&] { gl.drawLine(Point3d(0, 0, 0), Point3d(1, 1, 0)); }, 1},
      {"rectangle", [&] { gl.drawRect(Box3d(-0.5, -0.5, 0, 0.5, 0.5, 0), Color(1, 1, 1, 1)); }, 4},
      {"box", [&] { gl.drawBox(Box3d(-0.5, -0.5, -0.5, 0.5, 0.5, 0.5), true, Color(1, 1, 1, 1)); }, 12},
      {"sphere", [&] { gl.drawSphere(Point3d(), 1); }, 2 * 12 + 7 * 24},
      {"quad", [&] { gl.drawQuad(nullptr, nullptr, nullptr, nullptr, 0); }, 2},
      {"primitive 7", [&] { gl.drawArrays(7, 0, 3); }, 0},
      {"primitive -1", [&] { gl.drawArrays(-1, 0, 3); }, 0},
  };
  for (const Case& c : cases) {
    PrimitiveCounter counter;
    c.draw();
    EXPECT_EQ(c.primitives, counter.end()) << c.what;
    // glGetError also clears the error it returns, so asking after each case ties an error to the
    // draw that caused it.
    EXPECT_EQ(GLenum(GL_NO_ERROR), glGetError()) << c.what;
  }
  // Client arrays are off again afterwards.
  EXPECT_FALSE(glIsEnabled(GL_VERTEX_ARRAY));
  EXPECT_FALSE(glIsEnabled(GL_NORMAL_ARRAY));
  EXPECT_FALSE(glIsEnabled(GL_COLOR_ARRAY));
  EXPECT_FALSE(glIsEnabled(GL_TEXTURE_COORD_ARRAY));
}

TEST_F(GLStateTest, VertexArrayAndDrawArraysFollowThePrimitiveTable) {
  setupPixelView(-1, 1, -1, 1);
  // OpenGL reads a client vertex array at the time of the draw, so v has to stay alive until the
  // array is switched off at the end.
  const float v[6 * 3] = {0, 0, 0, 0.5f, 0, 0, 0.5f, 0.5f, 0, 0, 0.5f, 0, -0.5f, 0, 0, -0.5f, -0.5f, 0};
  gl.setVertexArray(v);
  EXPECT_TRUE(glIsEnabled(GL_VERTEX_ARRAY));
  struct Case {
    int primitive;
    GLuint count;  // primitives from 6 vertices
  };
  for (Case c : {Case{GLState::Points, 6}, Case{GLState::Lines, 3}, Case{GLState::Triangles, 2},
                 Case{GLState::TriangleStrip, 4}, Case{GLState::TriangleFan, 4}}) {
    // Six vertices give 6 points, 6 / 2 = 3 lines or 6 / 3 = 2 separate triangles. In a strip or a
    // fan each vertex after the second adds a triangle, hence 6 - 2 = 4.
    PrimitiveCounter counter;
    gl.drawArrays(c.primitive, 0, 6);
    EXPECT_EQ(c.count, counter.end()) << "primitive " << c.primitive;
  }
  gl.setVertexArray(nullptr);
  EXPECT_FALSE(glIsEnabled(GL_VERTEX_ARRAY));
}

TEST_F(GLStateTest, FeaturesFollowTheirTableAndUnknownOnesDoNothing) {
  struct Case {
    int feature;
    // Each case brings its own query because the features live in different kinds of OpenGL state:
    // enable flags, a light model parameter and the depth write mask.
    std::function<bool()> isOn;
  };
  const Case cases[] = {
      {GLState::Lighting, [] { return glIsEnabled(GL_LIGHTING) == GL_TRUE; }},
      {GLState::TwoSidedLighting, [] { return glInteger(GL_LIGHT_MODEL_TWO_SIDE) != 0; }},
      {GLState::Blending, [] { return glIsEnabled(GL_BLEND) == GL_TRUE; }},
      {GLState::CullFace, [] { return glIsEnabled(GL_CULL_FACE) == GL_TRUE; }},
      {GLState::DepthTest, [] { return glIsEnabled(GL_DEPTH_TEST) == GL_TRUE; }},
      {GLState::DepthWrite, [] { return glInteger(GL_DEPTH_WRITEMASK) == GL_TRUE; }},
  };
  for (const Case& c : cases) {
    gl.setEnabled(c.feature, true);
    EXPECT_TRUE(c.isOn()) << "feature " << c.feature;
    gl.setEnabled(c.feature, false);
    EXPECT_FALSE(c.isOn()) << "feature " << c.feature;
  }
  // Feature 7 (and 0) touch none of them.
  for (const Case& c : cases) gl.setEnabled(c.feature, true);
  // All features were switched on just before, so an unknown number that wrongly disabled one of
  // them would be noticed.
  gl.setEnabled(7, false);
  gl.setEnabled(0, false);
  for (const Case& c : cases) EXPECT_TRUE(c.isOn()) << "feature " << c.feature;
  EXPECT_EQ(GLenum(GL_NO_ERROR), glGetError());
}

TEST_F(GLStateTest, RectAndBoxLeaveLightingOnAndColourTheAxes) {
  setupPixelView(-1, 1, -1, 1);
  // Lighting is switched off first to show that drawRect turns it on regardless of how it was. A
  // caller that wants it off has to switch it off again after each such draw, as happens before
  // drawBox below.
  gl.setEnabled(GLState::Lighting, false);
  // Corners on pixel centres put the lines squarely on known rows and columns. centre(8) is -1 +
  // 8.5 / 32 = -0.734375.
  gl.drawRect(Box3d(centre(8), centre(8), 0, centre(56), centre(56), 0), Color(1, 1, 1, 1));
  EXPECT_TRUE(glIsEnabled(GL_LIGHTING));
  EXPECT_TRUE(isColor(context.pixel(8, 30), 255, 255, 255));   // left edge
  EXPECT_TRUE(isColor(context.pixel(30, 56), 255, 255, 255));  // top edge
  EXPECT_TRUE(isColor(context.pixel(30, 30), 0, 0, 0));        // inside

  setupPixelView(-1, 1, -1, 1);
  gl.setEnabled(GLState::Lighting, false);
  // The minimum corner's z is the nearer one here, so the red x-edge and the
  // green y-edge that leave it cover the white ones behind them.
  gl.drawBox(Box3d(centre(8), centre(8), 0.5, centre(56), centre(56), -0.5), true, Color(1, 1, 1, 1));
  EXPECT_TRUE(glIsEnabled(GL_LIGHTING));
  // The sampled pixels lie away from the corners, where edges of different colours meet. Edges
  // that do not leave the minimum corner keep the white that was passed in.
  EXPECT_TRUE(isColor(context.pixel(30, 8), 255, 0, 0));       // x-edge at (y1, z1)
  EXPECT_TRUE(isColor(context.pixel(8, 30), 0, 255, 0));       // y-edge at (x1, z1)
  EXPECT_TRUE(isColor(context.pixel(56, 30), 255, 255, 255));  // y-edge at (x2, z1)
  EXPECT_TRUE(isColor(context.pixel(30, 56), 255, 255, 255));  // x-edge at (y2, z1)
}

TEST_F(GLStateTest, FilledCircleCoversItsCentreAndOutlineDoesNot) {
  setupPixelView(-1, 1, -1, 1);
  gl.setColor(Color(1, 1, 1, 1));
  gl.drawCircle(Point3d(0, 0, 0), 0.5, false);
  EXPECT_TRUE(isColor(context.pixel(32, 32), 0, 0, 0));
  // Radius 0.5 puts the top of the circle at (0.5 + 1) * 32 = 48, exactly on the border between
  // pixels 47 and 48, so rasterisation may light either one.
  EXPECT_TRUE(isColor(context.pixel(32, 47), 255, 255, 255) || isColor(context.pixel(32, 48), 255, 255, 255));
  gl.drawCircle(Point3d(0, 0, 0), 0.5, true);
  EXPECT_TRUE(isColor(context.pixel(32, 32), 255, 255, 255));
  EXPECT_TRUE(isColor(context.pixel(32, 60), 0, 0, 0));
}

// Culling back faces leaves the hemisphere facing the viewer: its depth at
// the centre is the near one.
TEST_F(GLStateTest, SphereFrontFacesFaceOutward) {
  setupPixelView(-1, 1, -1, 1);
  glFrontFace(GL_CCW);
  glCullFace(GL_BACK);
  gl.setEnabled(GLState::CullFace, true);
  gl.setColor(Color(1, 1, 1, 1));
  // The built-in sphere has radius 0.5, so the size argument acts as a diameter: 1.6 * 0.5 = 0.8.
  gl.drawSphere(Point3d(0, 0, 0), 1.6);  // radius 0.8
  gl.setEnabled(GLState::CullFace, false);
  EXPECT_TRUE(isColor(context.pixel(32, 32), 255, 255, 255));
  float depth = 1;
  // Colour alone can't decide this, since the far hemisphere would paint the same white pixel if
  // the near one were culled. The depth tells them apart: (1 - 0.8) / 2 = 0.1 against (1 + 0.8) /
  // 2 = 0.9.
  glReadPixels(32, 32, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &depth);
  // Eye z +0.8 maps to window depth 0.1; the far side would be 0.9.
  EXPECT_NEAR(0.1, depth, 0.02);
}

TEST_F(GLStateTest, QuadUsesTextureCoordinatesOnlyForTwoOrThreeDims) {
  KolvaCpp::Texture texture;
  const uint8_t square[4] = {0, 255, 0, 255};  // 2 x 2: dark left column, bright right
  ASSERT_TRUE(texture.upload(8, 1, 2, 2, 1, 4, square, 0, 0, false));
  const float positions[12] = {-1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0};
  const float uv[8] = {0, 0, 1, 0, 1, 1, 0, 1};
  for (int dims : {2, 4}) {
    setupPixelView(-1, 1, -1, 1);
    // Nearest filtering keeps the two columns from blending, so the sampled pixels are plain black
    // or white.
    texture.filter = GL_NEAREST;
    ASSERT_TRUE(texture.bind(0));
    // Needed in each pass: a draw with a texture coordinate array leaves the current coordinate
    // undefined, and the pass with 4 dims depends on it being (0, 0).
    glTexCoord2f(0, 0);
    gl.drawQuad(positions, nullptr, nullptr, uv, dims);
    texture.unbind(0);
    // Pixel 8 has u = 8.5 / 64, about 0.13, in the dark column; pixel 56 has about 0.88, in the
    // bright one.
    EXPECT_TRUE(isColor(context.pixel(8, 32), 0, 0, 0)) << dims;
    // With texDims 4 the quad is drawn without coordinates: the current
    // coordinate (0, 0) everywhere.
    if (dims == 2) {
      EXPECT_TRUE(isColor(context.pixel(56, 32), 255, 255, 255)) << dims;
    } else {
      EXPECT_TRUE(isColor(context.pixel(56, 32), 0, 0, 0)) << dims;
    }
  }
}

TEST_F(GLStateTest, ClipBoxKeepsTheInsideOfTheBox) {
  setupPixelView(-2, 2, -2, 2);  // 16 pixels per unit, x = 0 at pixel 32
  // The quad sticks out of the box only in x, from -0.5 to 1.5. Its y and z ranges lie inside, so
  // just the two x planes cut it.
  const float quad[12] = {-0.5f, 0.25f, 0.5f, 1.5f, 0.25f, 0.5f, 1.5f, 0.75f, 0.5f, -0.5f, 0.75f, 0.5f};
  gl.setColor(Color(1, 1, 1, 1));
  gl.setClipBox(Box3d(0, 0, 0, 1, 1, 1), 0);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(glIsEnabled(GL_CLIP_PLANE0 + i)) << i;
  double equation[4];
  // Plane 1 keeps points with -x + 1 >= 0, that is x <= 1: x = 0.5 gives 0.5 and stays, x = 1.5
  // gives -0.5 and is cut.
  glGetClipPlane(GL_CLIP_PLANE1, equation);
  EXPECT_EQ(-1.0, equation[0]);
  EXPECT_EQ(1.0, equation[3]);
  gl.drawQuad(quad, nullptr, nullptr, nullptr, 0);
  const int row = 32 + 8;                                            // y = 0.5
  EXPECT_TRUE(isColor(context.pixel(32 + 8, row), 255, 255, 255));   // x = 0.5
  EXPECT_TRUE(isColor(context.pixel(32 + 15, row), 255, 255, 255));  // x just below 1
  EXPECT_TRUE(isColor(context.pixel(32 + 17, row), 0, 0, 0));        // x just above 1
  EXPECT_TRUE(isColor(context.pixel(32 - 4, row), 0, 0, 0));         // x = -0.25

  gl.disableClipBox(0);
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(glIsEnabled(GL_CLIP_PLANE0 + i)) << i;
  // Drawing the same quad again shows that clipping alone kept the outer pixels black. Pixel 32 +
  // 20 is at x = 20.5 / 16, about 1.28, inside the quad but outside the box.
  gl.drawQuad(quad, nullptr, nullptr, nullptr, 0);
  EXPECT_TRUE(isColor(context.pixel(32 + 20, row), 255, 255, 255));
  EXPECT_TRUE(isColor(context.pixel(32 - 4, row), 255, 255, 255));
}

TEST_F(GLStateTest, MaterialLightColourAndLineWidthReachOpenGL) {
  Material m;
  // Only the back material gets this specular colour, so a mix-up of the two faces would show in
  // the table below.
  m.specular = Color(0.2f, 0.3f, 0.4f, 1);
  gl.setFrontMaterial(Material());
  gl.setBackMaterial(m);
  struct Case {
    GLenum face, which;
    Color want;
  };
  for (Case c :
       {Case{GL_FRONT, GL_AMBIENT, Color(0.1f, 0.1f, 0.1f, 1)},
        Case{GL_FRONT, GL_DIFFUSE, Color(0.5f, 0.5f, 0.5f, 1)},
        Case{GL_FRONT, GL_SPECULAR, Color(0, 0, 0, 1)}, Case{GL_FRONT, GL_EMISSION, Color(0, 0, 0, 1)},
        Case{GL_BACK, GL_SPECULAR, Color(0.2f, 0.3f, 0.4f, 1)}}) {
    float v[4];
    glGetMaterialfv(c.face, c.which, v);
    EXPECT_EQ(c.want, Color(v[0], v[1], v[2], v[3])) << c.face << " " << c.which;
  }
  float shininess = 0;
  glGetMaterialfv(GL_FRONT, GL_SHININESS, &shininess);
  EXPECT_EQ(10.0f, shininess);

  // OpenGL transforms a light position by the modelview matrix in force when it is set and returns
  // the transformed one. With the identity loaded, (1, 2, 3) comes back unchanged.
  gl.loadMatrix(Matrix(), false);
  gl.setLight(1, Point3d(1, 2, 3), false);
  EXPECT_TRUE(glIsEnabled(GL_LIGHT1));
  float pos[4];
  glGetLightfv(GL_LIGHT1, GL_POSITION, pos);
  EXPECT_EQ(Color(1, 2, 3, 1), Color(pos[0], pos[1], pos[2], pos[3]));
  // The last argument picks the kind of light through w: false gives w = 1, a light at a position,
  // and true gives w = 0, a light from a direction.
  gl.setLight(1, Point3d(1, 2, 3), true);
  glGetLightfv(GL_LIGHT1, GL_POSITION, pos);
  EXPECT_EQ(0.0f, pos[3]);
  float diffuse[4];
  glGetLightfv(GL_LIGHT1, GL_DIFFUSE, diffuse);
  EXPECT_EQ(Color(1, 1, 1, 1), Color(diffuse[0], diffuse[1], diffuse[2], diffuse[3]));

  gl.setColor(Color(0.25f, 0.5f, 0.75f, 1));
  float current[4];
  glGetFloatv(GL_CURRENT_COLOR, current);
  EXPECT_EQ(Color(0.25f, 0.5f, 0.75f, 1), Color(current[0], current[1], current[2], current[3]));
  gl.setLineWidth(3);
  float width = 0;
  glGetFloatv(GL_LINE_WIDTH, &width);
  EXPECT_EQ(3.0f, width);
}

TEST_F(GLStateTest, ViewportAndScissor) {
  gl.setViewport(Viewport(1, 2, 30, 40));
  GLint v[4];
  glGetIntegerv(GL_VIEWPORT, v);
  EXPECT_EQ(1, v[0]);
  EXPECT_EQ(40, v[3]);
  EXPECT_EQ(30, gl.getViewport().width);
  EXPECT_EQ(30, gl.getFrustum().viewport.width);

  gl.setScissor(Viewport(4, 5, 6, 7));
  EXPECT_TRUE(glIsEnabled(GL_SCISSOR_TEST));
  glGetIntegerv(GL_SCISSOR_BOX, v);
  EXPECT_EQ(4, v[0]);
  EXPECT_EQ(7, v[3]);
  gl.disableScissor();
  EXPECT_FALSE(glIsEnabled(GL_SCISSOR_TEST));

  gl.setViewport(Viewport(0, 0, 64, 64));
  // glClear obeys the scissor box but not the viewport. Pixel (3, 3) lies outside the box set
  // above, which starts at (4, 5), so it turns green only because the scissor test is off again.
  gl.clearColorBuffer(Color(0, 1, 0, 1));
  EXPECT_TRUE(isColor(context.pixel(3, 3), 0, 255, 0));
}

}  // namespace
