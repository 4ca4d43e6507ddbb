// The per-frame draw on OpenGL. What the GPU abstraction would call bind
// groups are binding sets here (the textures a program samples, keyed by the
// plane slot), and a render bundle is a recorded list of draw commands that is
// replayed while its key holds.
#include <brindlet_player_present/renderer.hpp>

#include "import_error.hpp"

#include <brindlet_player_decode/vt.hpp>

// Must come before glcorearb.h is included: that header declares the GL entry points as callable
// functions only when this macro is defined.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <utility>

namespace brindlet_player_present {

namespace {

// Both caches evict by age of creation, not by last use: a hit does not move an entry to the back
// of its deque.
constexpr std::size_t kBindingSets = 32;
constexpr std::size_t kBundles = 16;

// The ground in 0 to 1 floats, so a channel of 51 becomes 0.2. The same value clears the target
// and is handed to the glass blocks, so the two agree on what lies behind the picture.
constexpr Ground kGround = {kClearColour[0] / 255.0f, kClearColour[1] / 255.0f, kClearColour[2] / 255.0f, 1.0f};

// How the picture itself enters the pass. It is part of the bundle key because each state records
// a different picture command: opaque, blended through the glass program, or none.
enum class EffectState : std::uint8_t { Plain, Effect, Hidden };

/// A uniform buffer with the copy of the bytes last written to it.
template <std::size_t N>
struct UniformBuffer {
  GLuint name = 0;
  // False until the first write. The buffer is created without contents while `copy` starts as
  // zeros, so without this flag a first block of all zeros would compare equal and never reach the
  // GPU.
  bool valid = false;
  std::array<std::byte, N> copy{};

  void make() {
    glGenBuffers(1, &name);
    glBindBuffer(GL_UNIFORM_BUFFER, name);
    glBufferData(GL_UNIFORM_BUFFER, N, nullptr, GL_DYNAMIC_DRAW);
  }
  // Leaves `valid` and `copy` as they were. A buffer that is to be made again has to be reset to a
  // fresh value first, as `DrawState::make` does, or `write` would compare against bytes the new
  // buffer never received.
  void release() {
    if (name != 0) glDeleteBuffers(1, &name);
    name = 0;
  }
  /// Writes `bytes` unless they are the bytes last written; the count written.
  std::size_t write(std::span<const std::byte, N> bytes) {
    // Compares the raw bytes, so an unchanged block costs no GL call and adds 0 to the caller's
    // byte counter; any difference rewrites all N bytes.
    if (valid && std::memcmp(copy.data(), bytes.data(), N) == 0) return 0;
    glBindBuffer(GL_UNIFORM_BUFFER, name);
    glBufferSubData(GL_UNIFORM_BUFFER, 0, N, bytes.data());
    std::memcpy(copy.data(), bytes.data(), N);
    valid = true;
    return N;
  }
};

/// The textures one picture program samples.
struct BindingSet {
  // Counts up from 1, which leaves 0 free to mean "no picture" in a bundle key. Ids are not
  // reused: a picture slot whose set was evicted gets a new id, and its bundle is recorded again.
  std::uint64_t id = 0;
  // The serial of the imported plane slot, by which `binding_set` finds this entry again.
  std::uint64_t slot_serial = 0;
  GLuint texture0 = 0;
  GLuint texture1 = 0;
  bool y410 = false;
};

// One interface item with its texture and blocks. The GL names are plain integers without a
// destructor, so a vector may relocate slots freely, but a slot must go through
// `DrawState::release` before it is dropped.
struct OverlaySlot {
  GLuint texture = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  DrawItem item;
  UniformBuffer<80> overlay;
  UniformBuffer<96> glass;
  /// The layer last written into the texture by `prepare`: a copy sharing its
  /// buffer, so that buffer and generation together name what is uploaded.
  std::optional<OverlayLayer> uploaded;
};

/// One recorded draw: a program, its blending, its textures and its blocks.
struct DrawCommand {
  // Commands hold buffer names, not values. Rewriting a uniform buffer therefore changes what a
  // recorded bundle draws without recording it anew; replacing a buffer or texture does not, and
  // needs a new generation.
  GLuint program = 0;
  bool blend = false;
  GLuint texture0 = 0;
  GLuint texture1 = 0;
  bool integer_texture = false;
  // For the three blocks, 0 means the command does not use it, and replay leaves that binding
  // point as it is.
  GLuint video = 0;
  GLuint glass = 0;
  GLuint overlay = 0;
};

// Everything that decides which commands get recorded. Values that live in uniform buffers, such
// as opacity above zero, placement or window size, are left out on purpose: they change without a
// new recording.
struct BundleKey {
  std::uint64_t binding = 0;  // 0: recorded without a picture
  bool y410 = false;
  std::uint64_t generation = 0;
  // Bit i stands for overlay slot i, here and in `glass`, so slot indices must stay below 32.
  std::uint32_t drawn = 0;
  std::uint32_t glass = 0;
  SurfaceFormat format = SurfaceFormat::Rgba8Unorm;
  EffectState effect = EffectState::Plain;

