// Header blocks through nghttp3's QPACK, with no dynamic table on either side:
// every block stands on its own, so no encoder or decoder stream state exists.
#include <nghttp3/nghttp3.h>

#include <memory>

#include <fmt/format.h>

#include "brindlet_msp_quic/h3.hpp"

namespace brindlet_msp_quic::h3 {
namespace {

// Largest decoded header block the door takes.
constexpr std::size_t max_decoded_bytes = 16'384;

struct EncoderDel {
  void operator()(nghttp3_qpack_encoder* e) const { nghttp3_qpack_encoder_del(e); }
};
struct DecoderDel {
  void operator()(nghttp3_qpack_decoder* d) const { nghttp3_qpack_decoder_del(d); }
};
struct ContextDel {
  void operator()(nghttp3_qpack_stream_context* c) const { nghttp3_qpack_stream_context_del(c); }
};

// Owns an nghttp3 buffer that the encoder grows. The destructor must free it with the allocator
// the encoder was given, here nghttp3_mem_default in both places. Copying is deleted because two
// copies would free the same memory.
struct Buf {
  nghttp3_buf buf;
  Buf() { nghttp3_buf_init(&buf); }
  ~Buf() { nghttp3_buf_free(&buf, nghttp3_mem_default()); }
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  std::span<const std::uint8_t> bytes() const { return {buf.pos, nghttp3_buf_len(&buf)}; }
};

std::string_view view(nghttp3_rcbuf* rc) {
  const nghttp3_vec v = nghttp3_rcbuf_get_buf(rc);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_headers(const Headers& headers) {
  nghttp3_qpack_encoder* raw = nullptr;
  if (int rv = nghttp3_qpack_encoder_new(&raw, 0, nghttp3_mem_default()); rv != 0) {
    return std::unexpected(fmt::format("qpack: {}", nghttp3_strerror(rv)));
  }
  std::unique_ptr<nghttp3_qpack_encoder, EncoderDel> encoder(raw);
  std::vector<nghttp3_nv> nva;
  nva.reserve(headers.size());
  for (const auto& h : headers) {
    // nghttp3_nv takes mutable pointers, hence the const_cast; the entries borrow the strings of
    // headers, which outlive the encode call.
    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(h.name.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(h.value.data())), h.name.size(), h.value.size(),
                   NGHTTP3_NV_FLAG_NONE});
  }
  Buf prefix, request, encoder_stream;
  if (int rv = nghttp3_qpack_encoder_encode(encoder.get(), &prefix.buf, &request.buf, &encoder_stream.buf, 0,
                                            nva.data(), nva.size());
      rv != 0) {
    return std::unexpected(fmt::format("qpack: {}", nghttp3_strerror(rv)));
  }
  // The block prefix goes before the encoded fields. encoder_stream is not returned, as a table of
  // capacity 0 has no insertions to announce.
  std::vector<std::uint8_t> out(prefix.bytes().begin(), prefix.bytes().end());
  out.insert(out.end(), request.bytes().begin(), request.bytes().end());
  return out;
}

// Feeds the block to a fresh decoder until it reports the end; a call may consume bytes, emit one
// field, or both. Fails on a library error, an oversized block, a dynamic table reference or a
// truncated end.
std::expected<Headers, std::string> decode_headers(std::span<const std::uint8_t> block) {
  nghttp3_qpack_decoder* raw = nullptr;
  if (int rv = nghttp3_qpack_decoder_new(&raw, 0, 0, nghttp3_mem_default()); rv != 0) {
    return std::unexpected(fmt::format("qpack: {}", nghttp3_strerror(rv)));
  }
  std::unique_ptr<nghttp3_qpack_decoder, DecoderDel> decoder(raw);
  nghttp3_qpack_stream_context* rawctx = nullptr;
  if (int rv = nghttp3_qpack_stream_context_new(&rawctx, 0, nghttp3_mem_default()); rv != 0) {
    return std::unexpected(fmt::format("qpack: {}", nghttp3_strerror(rv)));
  }
  std::unique_ptr<nghttp3_qpack_stream_context, ContextDel> context(rawctx);
  Headers out;
  std::size_t total = 0;
  const std::uint8_t* p = block.data();
  std::size_t left = block.size();
  for (;;) {
    nghttp3_qpack_nv nv{};
    std::uint8_t flags = 0;
    // The last argument, 1, says that these bytes run to the end of the block.
    const nghttp3_ssize n =
        nghttp3_qpack_decoder_read_request(decoder.get(), context.get(), &nv, &flags, p, left, 1);
    if (n < 0) return std::unexpected(fmt::format("qpack: {}", nghttp3_strerror(static_cast<int>(n))));
    p += n;
    left -= static_cast<std::size_t>(n);
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
      Header h{std::string(view(nv.name)), std::string(view(nv.value))};
      // An emitted field hands over one reference to its name and one to its value. They are
      // dropped after the copy into h and before the size check, so that the early return does not
      // leak them.
      nghttp3_rcbuf_decref(nv.name);
      nghttp3_rcbuf_decref(nv.value);
      // Each field counts 32 bytes on top of its text: a 5-byte name with a 3-byte value adds 40.
      // So even empty fields are limited, to 512 in a block.
      total += h.name.size() + h.value.size() + 32;
      if (total > max_decoded_bytes) return std::unexpected(std::string("qpack: header block too large"));
      out.push_back(std::move(h));
    }
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) return out;
    if (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) {
      return std::unexpected(std::string("qpack: the block refers to a dynamic table"));
    }
    // No byte consumed and nothing emitted means that another call would do the same, so the loop
    // has to end here.
    if (n == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT)) {
      return std::unexpected(std::string("qpack: truncated header block"));
    }
  }
}

}  // namespace brindlet_msp_quic::h3
