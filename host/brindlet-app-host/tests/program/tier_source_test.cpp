// The tier source text is what the video chain reads back: every choice a chain
// opens comes back from its text as the same choice.
#include "brindlet_app_host/program/tier_source.hpp"

#include <brindlet_pipeline/video_chain.hpp>

#include <gtest/gtest.h>

namespace brindlet_app_host {
namespace {

using S = brindlet_capture_mac::SourceSpec;

TEST(TierSource, TheChainReadsBackEveryChoiceItOpens) {
  struct Case {
    S spec;
    std::string text;
  };
  const std::vector<Case> cases = {
      {S{S::Synthetic{}}, "synthetic"},         {S{S::AnnexB{"/tmp/a b.h264"}}, "annexb:/tmp/a b.h264"},
      {S{S::Vt{}}, "vt"},                       {S{S::VtDrag{}}, "vt_drag"},
      {S{S::Display{std::nullopt}}, "display"}, {S{S::Display{3}}, "display:3"},
      {S{S::Window{4294967295u}}, "window:4294967295"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tier_source_text(c.spec), c.text);
    EXPECT_EQ(brindlet_pipeline::parse_source(tier_source_text(c.spec)), c.spec) << c.text;
  }
}

TEST(TierSource, AChoiceNoChainOpensIsRefusedByTheChain) {
  for (const S& spec : {S{S::Pattern{}}, S{S::Scene{}}, S{S::Desktop{2}}, S{S::Wgc{7}}}) {
    EXPECT_FALSE(brindlet_pipeline::parse_source(tier_source_text(spec))) << tier_source_text(spec);
  }
}

}  // namespace
}  // namespace brindlet_app_host
