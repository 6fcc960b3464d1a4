// GLState: the viewer's one OpenGL state object.
//
// It sets the default fixed-function state whenever the canvas's context is
// created (init), keeps the modelview and projection matrices on its own
// stacks and loads their tops into OpenGL, switches features, clip planes,
// materials, lights, colours and line widths, and draws quads, lines,
// rectangles, boxes, circles and spheres from client-side vertex arrays.
// Every render, the ruler, the manipulator, the text quads and the viewer's
// overlays draw through it.
//
// Matrices are row-major (kolva_geometry.h); OpenGL receives the transpose
// of a stack's top. Each stack holds at least one matrix at all times, and
// outside the projection operations OpenGL's matrix mode is the modelview
// matrix.
//
// Threading: construction makes no OpenGL call and may run anywhere; every
// other operation runs on the thread whose OpenGL context is current (the
// message thread). No locks, no error checks of OpenGL.
//
// The interface is plain C++: the GLEW and OpenGL headers stay inside the
// implementation, so this header mixes with any other GL toolkit's headers.
#ifndef KOLVA_OPENGL_GL_H
#define KOLVA_OPENGL_GL_H

#include <cstdint>
#include <deque>
#include <vector>

#include "appkit/utils/kolva_palette.h"
#include "kernel/core/kolva_geometry.h"

namespace KolvaCpp {

class GLState {
 public:
  // The features of setEnabled (other values do nothing).
  enum Feature : int {
    Lighting = 1,          // GL_LIGHTING
    TwoSidedLighting = 2,  // GL_LIGHT_MODEL_TWO_SIDE 1 / 0
    Blending = 3,          // GL_BLEND
    CullFace = 4,          // GL_CULL_FACE
    DepthTest = 5,         // GL_DEPTH_TEST
    DepthWrite = 6         // glDepthMask GL_TRUE / GL_FALSE
  };

  // The primitives of drawArrays (other values draw nothing).
  enum Primitive : int {
    Points = 0,
    Lines = 1,
    Triangles = 2,
    TriangleStrip = 3,
    TriangleFan = 4,
    Quads = 5,
    Polygon = 6
  };

  // Vertex counts of the built-in geometry.
  static const int kCircleVertices = 129;  // 64 line pairs around, then p0 again
  static const int kCapVertices = 14;      // pole + 13 ring points, per cap
  static const int kStripVertices = 26;    // 13 pairs of ring points, per strip
  static const int kStrips = 7;

  // One identity matrix on each stack, a zero viewport, the unit circle
  // (angle step pi/32 as a float) and the sphere of radius 0.5. No OpenGL
  // call: runs before any context exists.
  GLState();

  GLState(const GLState&) = delete;
  GLState& operator=(const GLState&) = delete;

  // Sets the default state of a new context (depth test on with GL_LESS,
  // lighting, colour material and culling off, normalisation on, light 0
  // white, alpha blending function, one-sided lighting, nicest perspective
  // hint, smooth shading, point smoothing, pack and unpack alignment 1,
  // clear depth 1, clear colour (2/3, 2/3, 2/3, 0), filled polygons).
  // The first call of the process also initialises GLEW; when that fails or
  // OpenGL 2.0 is missing it logs "Failed to initialize GLEW properly"
  // ("GL", "ERROR") and carries on. Each init also starts a new context
  // generation (see contextGeneration). Always returns true.
  bool init();

  // The number of init calls so far in the process. OpenGL names restart
  // with every context, so a name is meaningful only within the generation
  // that made it (the texture deletion queue drops names of older ones).
  static uint32_t contextGeneration();

  // ---- Viewport and buffers
  void setViewport(const Viewport& v);  // stored, then glViewport
  Viewport getViewport() const;
  // The modelview top, the projection top and the stored viewport.
  Frustum getFrustum() const;
  void clearColorBuffer(const Color& c);  // glClearColor, glClear(GL_COLOR_BUFFER_BIT)
  void clearDepthBuffer();
  void setScissor(const Viewport& r);  // enables the scissor test on r
  void disableScissor();