  bool operator==(const BundleKey&) const = default;
  // Equality without the picture fields `binding` and `y410`. Bundles that differ only in the
  // picture are kept side by side, since a later frame may come back to the same plane slot.
  bool same_layers(const BundleKey& other) const {
    return format == other.format && effect == other.effect && generation == other.generation &&
           drawn == other.drawn && glass == other.glass;
  }
};

struct Bundle {
  BundleKey key;
  std::vector<DrawCommand> commands;
};

}  // namespace

// Owns the GL objects of the draw. Construction and destruction both issue GL calls, so the
// renderer's context must be current for each.
struct Renderer::DrawState {
  GLuint vertex_array = 0;
  GLuint sampler = 0;
  UniformBuffer<224> video;
  UniformBuffer<96> effect;
  // Programs are kept until the renderer goes; there is no eviction, as the keys are limited to
  // the few format and kind pairs.
  std::map<std::pair<SurfaceFormat, shader::Pipeline>, GLuint> pipelines;
  PictureImport import;
  // A deque, so that appending or dropping the oldest leaves references to the other sets valid;
  // `draw` keeps a pointer to one while it records. The texture names belong to the imported slots
  // and are not deleted here.
  std::deque<BindingSet> binding_sets;
  std::uint64_t binding_ids = 0;
  std::vector<OverlaySlot> overlay_slots;
  /// The slots drawn, from the first; slots beyond stay made.
  std::size_t drawn_slots = 0;
  // Raised whenever a slot's texture and buffers are replaced or slots are removed, since recorded
  // commands would otherwise go on using deleted names.
  std::uint64_t overlay_generation = 0;
  std::deque<Bundle> bundles;
  std::uint64_t frame = 0;
  DrawCounters counters;

