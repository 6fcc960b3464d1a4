/*
 * Runs a Shader in a GL fixture and compares its fields with what OpenGL itself reports. A Shader
 * is constructed from two source strings, builds its program when use is first called, and from
 * then on answers to use, unuse and the uniform setters. The tests read the current program and
 * uniform values back through glGet calls, and count captured log lines to detect a second build.
 * Each test ends with unuse.
 */
#include "opengl/kolva_shader.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/kolva_test_gl.h"
#include "tests/support/kolva_test_log.h"

namespace {

using KolvaCpp::Shader;

// The uniforms in both sources feed the output, because a linker may drop unused ones and their
// location would then be -1.
const char* const kVertex =
    "uniform float k;\n"
    "void main() { gl_Position = ftransform() * k; }\n";
const char* const kFragment =
    "uniform vec3 tint;\n"
    "uniform int mode;\n"
    "void main() { gl_FragColor = vec4(tint, float(mode)); }\n";
const char* const kBrokenVertex = "void main() { gl_Position = ftransform() }\n";  // missing ';'

using ShaderTest = KolvaTest::GLFixture;

TEST_F(ShaderTest, BuildsAtTheFirstUseOnly) {
  KolvaTest::LogCapture log;
  Shader shader(kVertex, kFragment);
  EXPECT_EQ(0u, shader.program);
  EXPECT_EQ(0u, shader.vertexShader);
  EXPECT_EQ(0u, shader.fragmentShader);
  EXPECT_FALSE(shader.bound);
  EXPECT_TRUE(log.lines().empty());

  shader.use();
  ASSERT_NE(0u, shader.program);
  EXPECT_NE(0u, shader.vertexShader);
  EXPECT_NE(0u, shader.fragmentShader);
  EXPECT_TRUE(shader.bound);
  GLint current = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  EXPECT_EQ(GLint(shader.program), current);
  GLint linked = 0;
  glGetProgramiv(shader.program, GL_LINK_STATUS, &linked);
  EXPECT_TRUE(linked);
  // One link line; an empty link log is logged as an empty text.
  ASSERT_EQ(1u, log.lines().size()) << log.dump();
  EXPECT_EQ("SHADER INFO ", log.lines()[0]);

  shader.unuse();
  EXPECT_FALSE(shader.bound);
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  EXPECT_EQ(0, current);

  // A second build would show up either as a different program name or as a second log line, so
  // both are checked.
  const uint32_t program = shader.program;
  shader.use();  // no second build
  EXPECT_EQ(program, shader.program);
  EXPECT_EQ(1u, log.lines().size()) << log.dump();
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  EXPECT_EQ(GLint(program), current);
  shader.unuse();
}

TEST_F(ShaderTest, CompileErrorLogsTheSourceThenTheLinkLog) {
  KolvaTest::LogCapture log;
  Shader shader(kBrokenVertex, kFragment);
  shader.use();
  EXPECT_EQ(0u, shader.vertexShader);
  EXPECT_NE(0u, shader.fragmentShader);
  EXPECT_NE(0u, shader.program);  // linked anyway

  ASSERT_EQ(2u, log.lines().size()) << log.dump();
  const std::string& error = log.lines()[0];
  const std::string head = std::string("SHADER ERROR Compilation failed\n ") + kBrokenVertex + ":\n";
  EXPECT_EQ(head, error.substr(0, head.size())) << error;
  // The extra 1 accounts for the closing newline checked next; a head followed by the newline
  // alone would fail here.
  EXPECT_GT(error.size(), head.size() + 1);  // the compiler's message follows
  EXPECT_EQ('\n', error.back());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // driver's own text after it is left open.
  EXPECT_EQ(0u, log.lines()[1].rfind("SHADER INFO ", 0)) << log.lines()[1];

  shader.use();  // not rebuilt
  EXPECT_EQ(2u, log.lines().size());
  shader.unuse();
}

TEST_F(ShaderTest, UniformsAreSetByNameAndUnknownNamesChangeNothing) {
  Shader shader(kVertex, kFragment);
  shader.use();
  // These values are exact in binary floating point, which lets the checks below use plain
  // equality.
  shader.setUniform1f("k", 0.5f);
  shader.setUniform3f("tint", 0.25f, 0.5f, 0.75f);
  shader.setUniform1i("mode", 3);
  shader.setUniform1f("nothing", 9.0f);
  shader.setUniform3f("missing", 1, 2, 3);
  shader.setUniform1i("absent", 4);
  EXPECT_EQ(GLenum(GL_NO_ERROR), glGetError());

  float k = 0;
  glGetUniformfv(shader.program, glGetUniformLocation(shader.program, "k"), &k);
  EXPECT_EQ(0.5f, k);
  float tint[3] = {};
  glGetUniformfv(shader.program, glGetUniformLocation(shader.program, "tint"), tint);
  EXPECT_EQ(0.25f, tint[0]);
  EXPECT_EQ(0.75f, tint[2]);
  GLint mode = 0;
  glGetUniformiv(shader.program, glGetUniformLocation(shader.program, "mode"), &mode);
  EXPECT_EQ(3, mode);
  shader.unuse();
}

}  // namespace
