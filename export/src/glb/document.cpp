// The glTF document's compact JSON form, the GLB container and the baking of one mesh into the
// binary payload. Also the options' filter and the exporter's error texts.
#include <sys/mman.h>

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "korvo/core/unicode.hpp"
#include "korvo/exports/glb.hpp"

namespace korvo::exports {

// ---- filter and errors

ElementFilter::ElementFilter(const std::vector<std::uint32_t>& hidden,
                             const std::optional<std::vector<std::uint32_t>>& isolated,
                             const std::vector<std::string>& hidden_types) {
  hidden_.insert(hidden.begin(), hidden.end());
  hidden_types_.insert(hidden_types.begin(), hidden_types.end());
  // An absent list and an empty one differ here: without a list isolated_ stays unset and
  // restricts nothing, while an empty list sets an empty set, and keeps() then rejects every
  // element.
  if (isolated) isolated_.emplace(isolated->begin(), isolated->end());
}

// The hidden ids are tested first, so an id that is both hidden and isolated is dropped. An
// isolated element still has to pass the type test, so isolating it does not bring back a hidden
// type.
bool ElementFilter::keeps(std::uint32_t express_id, std::string_view type_name) const {
  if (hidden_.contains(express_id)) return false;
  if (isolated_ && !isolated_->contains(express_id)) return false;
  return hidden_types_.find(type_name) == hidden_types_.end();
}

std::string_view ExportError::code_name() const noexcept {
  // There is no default case, so a compiler can warn when a new Code has no name here. The return
  // after the switch catches values outside the enumerators.
  switch (code_) {
    case Code::NoRenderGeometry: return "NO_RENDER_GEOMETRY";
    case Code::TooLarge: return "TOO_LARGE";
    case Code::SerializationFailed: return "SERIALIZATION_FAILED";
    case Code::MalformedMeshInput: return "MALFORMED_MESH_INPUT";
    case Code::UnsupportedOption: return "UNSUPPORTED_OPTION";
    case Code::IncompleteAppearance: return "INCOMPLETE_APPEARANCE";
  }
  return "UNKNOWN";
}

// The code decides which fields carry meaning: size_ for TooLarge, a_ and b_ for
// SerializationFailed and UnsupportedOption, a_ alone for MalformedMeshInput and
// IncompleteAppearance. With a_ "textures" and b_ "bounded GLB" the last part reads "`textures` is
// not supported with bounded GLB".
std::string ExportError::text() const {
  const std::string_view c = code_name();
  switch (code_) {
    case Code::NoRenderGeometry:
      return fmt::format("{}: export produced no render geometry (empty model or all meshes filtered out)", c);
    case Code::TooLarge:
      return fmt::format(
          "{}: projected GLB is {} bytes, over the glTF 32-bit (4 GiB) limit; export as a multi-buffer glTF instead", c,
          size_);
    case Code::SerializationFailed: return fmt::format("{}: failed to serialize {}: {}", c, a_, b_);
    case Code::MalformedMeshInput: return fmt::format("{}: from-meshes inputs are inconsistent: {}", c, a_);
    case Code::UnsupportedOption: return fmt::format("{}: `{}` is not supported with {}", c, a_, b_);
    case Code::IncompleteAppearance: return fmt::format("{}: {}", c, a_);
  }
  return std::string(c);
}

// ---- JSON

namespace gltf {

// JSON has no NaN or infinity, so those become null. Finite values take the shortest text that
// reads back to the same double, and whole numbers keep a fraction so that they still look like
// floats: 1 becomes 1.0, while 1e+20 already has an exponent and stays as it is.
void append_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // The search below must start at the new number, because the text already in out holds dots and
  // letters e of its own.
  const std::size_t at = out.size();
  fmt::format_to(std::back_inserter(out), "{}", value);
  if (out.find_first_of(".eE", at) == std::string::npos) out.append(".0");
}

namespace {

// Kept apart from the double version because widening first would print the float's rounding
// error: 0.1f gives 0.1 here, but 0.10000000149011612 as a double.
void append_f32(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  const std::size_t at = out.size();
  fmt::format_to(std::back_inserter(out), "{}", value);
  if (out.find_first_of(".eE", at) == std::string::npos) out.append(".0");
}

void append_uint(std::string& out, std::uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

// Tracks nothing but the commas between object members. Values are appended straight to the same
// string, by the writer's methods or by the caller, so each key() must be followed by exactly one
// value before the next key() or close().
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void open() {
    out_.push_back('{');
    // A nested object gets its own flag, so its members do not disturb the comma state of the
    // object around it.
    first_.push_back(true);
  }
  void close() {
    out_.push_back('}');
    first_.pop_back();
  }
  // Needs an open object, since it reads the innermost flag. The name is written as given, without
  // escaping.
  void key(std::string_view k) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
    out_.push_back('"');
    out_.append(k);
    out_.append("\":");
  }
  std::string& out() { return out_; }

