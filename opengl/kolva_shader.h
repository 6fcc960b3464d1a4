// Shader: one GLSL program of a vertex and a fragment stage, built from two
// source texts that a render supplies, compiled and linked lazily at its
// first use, with the uniform setters the renders need.
//
// Messages go through the storage library's log hook (KolvaLogHook) with
// category "SHADER": a stage that does not compile gives one "ERROR" line
// "Compilation failed\n %s:\n%s\n" (its source, its info log) and the name
// 0; the program is linked all the same and its link log logged as "INFO".
// A program that failed to compile or link is not rebuilt; use then only
// makes it current again and nothing is drawn with it.
//
// Threading: construction and destruction make no OpenGL call and may run
// anywhere; use, unuse and the setters run on the thread whose context is
// current. Destruction releases the texts only (the program objects stay
// with the context).
//
// The interface is plain C++: the GLEW and OpenGL headers stay inside the
// implementation.
#ifndef KOLVA_OPENGL_SHADER_H
#define KOLVA_OPENGL_SHADER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace KolvaCpp {

class Shader {
 public:
  using Ptr = std::shared_ptr<Shader>;

  // Stores both texts; no OpenGL call.
  Shader(const std::string& vertexSource, const std::string& fragmentSource);
  ~Shader() = default;

  Shader(const Shader&) = delete;
  Shader& operator=(const Shader&) = delete;

  // Builds the program on the first call (compile both stages, link them),
  // then makes it current (glUseProgram) and sets `bound`.
  void use();
  // glUseProgram(0); clears `bound`.
  void unuse();

  // Set a uniform of the program in use, looked up by name on every call;
  // a name the program does not declare changes nothing.
  void setUniform1i(const std::string& name, int value);
  void setUniform1f(const std::string& name, float value);
  void setUniform3f(const std::string& name, float x, float y, float z);

  // Compiles one stage (an OpenGL stage type such as GL_VERTEX_SHADER) and
  // returns its name, or 0 after the ERROR line.
  uint32_t compile(uint32_t type, const std::string& source);
  // Attaches the shaders in order, links, logs the link log and returns the
  // program name whatever the link status.
  uint32_t link(const std::vector<uint32_t>& shaders);

  uint32_t vertexShader = 0;  // 0 until built, or when compilation failed
  std::string vertexSource;
  uint32_t fragmentShader = 0;  // 0 until built, or when compilation failed
  std::string fragmentSource;
  uint32_t program = 0;  // 0 until the first use
  bool bound = false;    // between use and unuse
};

}  // namespace KolvaCpp

#endif  // KOLVA_OPENGL_SHADER_H
