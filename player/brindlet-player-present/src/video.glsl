// The Player's one shader module: the picture, an interface layer, and the
// glass under a layer (or the picture with a fade, blur or zoom).
//
// Each stage compiles this whole text after a version line and one define
// that names its entry point (BRINDLET_VS_MAIN, BRINDLET_FS_MAIN, ...). Every
// constant is planned on the CPU; this text only evaluates it in 32-bit
// floats. Lanes that carry a small unsigned number (transfers, layout) are
// read back with floatBitsToUint.

layout(std140) uniform Video {
  vec4 scale;         // xyz sample scale; w decode transfer (bits)
  vec4 offset;        // xyz sample offset; w encode transfer (bits)
  vec4 m0;            // rows (Y', Cb, Cr) -> R'G'B'; w source peak (PQ)
  vec4 m1;            // w target peak (PQ)
  vec4 m2;            // w SDR white (cd/m2)
  vec4 g0;            // linear gamut rows; w HLG nominal peak (cd/m2)
  vec4 g1;
  vec4 g2;
  vec4 dst;           // destination rectangle, normalised device coordinates
  vec4 src;           // source rectangle, plane-0 texture coordinates
  vec4 chroma_map;    // plane-1 coordinates = plane-0 coordinates * xy + zw
  vec4 luma_clamp;    // valid range of plane-0 sample centres
  vec4 chroma_clamp;  // valid range of plane-1 sample centres
  vec4 misc;          // x layout (bits): 0 bi-planar, 1 AYUV, 2 Y410
} v;

layout(std140) uniform Overlay {
  vec4 dst;   // the layer's rectangle, normalised device coordinates
  vec4 mode;  // x 0 SDR output / 1 PQ output, y SDR white, z opacity
  vec4 g0;    // linear BT.709 -> BT.2020 rows
  vec4 g1;
  vec4 g2;
} ov;

layout(std140) uniform Glass {
  vec4 dst;     // the drawn rectangle, normalised device coordinates
  vec4 rect;    // the rounded rectangle in target pixels: x, y, w, h
  vec4 params;  // x corner radius, y saturation, z opacity, w zoom (0 none)
  vec4 size;    // xy target size in pixels
  vec4 blur;    // x grid step, y standard deviation, z grid half-width (steps)
  vec4 ground;  // rgb the target's clear colour
} glass;

uniform sampler2D plane0;
uniform sampler2D plane1;
uniform usampler2D plane_u;
uniform sampler2D overlay_tex;

// SMPTE ST 2084.
const float PQ_M1 = 2610.0 / 16384.0;
const float PQ_M2 = 2523.0 / 4096.0 * 128.0;
const float PQ_C1 = 3424.0 / 4096.0;
const float PQ_C2 = 2413.0 / 4096.0 * 32.0;
const float PQ_C3 = 2392.0 / 4096.0 * 32.0;

// ARIB STD-B67.
const float HLG_A = 0.17883277;
const float HLG_B = 0.28466892;
const float HLG_C = 0.55991073;

#if defined(BRINDLET_VS_MAIN) || defined(BRINDLET_VS_OVERLAY) || defined(BRINDLET_VS_GLASS)

out vec2 uv;

// No vertex buffers: each draw is a 4-vertex triangle strip whose corners are
// (0,0), (1,0), (0,1), (1,1).
vec2 corner() {
  return vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));
}

vec4 place(vec4 rect, vec2 c) {
  return vec4(mix(rect.x, rect.z, c.x), mix(rect.y, rect.w, c.y), 0.0, 1.0);
}

#ifdef BRINDLET_VS_MAIN
void main() {
  vec2 c = corner();
  gl_Position = place(v.dst, c);
  uv = vec2(mix(v.src.x, v.src.z, c.x), mix(v.src.y, v.src.w, c.y));
}
#endif

#ifdef BRINDLET_VS_OVERLAY
void main() {
  vec2 c = corner();
  gl_Position = place(ov.dst, c);
  uv = c;
}
#endif

#ifdef BRINDLET_VS_GLASS
void main() {
  vec2 c = corner();
  gl_Position = place(glass.dst, c);
  uv = c;
}
#endif

#else  // fragment stages

in vec2 uv;
out vec4 frag_colour;
// Target pixels count from the top, as the glass rectangle's do.
layout(origin_upper_left) in vec4 gl_FragCoord;

vec3 pq_eotf(vec3 e) {
  vec3 p = pow(clamp(e, 0.0, 1.0), vec3(1.0 / PQ_M2));
  return 10000.0 * pow(max(p - PQ_C1, 0.0) / (PQ_C2 - PQ_C3 * p), vec3(1.0 / PQ_M1));
}

vec3 pq_oetf(vec3 l) {
  vec3 y = pow(clamp(l / 10000.0, 0.0, 1.0), vec3(PQ_M1));
  return pow((PQ_C1 + PQ_C2 * y) / (1.0 + PQ_C3 * y), vec3(PQ_M2));
}

