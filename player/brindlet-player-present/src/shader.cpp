/*
 * Builds the OpenGL programs that draw the picture, the overlay and the glass from one GLSL module
 * text. Every stage is that whole module with a different macro defined, so an entry point is
 * chosen by the preprocessor. A pipeline names a vertex and fragment pair, whose sources are
 * compiled and linked, and then the block bindings and sampler units are set once, so drawing code
 * only has to bind to those numbers. An OpenGL context must be current on the calling thread.
 * Failures go to stderr and come back as a PresentError.
 */
#include <brindlet_player_present/shader.hpp>

#include "gl_program.hpp"

// Has to come before the include: the header declares the gl functions only when this is defined.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <fmt/format.h>

#include <cstdio>
#include <utility>

namespace brindlet_player_present::shader {

extern const std::string_view kVideoModule;

namespace {

struct PipelineStages {
  EntryPoint vertex;
  EntryPoint fragment;
};

// The Y410 pipelines differ from their plain counterparts only in the fragment stage.
PipelineStages stages_of(Pipeline pipeline) {
  switch (pipeline) {
    case Pipeline::Picture: return {EntryPoint::vs_main, EntryPoint::fs_main};
    case Pipeline::PictureY410: return {EntryPoint::vs_main, EntryPoint::fs_y410};
    case Pipeline::Overlay: return {EntryPoint::vs_overlay, EntryPoint::fs_overlay};
    case Pipeline::Glass: return {EntryPoint::vs_glass, EntryPoint::fs_glass};
    case Pipeline::GlassY410: return {EntryPoint::vs_glass, EntryPoint::fs_glass_y410};
  }
  // Reached only by a value outside the enumerators, which then draws as a plain picture.
  return {EntryPoint::vs_main, EntryPoint::fs_main};
}

/// Writes the failure for people and turns it into the presentation error.
PresentError fail(std::string detail) {
  std::fprintf(stderr, "brindlet-player: %s\n", detail.c_str());
  return PresentError::gpu(std::move(detail));
}

// GL's log length counts the terminating null, so the string is sized to hold it and trailing
// nulls and newlines are trimmed afterwards. A length of zero gives an empty string.
std::string shader_log(GLuint shader) {
  GLint length = 0;
  glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
  std::string log(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
  if (length > 0) glGetShaderInfoLog(shader, length, nullptr, log.data());
  while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
  return log;
}

std::string program_log(GLuint program) {
  GLint length = 0;
  glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
  std::string log(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
  if (length > 0) glGetProgramInfoLog(program, length, nullptr, log.data());
  while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
  return log;
}

std::expected<GLuint, PresentError> compile(GLenum kind, const std::string& source, std::string_view label) {
  const GLuint shader = glCreateShader(kind);
  if (shader == 0) return std::unexpected(fail(fmt::format("cannot create the {} shader (no current OpenGL context?)", label)));
  const char* text = source.c_str();
  // With an explicit length GL does not look for a terminator in the text.
  const auto length = static_cast<GLint>(source.size());
  glShaderSource(shader, 1, &text, &length);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    const std::string log = shader_log(shader);
    glDeleteShader(shader);
    return std::unexpected(fail(fmt::format("cannot compile {}: {}", label, log)));
  }
  return shader;
}

// A block the program does not use has no index and is skipped, which lets one list of names serve
// all pipelines.
void bind_block(GLuint program, const char* name, GLuint binding) {
  const GLuint index = glGetUniformBlockIndex(program, name);
  if (index != GL_INVALID_INDEX) glUniformBlockBinding(program, index, binding);
}

// glUniform1i writes to the current program, so the caller must have made this program current
// first. A name that is absent or optimised away has location -1 and is skipped.
void bind_sampler(GLuint program, const char* name, GLint unit) {
  const GLint location = glGetUniformLocation(program, name);
  if (location >= 0) glUniform1i(location, unit);
}

}  // namespace

std::string_view module_text() { return kVideoModule; }

std::string_view entry_name(EntryPoint entry) {
  switch (entry) {
    case EntryPoint::vs_main: return "vs_main";
    case EntryPoint::fs_main: return "fs_main";
    case EntryPoint::fs_y410: return "fs_y410";
    case EntryPoint::vs_overlay: return "vs_overlay";
    case EntryPoint::fs_overlay: return "fs_overlay";
    case EntryPoint::vs_glass: return "vs_glass";
    case EntryPoint::fs_glass: return "fs_glass";
    case EntryPoint::fs_glass_y410: return "fs_glass_y410";
  }
  return "unknown";
}

std::string stage_source(EntryPoint entry) {
  std::string define(entry_name(entry));
  // Changes ASCII letters only, whatever the locale: vs_main gives the macro BRINDLET_VS_MAIN.
  for (char& c : define) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  // #line 1 keeps the compiler's line numbers those of the module file.
  return fmt::format("#version 330 core\n#define BRINDLET_{} 1\n#line 1\n{}", define, module_text());
}

std::expected<unsigned, PresentError> link_sources(const std::string& vertex, const std::string& fragment,
                                                   std::string_view label) {
  auto vs = compile(GL_VERTEX_SHADER, vertex, fmt::format("video.glsl {} vertex stage", label));
  if (!vs) return std::unexpected(vs.error());
  auto fs = compile(GL_FRAGMENT_SHADER, fragment, fmt::format("video.glsl {} fragment stage", label));
  if (!fs) {
    // The vertex shader already exists here and would leak on this early return.
    glDeleteShader(*vs);
    return std::unexpected(fs.error());
  }
  const GLuint program = glCreateProgram();
  glAttachShader(program, *vs);
  glAttachShader(program, *fs);
  glLinkProgram(program);
  // The program keeps what it linked; the shader objects are no longer needed.
  glDetachShader(program, *vs);
  glDetachShader(program, *fs);
  glDeleteShader(*vs);
  glDeleteShader(*fs);
  GLint ok = GL_FALSE;
  // Link status and log belong to the program, so they can still be read after the shaders are
  // gone.
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok != GL_TRUE) {
    const std::string log = program_log(program);
    glDeleteProgram(program);
    return std::unexpected(fail(fmt::format("cannot link video.glsl {}: {}", label, log)));
  }
  bind_block(program, "Video", kVideoBinding);
  bind_block(program, "Glass", kGlassBinding);
  bind_block(program, "Overlay", kOverlayBinding);
  glUseProgram(program);
  // Three names share the unit of plane 0; names this program lacks are passed over.
  bind_sampler(program, "plane0", kPlane0Unit);
  bind_sampler(program, "plane_u", kPlane0Unit);
  bind_sampler(program, "overlay_tex", kPlane0Unit);
  bind_sampler(program, "plane1", kPlane1Unit);
  // Leaves no program current, even if the caller had one bound before.
  glUseProgram(0);
  return program;
}

std::expected<unsigned, PresentError> build_program(Pipeline pipeline) {
  const auto [vertex, fragment] = stages_of(pipeline);
  const std::string label = fmt::format("{} + {}", entry_name(vertex), entry_name(fragment));
  return link_sources(stage_source(vertex), stage_source(fragment), label);
}

}  // namespace brindlet_player_present::shader