  DrawState() {
    glGenVertexArrays(1, &vertex_array);
    // One sampler for every filtered plane: linear, clamped to the edges, the
    // base level only.
    glGenSamplers(1, &sampler);
    glSamplerParameteri(sampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_NEAREST);
    glSamplerParameteri(sampler, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glSamplerParameteri(sampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(sampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glSamplerParameterf(sampler, GL_TEXTURE_MIN_LOD, 0.0f);
    glSamplerParameterf(sampler, GL_TEXTURE_MAX_LOD, 32.0f);
    video.make();
    effect.make();
  }
  ~DrawState() {
    for (OverlaySlot& slot : overlay_slots) release(slot);
    for (const auto& [key, program] : pipelines) glDeleteProgram(program);
    video.release();
    effect.release();
    glDeleteSamplers(1, &sampler);
    glDeleteVertexArrays(1, &vertex_array);
  }
  DrawState(const DrawState&) = delete;
  DrawState& operator=(const DrawState&) = delete;

  static void release(OverlaySlot& slot) {
    if (slot.texture != 0) glDeleteTextures(1, &slot.texture);
    slot.texture = 0;
    slot.overlay.release();
    slot.glass.release();
    slot.uploaded.reset();
  }

  /// Gives `slot` a texture of `width` × `height` and fresh uniform buffers.
  static void make(OverlaySlot& slot, std::uint32_t width, std::uint32_t height) {
    // The old names are deleted here while bundles may still hold them, so the caller must raise
    // `overlay_generation` before the next draw.
    release(slot);
    glGenTextures(1, &slot.texture);
    glBindTexture(GL_TEXTURE_2D, slot.texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, nullptr);
    // Only level 0 exists. The shared sampler's minifying filter asks for mipmaps, and without
    // this limit the texture would count as incomplete and not sample properly.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    slot.width = width;
    slot.height = height;
    // Clears `valid` along with the old names, so the first write into each new buffer is carried
    // out.
    slot.overlay = {};
    slot.glass = {};
    slot.overlay.make();
    slot.glass.make();
  }

  // Expects width × height × 4 tightly packed bytes; both callers check the size first. The unpack
  // settings belong to the context, so they are set every time: with a row length of 2048 left
  // over, a layer 100 wide would be read 2048 texels per row, past its end.
  static void upload(OverlaySlot& slot, const std::uint8_t* pixels) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glBindTexture(GL_TEXTURE_2D, slot.texture);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(slot.width), static_cast<GLsizei>(slot.height),
                    GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  }

  // Finds the set by the slot's serial or appends a new one, dropping the oldest at 32. The
  // reference holds until that set is itself evicted by later calls.
  const BindingSet& binding_set(const PlaneSlot& slot, bool y410) {
    for (const BindingSet& set : binding_sets)
      if (set.slot_serial == slot.serial) return set;
    if (binding_sets.size() >= kBindingSets) binding_sets.pop_front();
    binding_sets.push_back({++binding_ids, slot.serial, slot.texture0, slot.texture1, y410});
    return binding_sets.back();
  }

  // Replays the commands in order into the bound framebuffer, then unbinds program, vertex array
  // and samplers. The vertex array has no attributes set up, but a core profile refuses to draw
  // without one bound.
  void execute(const Bundle& bundle) {
    glBindVertexArray(vertex_array);
    // Sources are blended as premultiplied: colour is added as it is, and what lies below is
    // scaled by 1 − alpha. A source of colour 0.5 and alpha 0.5 over 0.4 gives 0.5 + 0.2 = 0.7.
    glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    glBlendEquation(GL_FUNC_ADD);
    for (const DrawCommand& c : bundle.commands) {
      if (c.blend)
        glEnable(GL_BLEND);
      else
        glDisable(GL_BLEND);
      glUseProgram(c.program);
      if (c.video != 0) glBindBufferBase(GL_UNIFORM_BUFFER, shader::kVideoBinding, c.video);
      if (c.glass != 0) glBindBufferBase(GL_UNIFORM_BUFFER, shader::kGlassBinding, c.glass);
      if (c.overlay != 0) glBindBufferBase(GL_UNIFORM_BUFFER, shader::kOverlayBinding, c.overlay);
      // Integer planes are fetched texel by texel and must not be filtered.
      const GLuint unit_sampler = c.integer_texture ? 0 : sampler;
      glActiveTexture(GL_TEXTURE0 + shader::kPlane0Unit);
      glBindTexture(GL_TEXTURE_2D, c.texture0);
      glBindSampler(shader::kPlane0Unit, unit_sampler);
      glActiveTexture(GL_TEXTURE0 + shader::kPlane1Unit);
      glBindTexture(GL_TEXTURE_2D, c.texture1);
      glBindSampler(shader::kPlane1Unit, unit_sampler);
      glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
      ++counters.draw_calls;
    }
    glDisable(GL_BLEND);
    glUseProgram(0);
    glBindVertexArray(0);
    // A bound sampler overrides the parameters of whatever texture is on its unit, so leaving it
    // would affect other code that samples there.
    glBindSampler(shader::kPlane0Unit, 0);
    glBindSampler(shader::kPlane1Unit, 0);
  }
};

// Creates the GL objects at once, so the context of `gpu` must already be current on the calling
// thread.
Renderer::Renderer(std::unique_ptr<Gpu> gpu) : gpu_(std::move(gpu)), state_(std::make_unique<DrawState>()) {}
Renderer::Renderer(Renderer&&) noexcept = default;
Renderer& Renderer::operator=(Renderer&& other) noexcept {
  // The drawing objects go first, while their own context still exists.
  if (this != &other) {
    capture_.reset();
    state_.reset();
    gpu_ = std::move(other.gpu_);
    state_ = std::move(other.state_);
    capture_ = std::move(other.capture_);
  }
  return *this;
}
Renderer::~Renderer() {
  // The GL objects are deleted on a current context; the presenting thread
  // that drops the renderer holds it.
  capture_.reset();
  state_.reset();
}

std::expected<Renderer, PresentError> Renderer::create(SDL_Window* window) {
  auto gpu = start_gpu(window);
  if (!gpu) return std::unexpected(gpu.error());
  return Renderer(std::move(*gpu));
}

std::expected<Renderer, PresentError> Renderer::create_offscreen() {
  auto gpu = start_offscreen_gpu();
  if (!gpu) return std::unexpected(gpu.error());
  return Renderer(std::move(*gpu));
}

// These four read through `state_`, which a move leaves empty, so they must not be called on a
// renderer that has been moved from.
const DrawCounters& Renderer::counters() const { return state_->counters; }
std::size_t Renderer::bundle_count() const { return state_->bundles.size(); }
std::size_t Renderer::binding_set_count() const { return state_->binding_sets.size(); }
const PictureImport& Renderer::picture_import() const { return state_->import; }

// Returns the cached program or builds it. A failed build is not stored, so the next draw that
// needs it tries again and reports the error again.
std::expected<unsigned, PresentError> Renderer::pipeline(SurfaceFormat format, shader::Pipeline kind) {
  const auto key = std::pair{format, kind};
  if (const auto found = state_->pipelines.find(key); found != state_->pipelines.end()) return found->second;
  auto program = shader::build_program(kind);
  if (!program) return std::unexpected(program.error());
  state_->pipelines.emplace(key, *program);
  ++state_->counters.pipelines_built;
  return *program;
}

void Renderer::set_overlay(const std::vector<DrawLayer>& layers, const std::vector<DrawItem>& items) {
  DrawState& s = *state_;
  // Items past `kOverlaySlots` are dropped silently.
  std::size_t count = std::min(items.size(), kOverlaySlots);
  // An item naming no layer, or a layer whose pixels do not cover its size,
  // cannot be drawn: the items from there on are left out.
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t layer = items[i].layer;
    // The size is multiplied as `size_t`, so large 32-bit dimensions do not wrap. A 100 × 50 layer
    // needs 20000 bytes; with three items of which the second fails here, only the first is drawn.
    if (layer >= layers.size() ||
        layers[layer].pixels.size() < std::size_t{layers[layer].width} * layers[layer].height * 4 ||
        layers[layer].width == 0 || layers[layer].height == 0) {
      count = i;
      break;
    }
  }
  // Compares with the slots made, not those drawn. Unlike `fill_slots`, this method deletes
  // surplus slots, and their names may still stand in recorded bundles.
  bool renewed = count != s.overlay_slots.size();
  while (s.overlay_slots.size() > count) {
    DrawState::release(s.overlay_slots.back());
    s.overlay_slots.pop_back();
  }
  s.overlay_slots.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    OverlaySlot& slot = s.overlay_slots[i];
    const DrawLayer& layer = layers[items[i].layer];
    slot.item = items[i];
    if (slot.texture == 0 || slot.width != layer.width || slot.height != layer.height) {
      DrawState::make(slot, layer.width, layer.height);
      renewed = true;
    }
    DrawState::upload(slot, layer.pixels.data());
    // These pixels did not come from an `OverlayLayer`, so the record is cleared; otherwise
    // `fill_slots` could match an older layer and skip an upload that is needed.
    slot.uploaded.reset();
  }
  s.drawn_slots = count;
  if (renewed) ++s.overlay_generation;
}

// Per-frame counterpart of `set_overlay`: it uploads just the layers that changed and never
// shrinks the slots, so a shorter list followed by a longer one of the same sizes makes no new
// textures.
void Renderer::fill_slots(std::span<const OverlayItem> list) {
  DrawState& s = *state_;
  const std::size_t count = std::min(list.size(), kOverlaySlots);
  if (s.overlay_slots.size() < count) s.overlay_slots.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const OverlayItem& item = list[i];
    const OverlayLayer& layer = item.layer;
    OverlaySlot& slot = s.overlay_slots[i];
    // GL storage is made at least 1 × 1, so an empty layer still has a valid slot; its upload is
    // skipped further down.
    const std::uint32_t w = std::max<std::uint32_t>(layer.width(), 1);
    const std::uint32_t h = std::max<std::uint32_t>(layer.height(), 1);
    if (slot.texture == 0 || slot.width != w || slot.height != h) {
      DrawState::make(slot, w, h);
      ++s.overlay_generation;
    }
    // An empty placement means the whole window. It is resolved in `draw` against the size of that
    // frame, so a resize needs no refill.
    slot.item.placement = item.placement == OverlayItem::whole_window
                              ? std::nullopt
                              : std::optional<PixelRect>(PixelRect{static_cast<float>(item.x), static_cast<float>(item.y),
                                                                   static_cast<float>(item.w), static_cast<float>(item.h)});
    slot.item.opacity = item.opacity;
    slot.item.glass = item.kind == OverlayItem::glass
                          ? std::optional<GlassBackdrop>(GlassBackdrop{
                                {item.glass_x, item.glass_y, item.glass_w, item.glass_h}, item.radius, item.blur,
                                item.saturation})
                          : std::nullopt;
    // A buffer of the wrong size is the painter's fault: the texture keeps
    // what it showed. The buffer's identity and the generation together say
    // whether the texture is stale (two layers may share a generation).
    const std::span<const std::uint8_t> pixels = layer.pixels();
    if (pixels.size() != std::size_t{w} * h * 4 || layer.width() == 0 || layer.height() == 0) continue;
    if (slot.uploaded && slot.uploaded->pixels().data() == pixels.data() &&
        slot.uploaded->generation() == layer.generation())
      continue;
    DrawState::upload(slot, pixels.data());
    // Storing the layer rather than a bare address keeps the shared buffer alive, so another
    // buffer cannot appear at the same address and pass for this one. `make` clears the record,
    // which forces an upload after a change of size.
    slot.uploaded = layer;
    ++s.counters.overlay_uploads;
  }
  s.drawn_slots = count;
}