float pq_oetf1(float l) {
  return pq_oetf(vec3(l)).x;
}

// Not clamped: a pass-through of values outside 0..1 stays as it is.
vec3 srgb_eotf(vec3 e) {
  return mix(pow((e + 0.055) / 1.055, vec3(2.4)), e / 12.92, lessThanEqual(e, vec3(0.04045)));
}

vec3 srgb_oetf(vec3 l) {
  vec3 c = clamp(l, 0.0, 1.0);
  return mix(1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, c * 12.92, lessThanEqual(c, vec3(0.0031308)));
}

vec3 hlg_inverse_oetf(vec3 e) {
  vec3 x = clamp(e, 0.0, 1.0);
  return mix((exp((x - HLG_C) / HLG_A) + HLG_B) / 12.0, x * x / 3.0, lessThanEqual(x, vec3(0.5)));
}

// ITU-R BT.2390 EETF in the PQ domain, black level 0: maps `nits` so that
// the source peak lands on the target peak.
float eetf(float nits, float src_pq, float dst_pq) {
  float e1 = pq_oetf1(nits) / src_pq;
  float max_lum = dst_pq / src_pq;
  float ks = 1.5 * max_lum - 0.5;
  float e2 = e1;
  if (e1 >= ks) {
    float t = (e1 - ks) / (1.0 - ks);
    float t2 = t * t;
    float t3 = t2 * t;
    e2 = (2.0 * t3 - 3.0 * t2 + 1.0) * ks + (t3 - 2.0 * t2 + t) * (1.0 - ks) + (-2.0 * t3 + 3.0 * t2) * max_lum;
  }
  return pq_eotf(vec3(min(e2, 1.0) * src_pq)).x;
}

// Sampled (Y', Cb, Cr) to the output pixel.
vec4 finish(vec3 s) {
  vec3 ycc = s * v.scale.xyz + v.offset.xyz;
  vec3 rgb = vec3(dot(v.m0.xyz, ycc), dot(v.m1.xyz, ycc), dot(v.m2.xyz, ycc));
  uint decode = floatBitsToUint(v.scale.w);
  if (decode == 0u) return vec4(rgb, 1.0);
  float white = v.m2.w;
  vec3 lin;
  if (decode == 1u) {
    lin = srgb_eotf(rgb) * white;
  } else if (decode == 2u) {
    lin = pq_eotf(rgb);
  } else {
    // HLG OOTF with system gamma 1.2.
    vec3 scene = hlg_inverse_oetf(rgb);
    float ys = dot(vec3(0.2627, 0.6780, 0.0593), scene);
    lin = scene * v.g0.w * pow(max(ys, 1e-12), 0.2);
  }
  if (v.m0.w > 0.0) {
    // The curve acts on the largest component and scales all three alike,
    // which keeps hue and saturation.
    float m = max(lin.r, max(lin.g, lin.b));
    if (m > 0.0) lin = lin * (eetf(m, v.m0.w, v.m1.w) / m);
  }
  lin = vec3(dot(v.g0.xyz, lin), dot(v.g1.xyz, lin), dot(v.g2.xyz, lin));
  uint encode = floatBitsToUint(v.offset.w);
  if (encode == 1u) return vec4(srgb_oetf(lin / white), 1.0);
  return vec4(pq_oetf(max(lin, 0.0)), 1.0);
}

vec4 picture_at(vec2 uv_in) {
  vec2 uv0 = clamp(uv_in, v.luma_clamp.xy, v.luma_clamp.zw);
  vec2 uv1 = clamp(uv_in * v.chroma_map.xy + v.chroma_map.zw, v.chroma_clamp.xy, v.chroma_clamp.zw);
  uint kind = floatBitsToUint(v.misc.x);
  vec3 s = vec3(0.0);
  if (kind == 0u) {
    s = vec3(textureLod(plane0, uv0, 0.0).r, textureLod(plane1, uv1, 0.0).rg);
  } else if (kind == 1u) {
    // AYUV keeps V, U, Y, A in R, G, B, A.
    s = textureLod(plane0, uv0, 0.0).bgr;
  }
  return finish(s);
}

// Y410 is read as integer codes and filtered here: a normalised view of the
// packed texture would lose precision that PQ makes visible.
vec3 y410_texel(ivec2 p, ivec2 dims) {
  uvec4 t = texelFetch(plane_u, clamp(p, ivec2(0), dims - 1), 0);
  return vec3(float(t.g), float(t.r), float(t.b));
}