  // Arrays place their commas by index and leave first_ alone, so an element may open and close
  // objects freely. The callback writes the element's value itself; an empty vector gives [].
  template <class T, class F>
  void list(const std::vector<T>& items, F&& each) {
    out_.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out_.push_back(',');
      each(items[i]);
    }
    out_.push_back(']');
  }
  template <std::size_t N>
  void f32s(const std::array<float, N>& v) {
    out_.push_back('[');
    for (std::size_t i = 0; i < N; ++i) {
      if (i > 0) out_.push_back(',');
      append_f32(out_, v[i]);
    }
    out_.push_back(']');
  }
  template <std::size_t N>
  void f64s(const std::array<double, N>& v) {
    out_.push_back('[');
    for (std::size_t i = 0; i < N; ++i) {
      if (i > 0) out_.push_back(',');
      append_float(out_, v[i]);
    }
    out_.push_back(']');
  }
  void uints(const std::vector<std::uint32_t>& v) {
    list(v, [&](std::uint32_t x) { append_uint(out_, x); });
  }
  // Members keep their order in the vector. A number goes out as an unsigned integer without a
  // fraction, anything else as an escaped string.
  void object(const JsonObject& o) {
    open();
    for (const auto& m : o.members) {
      key(m.key);
      if (m.is_number) {
        append_uint(out_, m.number);
      } else {
        append_string(out_, m.text);
      }
    }
    close();
  }

 private:
  std::string& out_;
  // One entry per open object, innermost last; true until that object has its first member.
  std::vector<bool> first_;
};

}  // namespace