  // ---- Switches and attributes
  void setEnabled(int feature, bool on);
  // Enables user clip plane i with the equation a x + b y + c z + d >= 0
  // (taken in the current modelview space).
  void setClipPlane(double a, double b, double c, double d, int i);
  void disableClipPlane(int i);
  // Enables the six clip planes 6 group .. 6 group + 5 that keep exactly the
  // inside of the box (in the current modelview space), in the order x >= x1,
  // x <= x2, y >= y1, y <= y2, z >= z1, z <= z2.
  void setClipBox(const Box3d& box, int group);
  // Disables the six planes of the group.
  void disableClipBox(int group);
  // Ambient, diffuse, specular, emission and shininess of the front (back)
  // faces.
  void setFrontMaterial(const Material& m);
  void setBackMaterial(const Material& m);
  void setColor(const Color& c);
  void setLineWidth(float w);
  // Enables light i at p (w = 0 when directional, else 1) with white
  // ambient, diffuse and specular colours.
  void setLight(int i, const Point3d& p, bool directional);

  // ---- Client arrays
  // Enables GL_VERTEX_ARRAY over xyz float triples; null disables it.
  void setVertexArray(const float* xyz);
  void drawArrays(int primitive, int first, int count);

  // ---- Matrix stacks (projection true: the projection stack)
  void pushMatrix(bool projection);  // copies the top; no OpenGL call
  // Removes the top and loads the new one. A pop that would empty the stack
  // keeps its only matrix (and loads it again).
  void popMatrix(bool projection);
  void loadMatrix(const Matrix& m, bool projection);  // replaces the top
  void multMatrix(const Matrix& m, bool projection);  // top = top * m
  Matrix getMatrix(bool projection) const;            // copy of the top
  // Matrices on the stack (at least 1).
  int getStackSize(bool projection) const;

  // ---- Immediate drawing (arrays enabled, drawn, disabled again)
  // The quad c0..c3 as the triangles (c0, c1, c2) and (c0, c2, c3). Every
  // array is optional (null: not used): positions and normals are four xyz
  // triples, colours four RGBA, texture coordinates four of texDims floats;
  // texture coordinates are used only for texDims 2 or 3.
  void drawQuad(const float* positions, const float* normals, const float* colors, const float* texCoords,
                int texDims);
  // One line segment; lighting is not touched.
  void drawLine(const Point3d& a, const Point3d& b);
  // The outline of the box's x-y rectangle at z = 0 in colour c, drawn with
  // lighting off; lighting is switched on afterwards whatever it was.
  void drawRect(const Box3d& box, const Color& c);
  // The twelve edges of the box in colour c (with axisColors the three edges
  // leaving the minimum corner red, green and blue), lighting as drawRect.
  void drawBox(const Box3d& box, bool axisColors, const Color& c);
  // The circle of the radius about center in the plane z = center.z:
  // filled as one polygon with normals (0, 0, 1), else 64 line segments.
  void drawCircle(const Point3d& center, double radius, bool filled);
  // A sphere of radius 0.5 * radius about center (caps and seven strips,
  // with normals, counter-clockwise seen from outside).
  void drawSphere(const Point3d& center, double radius);

  // ---- The built-in geometry (xyz float triples)
  const std::vector<float>& getCircleVertices() const { return circleVertices; }
  const std::vector<float>& getCircleNormals() const { return circleNormals; }
  const float* getSphereCapVertices() const { return sphereCapVertices; }  // north fan, then south
  const float* getSphereCapNormals() const { return sphereCapNormals; }
  const float* getSphereStripVertices() const { return sphereStripVertices; }  // seven strips north to south
  const float* getSphereStripNormals() const { return sphereStripNormals; }

 private:
  void buildCircle(float step);
  void buildSphere();
  std::deque<Matrix>& stack(bool projection) { return projection ? projectionStack : modelviewStack; }
  const std::deque<Matrix>& stack(bool projection) const {
    return projection ? projectionStack : modelviewStack;
  }
  // Hands the top of the stack to OpenGL.
  void loadTop(bool projection);
  void setMaterial(unsigned face, const Material& m);

  std::deque<Matrix> modelviewStack;
  std::deque<Matrix> projectionStack;
  Viewport viewport;
  std::vector<float> circleVertices;
  std::vector<float> circleNormals;
  float sphereCapVertices[2 * kCapVertices * 3];
  float sphereCapNormals[2 * kCapVertices * 3];
  float sphereStripVertices[kStrips * kStripVertices * 3];
  float sphereStripNormals[kStrips * kStripVertices * 3];
};

}  // namespace KolvaCpp

#endif  // KOLVA_OPENGL_GL_H