vec4 y410_at(vec2 uv_in) {
  ivec2 dims = textureSize(plane_u, 0);
  vec2 uv = clamp(uv_in, v.luma_clamp.xy, v.luma_clamp.zw);
  vec2 pos = uv * vec2(dims) - 0.5;
  vec2 fl = floor(pos);
  ivec2 i = ivec2(fl);
  vec2 f = pos - fl;
  vec3 a = mix(y410_texel(i, dims), y410_texel(i + ivec2(1, 0), dims), f.x);
  vec3 b = mix(y410_texel(i + ivec2(0, 1), dims), y410_texel(i + ivec2(1, 1), dims), f.x);
  return finish(mix(a, b, f.y));
}

// The glass: a Gaussian average of the picture around each pixel (the ground
// where the picture does not reach), saturated and masked by a rounded
// rectangle. It reads the picture again rather than an off-screen copy.

// A target pixel position to the picture's texture coordinates (xy) and
// whether it lies on the picture (z). Positions beyond the target's edge
// repeat the edge.
vec3 picture_uv(vec2 t_in) {
  float zoom = glass.params.w > 0.0 ? glass.params.w : 1.0;
  vec2 centre = glass.size.xy / 2.0;
  vec2 t = clamp(centre + (t_in - centre) / zoom, vec2(0.5), glass.size.xy - 0.5);
  vec2 ndc = vec2(t.x / glass.size.x * 2.0 - 1.0, 1.0 - t.y / glass.size.y * 2.0);
  vec2 f = (ndc - v.dst.xy) / (v.dst.zw - v.dst.xy);
  bool inside = all(greaterThanEqual(f, vec2(0.0))) && all(lessThanEqual(f, vec2(1.0)));
  return vec3(mix(v.src.xy, v.src.zw, f), inside ? 1.0 : 0.0);
}

vec3 backdrop(vec2 t) {
  vec3 p = picture_uv(t);
  return p.z > 0.5 ? picture_at(p.xy).rgb : glass.ground.rgb;
}

vec3 backdrop_y410(vec2 t) {
  vec3 p = picture_uv(t);
  return p.z > 0.5 ? y410_at(p.xy).rgb : glass.ground.rgb;
}

float glass_weight(int k) {
  float d = float(k) * glass.blur.x / glass.blur.y;
  return exp(-0.5 * d * d);
}

vec4 glass_out(vec3 c, vec2 px) {
  // The saturation matrix of CSS's saturate().
  float s = glass.params.y;
  mat3 m = transpose(mat3(
      0.213 + 0.787 * s, 0.715 - 0.715 * s, 0.072 - 0.072 * s,
      0.213 - 0.213 * s, 0.715 + 0.285 * s, 0.072 - 0.072 * s,
      0.213 - 0.213 * s, 0.715 - 0.715 * s, 0.072 + 0.928 * s));
  vec3 sat = clamp(m * c, 0.0, 1.0);
  // Signed distance to the rounded rectangle.
  vec2 half_size = glass.rect.zw / 2.0;
  vec2 centre = glass.rect.xy + half_size;
  float r = glass.params.x;
  vec2 q = abs(px - centre) - half_size + r;
  float d = length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - r;
  float cover = clamp(0.5 - d, 0.0, 1.0) * glass.params.z;
  return vec4(sat * cover, cover);
}

#ifdef BRINDLET_FS_MAIN
void main() {
  frag_colour = picture_at(uv);
}
#endif

#ifdef BRINDLET_FS_Y410
void main() {
  frag_colour = y410_at(uv);
}
#endif

#ifdef BRINDLET_FS_OVERLAY
// The layer holds premultiplied sRGB; on a PQ output its white is SDR white.
void main() {
  vec4 p = texture(overlay_tex, uv) * ov.mode.z;
  if (ov.mode.x < 0.5) {
    frag_colour = p;
  } else {
    float a = max(p.a, 1e-6);
    vec3 lin = srgb_eotf(p.rgb / a) * ov.mode.y;
    vec3 wide = vec3(dot(ov.g0.xyz, lin), dot(ov.g1.xyz, lin), dot(ov.g2.xyz, lin));
    frag_colour = vec4(pq_oetf(wide) * p.a, p.a);
  }
}
#endif

#if defined(BRINDLET_FS_GLASS) || defined(BRINDLET_FS_GLASS_Y410)
void main() {
  // 4.5 steps truncate to 4: a 9 x 9 grid.
  int r = int(glass.blur.z);
  vec2 px = gl_FragCoord.xy;
  vec3 acc = vec3(0.0);
  float total = 0.0;
  for (int j = -r; j <= r; ++j) {
    for (int i = -r; i <= r; ++i) {
      float w = glass_weight(j) * glass_weight(i);
#ifdef BRINDLET_FS_GLASS
      acc += backdrop(px + vec2(i, j) * glass.blur.x) * w;
#else
      acc += backdrop_y410(px + vec2(i, j) * glass.blur.x) * w;
#endif
      total += w;
    }
  }
  frag_colour = glass_out(acc / total, px);
}
#endif

#endif