void append_string(std::string& out, std::string_view text) {
  // The returned view may point into this buffer, so it has to live until the loop is done.
  std::string storage;
  const std::string_view valid = core::unicode::to_utf8_lossy(text, storage);
  out.push_back('"');
  for (const char ch : valid) {
    // Where char is signed, a UTF-8 byte of 0x80 or more would be negative and fall under the 0x20
    // test below; as unsigned it is copied through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        if (c < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string serialize(const Gltf& doc) {
  std::string s;
  s.reserve(128);
  // The writer holds a reference to s, so the direct appends below and the writer's own output
  // interleave in one string. The order of the calls is the order of the text.
  Writer w(s);
  w.open();
  w.key("asset");
  w.open();
  w.key("version");
  append_string(s, doc.asset.version);
  w.key("generator");
  append_string(s, doc.asset.generator);
  // An unset optional leaves its key out altogether, here and in the blocks below, rather than
  // writing null.
  if (doc.asset.extras) {
    w.key("extras");
    w.object(*doc.asset.extras);
  }
  w.close();
  w.key("scene");
  append_uint(s, doc.scene);
  w.key("scenes");
  w.list(doc.scenes, [&](const Scene& scene) {
    w.open();
    w.key("nodes");
    w.uints(scene.nodes);
    w.close();
  });
  w.key("nodes");
  w.list(doc.nodes, [&](const Node& n) {
    w.open();
    if (n.name) {
      w.key("name");
      append_string(s, *n.name);
    }
    if (n.mesh) {
      w.key("mesh");
      append_uint(s, *n.mesh);
    }
    if (n.children) {
      w.key("children");
      w.uints(*n.children);
    }
    // Translation and scale are printed from doubles, rotation and matrix from floats, so each
    // keeps the precision it is stored in. glTF allows a node either a matrix or the separate
    // parts; whatever is set gets written, so the document's builder must choose one.
    if (n.translation) {
      w.key("translation");
      w.f64s(*n.translation);
    }
    if (n.rotation) {
      w.key("rotation");
      w.f32s(*n.rotation);
    }
    if (n.scale) {
      w.key("scale");
      w.f64s(*n.scale);
    }
    if (n.matrix) {
      w.key("matrix");
      w.f32s(*n.matrix);
    }
    if (n.extras) {
      w.key("extras");
      w.object(*n.extras);
    }
    w.close();
  });
  w.key("meshes");
  w.list(doc.meshes, [&](const Mesh& m) {
    w.open();
    w.key("primitives");
    w.list(m.primitives, [&](const Primitive& p) {
      w.open();
      w.key("attributes");
      w.open();
      w.key("POSITION");
      append_uint(s, p.attributes.position);
      w.key("NORMAL");
      append_uint(s, p.attributes.normal);
      if (p.attributes.texcoord_0) {
        w.key("TEXCOORD_0");
        append_uint(s, *p.attributes.texcoord_0);
      }
      w.close();
      w.key("indices");
      append_uint(s, p.indices);
      if (p.material) {
        w.key("material");
        append_uint(s, *p.material);
      }
      w.close();
    });
    w.close();
  });
  // The optional decides, not the length: a set but empty vector would still be written as [].
  if (doc.materials) {
    w.key("materials");
    w.list(*doc.materials, [&](const Material& m) {
      w.open();
      w.key("pbrMetallicRoughness");
      w.open();
      w.key("baseColorFactor");
      w.f32s(m.pbr.base_color_factor);
      w.key("metallicFactor");
      append_f32(s, m.pbr.metallic_factor);
      w.key("roughnessFactor");
      append_f32(s, m.pbr.roughness_factor);
      if (m.pbr.base_color_texture) {
        w.key("baseColorTexture");
        w.open();
        w.key("index");
        append_uint(s, m.pbr.base_color_texture->index);
        w.close();
      }
      w.close();
      if (m.emissive_factor) {
        w.key("emissiveFactor");
        w.f32s(*m.emissive_factor);
      }
      if (m.unlit) {
        w.key("extensions");
        // The raw object bypasses the writer, which is fine because key() has already dealt with
        // the comma. The name is not added to extensionsUsed from here; the document must list it
        // in extensions_used itself.
        s.append("{\"KHR_materials_unlit\":{}}");
      }
      if (m.alpha_mode) {
        w.key("alphaMode");
        append_string(s, *m.alpha_mode);
      }
      if (m.alpha_cutoff) {
        w.key("alphaCutoff");
        append_f32(s, *m.alpha_cutoff);
      }
      w.key("doubleSided");
      s.append(m.double_sided ? "true" : "false");
      w.close();
    });
  }
  w.key("accessors");
  w.list(doc.accessors, [&](const Accessor& a) {
    w.open();
    w.key("bufferView");
    append_uint(s, a.buffer_view);
    w.key("byteOffset");
    append_uint(s, a.byte_offset);
    w.key("componentType");
    append_uint(s, a.component_type);
    w.key("count");
    append_uint(s, a.count);
    w.key("type");
    append_string(s, a.type);
    if (a.normalized) {
      w.key("normalized");
      s.append(*a.normalized ? "true" : "false");
    }
    if (a.min) {
      w.key("min");
      w.f32s(*a.min);
    }
    if (a.max) {
      w.key("max");
      w.f32s(*a.max);
    }
    w.close();
  });
  w.key("bufferViews");
  w.list(doc.buffer_views, [&](const BufferView& v) {
    w.open();
    w.key("buffer");
    append_uint(s, v.buffer);
    w.key("byteOffset");
    append_uint(s, v.byte_offset);
    w.key("byteLength");
    append_uint(s, v.byte_length);
    if (v.byte_stride) {
      w.key("byteStride");
      append_uint(s, *v.byte_stride);
    }
    if (v.target) {
      w.key("target");
      append_uint(s, *v.target);
    }
    w.close();
  });
  w.key("buffers");
  w.list(doc.buffers, [&](const Buffer& b) {
    w.open();
    w.key("byteLength");
    append_uint(s, b.byte_length);
    if (b.uri) {
      w.key("uri");
      append_string(s, *b.uri);
    }
    w.close();
  });
  const auto strings = [&](const std::vector<std::string>& v) {
    w.list(v, [&](const std::string& x) { append_string(s, x); });
  };
  if (doc.extensions_used) {
    w.key("extensionsUsed");
    strings(*doc.extensions_used);
  }
  if (doc.extensions_required) {
    w.key("extensionsRequired");
    strings(*doc.extensions_required);
  }
  if (doc.textures.images) {
    w.key("images");
    w.list(*doc.textures.images, [&](const Image& im) {
      w.open();
      if (im.uri) {
        w.key("uri");
        append_string(s, *im.uri);
      }
      if (im.buffer_view) {
        w.key("bufferView");
        append_uint(s, *im.buffer_view);
      }
      if (im.mime_type) {
        w.key("mimeType");
        append_string(s, *im.mime_type);
      }
      w.close();
    });
  }
  if (doc.textures.samplers) {
    w.key("samplers");
    w.list(*doc.textures.samplers, [&](const Sampler& sm) {
      w.open();
      w.key("magFilter");
      append_uint(s, sm.mag_filter);
      w.key("minFilter");
      append_uint(s, sm.min_filter);
      w.key("wrapS");
      append_uint(s, sm.wrap_s);
      w.key("wrapT");
      append_uint(s, sm.wrap_t);
      w.close();
    });
  }
  if (doc.textures.textures) {
    w.key("textures");
    w.list(*doc.textures.textures, [&](const Texture& t) {
      w.open();
      w.key("sampler");
      append_uint(s, t.sampler);
      w.key("source");
      append_uint(s, t.source);
      w.close();
    });
  }
  w.close();
  return s;
}

}  // namespace gltf

