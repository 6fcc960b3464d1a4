/*
 * Turns two GLSL texts into an OpenGL program on first use and switches it on and off. The built
 * name stays in the object, so later uses only make it current. The uniform setters look the
 * location up in this object's program but write to the current one, so they belong between use
 * and unuse.
 */
#include "opengl/kolva_shader.h"

#include <GL/glew.h>

#include "kolvaio/kolva_foundation.h"

namespace KolvaCpp {

Shader::Shader(const std::string& vertex, const std::string& fragment)
    : vertexSource(vertex), fragmentSource(fragment) {}

void Shader::use() {
  // A non-zero name marks the program as built; building waits until here because the constructor
  // may run without a context.
  if (!program) {
    vertexShader = compile(GL_VERTEX_SHADER, vertexSource);
    fragmentShader = compile(GL_FRAGMENT_SHADER, fragmentSource);
    program = link({vertexShader, fragmentShader});
  }
  glUseProgram(program);
  bound = true;
}

void Shader::unuse() {
  glUseProgram(0);
  bound = false;
}

void Shader::setUniform1i(const std::string& name, int value) {
  // An undeclared name gives location -1, which glUniform ignores.
  glUniform1i(glGetUniformLocation(program, name.c_str()), value);
}

void Shader::setUniform1f(const std::string& name, float value) {
  glUniform1f(glGetUniformLocation(program, name.c_str()), value);
}

void Shader::setUniform3f(const std::string& name, float x, float y, float z) {
  glUniform3f(glGetUniformLocation(program, name.c_str()), x, y, z);
}

uint32_t Shader::compile(uint32_t type, const std::string& source) {
  GLuint shader = glCreateShader(type);
  const GLchar* text = source.c_str();
  glShaderSource(shader, 1, &text, nullptr);
  glCompileShader(shader);
  GLint status = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
  if (status) return shader;
  char log[256] = {};
  // OpenGL cuts a longer log to 255 characters and a terminator.
  glGetShaderInfoLog(shader, sizeof log, nullptr, log);
  KolvaLogHook(__FILE__, __LINE__, "SHADER", "ERROR", "Compilation failed\n %s:\n%s\n", source.c_str(), log);
  return 0;
}

uint32_t Shader::link(const std::vector<uint32_t>& shaders) {
  GLuint p = glCreateProgram();
  for (uint32_t s : shaders) glAttachShader(p, s);
  glLinkProgram(p);
  GLint length = 0;
  glGetProgramiv(p, GL_INFO_LOG_LENGTH, &length);
  // A negative length would convert to a wrong vector size below.
  if (length < 0) length = 0;
  // One more byte than the log needs, so an empty log is still a text.
  std::vector<char> log(size_t(length) + 1, 0);
  glGetProgramInfoLog(p, length, nullptr, log.data());
  KolvaLogHook(__FILE__, __LINE__, "SHADER", "INFO", "%s", log.data());
  GLint linked = 0;
  glGetProgramiv(p, GL_LINK_STATUS, &linked);
  (void)linked;  // a failed link shows in the log only
  return p;
}

}  // namespace KolvaCpp