// Works in four steps: import the picture, write the blocks, find or record the bundle, then clear
// and replay. Everything that can fail comes before the framebuffer is bound, so on an error the
// target is untouched, though uniform buffers and caches may already have changed.
std::expected<void, PresentError> Renderer::draw(unsigned framebuffer, SurfaceFormat format, std::uint32_t width,
                                                 std::uint32_t height, const FrameParams& params) {
  DrawState& s = *state_;
  ++s.frame;
  // Zero sizes become 1, which keeps later divisions by the target size and the viewport
  // meaningful.
  const std::uint32_t w = std::max<std::uint32_t>(width, 1);
  const std::uint32_t h = std::max<std::uint32_t>(height, 1);

  // The picture: its planes, its binding set and its `Video` block.
  const BindingSet* binding = nullptr;
  if (params.picture != nullptr) {
    const brindlet_player_decode::DecodedFrame& frame = *params.picture;
    if (!frame.image.memory) return std::unexpected(import_error("the decoded frame holds no picture"));
    PictureColor color = PictureColor::of(frame);
    // Has to happen before the import, because the import, the colour plan, the geometry and the
    // choice of the Y410 programs all follow this layout.
    if (params.packed_layout) color.layout = *params.packed_layout;
    auto slot = s.import.import(*frame.image.memory, color.layout, frame.ten_bit, s.frame);
    if (!slot) return std::unexpected(slot.error());
    binding = &s.binding_set(**slot, color.layout == PictureLayout::Y410);

    PictureGeometry g;
    g.target_width = w;
    g.target_height = h;
    // The display size leaves out coding padding, for instance 1080 shown lines of 1088 coded; a
    // frame that gives 0 falls back to its coded size, each dimension on its own.
    g.picture_width = frame.display_width != 0 ? frame.display_width : (*slot)->coded_width;
    g.picture_height = frame.display_height != 0 ? frame.display_height : (*slot)->coded_height;
    g.plane0_width = (*slot)->w0;
    g.plane0_height = (*slot)->h0;
    g.plane1_width = (*slot)->w1;
    g.plane1_height = (*slot)->h1;
    g.layout = color.layout;
    g.siting = color.siting;
    g.view = params.view;
    const shader::Video video =
        video_uniform(ColorPlan::uniform(color, params.sdr_white, params.pq_output), GeometryFields::plan(g));
    // All bundles share this one buffer, so it must hold the current picture's values before the
    // replay, also when the bundle is reused.
    s.counters.uniform_bytes_written += s.video.write(video.bytes());
  }
  const bool y410 = binding != nullptr && binding->y410;

  // The interface's items: their blocks, the drawn set and the glass set.
  std::uint32_t drawn = 0;
  std::uint32_t glass = 0;
  // With layers switched off the count is 0, so both masks stay 0 and just the picture is
  // recorded.
  const std::size_t slots = params.draw_layers ? std::min(s.drawn_slots, s.overlay_slots.size()) : 0;
  for (std::size_t i = 0; i < slots; ++i) {
    OverlaySlot& slot = s.overlay_slots[i];
    // Written as a negation so that a NaN opacity is skipped as well as zero and negative ones.
    if (!(slot.item.opacity > 0)) continue;
    const PixelRect rect = slot.item.placement.value_or(PixelRect{0, 0, static_cast<float>(w), static_cast<float>(h)});
    const shader::Overlay overlay =
        overlay_uniform(rect, w, h, params.pq_output, params.sdr_white, slot.item.opacity);
    s.counters.uniform_bytes_written += slot.overlay.write(overlay.bytes());
    drawn |= 1u << i;
    // The glass samples the picture's planes, so without a picture the item is drawn without its
    // backdrop.
    if (binding != nullptr && slot.item.glass) {
      const shader::Glass block =
          glass_for_item(*slot.item.glass, rect, slot.width, slot.height, slot.item.opacity, w, h, kGround);
      s.counters.uniform_bytes_written += slot.glass.write(block.bytes());
      glass |= 1u << i;
    }
  }

  // The picture effect: plain, through the glass, or hidden.
  EffectState effect = EffectState::Plain;
  if (binding != nullptr) {
    const PictureEffect& e = params.effect;
    // At full visibility, no blur and a zoom within 0.0001 of 1 the cheaper opaque program serves:
    // zoom 1.00005 is plain, zoom 1.01 or visibility 0.5 takes the effect, visibility 0 hides the
    // picture. Without a picture the state stays `Plain`, so effect changes do not alter the key.
    if (e.visibility >= 1 && e.blur <= 0 && std::abs(e.zoom - 1) < 0.0001f) {
      effect = EffectState::Plain;
    } else if (e.visibility > 0) {
      effect = EffectState::Effect;
      s.counters.uniform_bytes_written += s.effect.write(glass_for_effect(e, w, h, kGround).bytes());
    } else {
      effect = EffectState::Hidden;
    }
  }

  const BundleKey key{binding != nullptr ? binding->id : 0, y410, s.overlay_generation, drawn, glass, format, effect};
  const auto cached = std::ranges::find_if(s.bundles, [&](const Bundle& b) { return b.key == key; });
  const Bundle* bundle = nullptr;
  if (cached != s.bundles.end()) {
    ++s.counters.bundles_reused;
    bundle = &*cached;
  } else {
    // Record: the pipelines first, built on first use.
    GLuint picture_program = 0;
    GLuint glass_program = 0;
    GLuint overlay_program = 0;
    if (binding != nullptr && effect == EffectState::Plain) {
      // Programs are obtained before the bundle cache is touched, so a failed build leaves the
      // recorded bundles as they were.
      auto p = pipeline(format, y410 ? shader::Pipeline::PictureY410 : shader::Pipeline::Picture);
      if (!p) return std::unexpected(p.error());
      picture_program = *p;
    }
    if (binding != nullptr && (effect == EffectState::Effect || glass != 0)) {
      auto p = pipeline(format, y410 ? shader::Pipeline::GlassY410 : shader::Pipeline::Glass);
      if (!p) return std::unexpected(p.error());
      glass_program = *p;
    }
    if (drawn != 0) {
      auto p = pipeline(format, shader::Pipeline::Overlay);
      if (!p) return std::unexpected(p.error());
      overlay_program = *p;
    }
    Bundle recorded;
    recorded.key = key;
    const auto picture_command = [&](GLuint program, bool blend, GLuint glass_block) {
      return DrawCommand{program, blend, binding->texture0, binding->texture1, y410, s.video.name, glass_block, 0};
    };
    if (effect == EffectState::Plain && picture_program != 0)
      recorded.commands.push_back(picture_command(picture_program, false, 0));
    else if (effect == EffectState::Effect)
      recorded.commands.push_back(picture_command(glass_program, true, s.effect.name));
    // Recording order is stacking order, as there is no depth test to sort it. With `drawn` 0b11
    // and `glass` 0b10 the commands are picture, overlay 0, glass of slot 1, overlay 1.
    for (std::size_t i = 0; i < slots; ++i) {
      if ((drawn & (1u << i)) == 0) continue;
      const OverlaySlot& slot = s.overlay_slots[i];
      if (glass_program != 0 && (glass & (1u << i)) != 0)
        recorded.commands.push_back(picture_command(glass_program, true, slot.glass.name));
      // Overlays sample a single texture; it is bound to both units, so the second does not keep a
      // plane of the picture.
      recorded.commands.push_back(DrawCommand{overlay_program, true, slot.texture, slot.texture, false, 0, 0,
                                              slot.overlay.name});
    }
    // Bundles of another layer set can never match again; then the oldest
    // goes when the cache is full.
    const auto before = s.bundles.size();
    // Generations only rise, but a layer set can also differ by mask, format or effect; going back
    // to such a set means recording again.
    std::erase_if(s.bundles, [&](const Bundle& b) { return !b.key.same_layers(key); });
    if (s.bundles.size() >= kBundles) s.bundles.pop_front();
    // Taken before the new bundle is added: from 16 bundles of the same layers one is dropped, the
    // count reads 16 − 15 = 1, and the push brings the cache back to 16.
    s.counters.bundles_dropped += before - s.bundles.size();
    s.bundles.push_back(std::move(recorded));
    ++s.counters.bundles_recorded;
    // Taken after the erasing and the push, since erasing from a deque can invalidate earlier
    // pointers into it.
    bundle = &s.bundles.back();
  }

  // The pass: clear, then replay.
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  // The viewport is context state and targets may differ in size from one call to the next, so it
  // is set for each pass.
  glViewport(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h));
  glClearColor(kGround[0], kGround[1], kGround[2], 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  s.execute(*bundle);
  return {};
}

}  // namespace brindlet_player_present