// ---- container

namespace {

// The outer remainder turns a pad of 4 into 0: a length of 5 needs 3 bytes, a length of 8 none.
std::uint64_t pad4(std::uint64_t n) noexcept { return (4 - n % 4) % 4; }

// Writes the low byte first whatever the host's byte order, as GLB requires.
void put_u32(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::uint64_t glb_total_size(std::uint64_t json_size, std::uint64_t payload_size) noexcept {
  // The 28 bytes are the 12-byte file header and two 8-byte chunk headers. JSON of 5 bytes and a
  // payload of 10 give 28 + 5 + 3 + 10 + 2 = 48.
  return 28 + json_size + pad4(json_size) + payload_size + pad4(payload_size);
}

std::pair<GlbBytes, std::uint64_t> glb_container(std::string_view json, std::uint64_t payload_size) {
  // The length fields below are cut to 32 bits, so the caller has to rule out larger sizes first,
  // as export_planned_glb does.
  const std::uint64_t total = glb_total_size(json.size(), payload_size);
  GlbBytes out;
  // Zero already: the allocator's memory is, and resizing writes nothing.
  out.resize(total);
  std::uint8_t* p = out.data();
  put_u32(p, 0x46546C67);  // "glTF"
  put_u32(p + 4, 2);
  put_u32(p + 8, static_cast<std::uint32_t>(total));
  const std::uint64_t json_chunk = json.size() + pad4(json.size());
  put_u32(p + 12, static_cast<std::uint32_t>(json_chunk));
  put_u32(p + 16, 0x4E4F534A);  // "JSON"
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!json.empty()) std::memcpy(p + 20, json.data(), json.size());
  // glTF wants the JSON chunk padded with spaces and the binary chunk with zeros; the latter are
  // already there from the resize.
  std::memset(p + 20 + json.size(), ' ', pad4(json.size()));
  std::uint8_t* bin = p + 20 + json_chunk;
  put_u32(bin, static_cast<std::uint32_t>(payload_size + pad4(payload_size)));
  put_u32(bin + 4, 0x004E4942);  // "BIN\0"
  // The second value is where the payload starts, for the caller to fill. JSON of 5 bytes makes an
  // 8-byte chunk, so the payload begins at 36.
  return {std::move(out), 28 + json_chunk};
}

// ---- baking

std::int16_t quantize_unit(double v) noexcept {
  // NaN has to be caught first: clamp lets it through, and converting it to an integer is
  // undefined.
  if (!(v == v)) return 0;
  // The scale is symmetric, so -1 gives -32767 and not -32768. An input of 0.5 becomes 16383.5 and
  // rounds to 16384.
  const double c = std::clamp(v, -1.0, 1.0) * 32767.0;
  const double r = std::round(c);  // half away from zero
  return static_cast<std::int16_t>(std::clamp(r, -32768.0, 32767.0));
}

namespace {

// These three copy with memcpy because p need not be aligned for the type. The bytes keep the
// host's order, which matches glTF's on a little-endian machine.
void put_f32(std::uint8_t* p, float v) noexcept { std::memcpy(p, &v, 4); }
void put_i16(std::uint8_t* p, std::int16_t v) noexcept { std::memcpy(p, &v, 2); }
void put_u16(std::uint8_t* p, std::uint16_t v) noexcept { std::memcpy(p, &v, 2); }

}  // namespace

// Writes one mesh into the three regions at the places its slot names. The ranges are checked
// before the first write, so a false return leaves out untouched. It writes nothing outside those
// ranges, which lets callers bake meshes with separate slots in parallel.
bool bake_mesh(std::span<std::uint8_t> out, const RegionBases& bases, const BakeSlot& slot,
               std::span<const float> positions, std::span<const float> normals,
               std::span<const std::uint32_t> indices) {
  const std::size_t vertices = positions.size() / 3;
  const bool quantized = slot.encoding != BakeSlot::kFloat;
  if (slot.encoding == BakeSlot::kUnset) return false;
  // Three 16-bit values take 6 bytes, but glTF wants vertex attributes on 4-byte boundaries, hence
  // 8. The 2 spare bytes are not written and keep what out held.
  const std::uint64_t stride = quantized ? 8 : 12;
  const std::uint64_t pos_at = bases.positions + slot.positions_offset;
  const std::uint64_t nrm_at = bases.normals + slot.normals_offset;
  const std::uint64_t idx_at = bases.indices + slot.indices_offset;
  const std::uint64_t normal_values = quantized ? (normals.size() / 3) * 3 : normals.size();
  const std::uint64_t nrm_bytes = quantized ? (normals.size() / 3) * 8 : normals.size() * 4;
  const std::uint64_t idx_bytes = indices.size() * (slot.encoding == BakeSlot::kQuantized16 ? 2 : 4);
  // Comparing with the room left avoids at + len, which could wrap around. The first test keeps
  // the subtraction from going below zero: with 100 bytes, at 90 and len 20, 20 is more than 10
  // and the range is refused.
  const auto fits = [&](std::uint64_t at, std::uint64_t len) { return at <= out.size() && len <= out.size() - at; };
  if (!fits(pos_at, vertices * stride) || !fits(nrm_at, nrm_bytes) || !fits(idx_at, idx_bytes)) return false;
  (void)normal_values;

  std::uint8_t* p = out.data();
  if (!quantized) {
    for (std::size_t v = 0; v < vertices; ++v) {
      for (std::size_t a = 0; a < 3; ++a) {
        // The sum is taken in double and rounded to float once, at the end. Normals are
        // directions, so the translation does not touch them and they are copied as they are.
        const double x = static_cast<double>(positions[3 * v + a]) + slot.translation[a];
        put_f32(p + pos_at + 12 * v + 4 * a, static_cast<float>(x));
      }
    }
    if (!normals.empty()) std::memcpy(p + nrm_at, normals.data(), normals.size() * 4);
    if (!indices.empty()) std::memcpy(p + idx_at, indices.data(), indices.size() * 4);
    return true;
  }
  for (std::size_t v = 0; v < vertices; ++v) {
    for (std::size_t a = 0; a < 3; ++a) {
      // Maps the box around the centre to -1..1. With centre 5 and half extent 4, position 7 gives
      // 0.5 and is stored as 16384. A position at the centre of an axis with zero extent gives
      // 0/0, which quantize_unit turns into 0.
      const double q = (static_cast<double>(positions[3 * v + a]) - slot.centre[a]) / slot.half_extent[a];
      put_i16(p + pos_at + 8 * v + 2 * a, quantize_unit(q));
    }
  }
  const std::size_t normal_vertices = normals.size() / 3;
  for (std::size_t v = 0; v < normal_vertices; ++v) {
    double n[3];
    // Positions were divided by the half extents, so a viewer that scales them back divides
    // normals by the same factors. Multiplying here cancels that: (0.6, 0.8, 0) with extents (2,
    // 1, 1) becomes (1.2, 0.8, 0), and dividing by the extents later restores the direction.
    for (std::size_t a = 0; a < 3; ++a) n[a] = static_cast<double>(normals[3 * v + a]) * slot.half_extent[a];
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    // A zero normal stays zero instead of being divided into NaN.
    if (len > 0) {
      for (double& x : n) x /= len;
    }
    for (std::size_t a = 0; a < 3; ++a) put_i16(p + nrm_at + 8 * v + 2 * a, quantize_unit(n[a]));
  }
  if (slot.encoding == BakeSlot::kQuantized16) {
    // The cast keeps the low 16 bits, so this encoding may be chosen only for meshes whose indices
    // stay below 65536; 65536 itself would become 0.
    for (std::size_t i = 0; i < indices.size(); ++i) put_u16(p + idx_at + 2 * i, static_cast<std::uint16_t>(indices[i]));
  } else if (!indices.empty()) {
    std::memcpy(p + idx_at, indices.data(), indices.size() * 4);
  }
  return true;
}

}  // namespace korvo::exports
