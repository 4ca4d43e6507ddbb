// A fresh self-signed identity for benches that run a QUIC server.
#pragma once

#include "brindlet_msp_quic/identity.hpp"
#include "certgen.hpp"

namespace brindlet_bench {

inline brindlet_msp_quic::Identity bench_identity() {
  auto made = brindlet_msp_quic::certgen::make_self_signed({"bench", "bench", 0, 4'000'000'000});
  return brindlet_msp_quic::Identity{{made->cert_der},
                                     {made->key_pkcs8, brindlet_msp_quic::KeyEncoding::Pkcs8}};
}

}  // namespace brindlet_bench
