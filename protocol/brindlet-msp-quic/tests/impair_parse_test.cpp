// The impairment grammar, its scenarios and its error texts.
#include <gtest/gtest.h>

#include "brindlet_msp_quic/impair.hpp"

using namespace brindlet_msp_quic;
using namespace std::chrono_literals;

namespace {

// Runs impair::parse_specs over tables of texts and compares the parsed fields or the exact error
// text. Good pairs a text with the full ImpairSpecs it must give, which with() builds by a small
// lambda. GoodSpecs walks its table field by field, BadSpecsSayWhy matches whole messages, and the
// last test only asks that the named scenarios are known.
struct Good {
  const char* text;
  ImpairSpecs want;
};

// Starts from a default ImpairSpecs, so fields that a case leaves alone are still compared,
// against their defaults.
ImpairSpecs with(auto&& f) {
  ImpairSpecs s;
  f(s);
  return s;
}

}  // namespace

TEST(ImpairParse, GoodSpecs) {
  // A bare number means bits per second for a rate, milliseconds for a duration and percent for a
  // loss. Repeated suffixes are accepted (1%% is 0.01), empty items between commas are skipped and
  // the last of a repeated key wins. A negative rate becomes 0, while a loss above 100% is kept as
  // 1.5.
  const Good cases[] = {
      {"", {}},
      {"zarove:clean", {}},
      {"zarove:wifi", with([](ImpairSpecs& s) {
         s.rate = 40'000'000;
         s.queue = 20ms;
         s.delay = 4ms;
         s.jitter = 2ms;
         s.loss = 0.005;
       })},
      {"zarove:stall2hz", with([](ImpairSpecs& s) {
         s.rate = 100'000'000;
         s.queue = 25ms;
         s.stall_period = 500ms;
         s.stall_length = 100ms;
         s.delay = 5ms;
       })},
      {"rate=10Mbit", with([](ImpairSpecs& s) { s.rate = 10'000'000; })},
      {"rate=500kbit", with([](ImpairSpecs& s) { s.rate = 500'000; })},
      {"rate=1500", with([](ImpairSpecs& s) { s.rate = 1500; })},
      {"rate=-5", with([](ImpairSpecs& s) { s.rate = 0; })},
      {"delay=5", with([](ImpairSpecs& s) { s.delay = 5ms; })},
      {"delay=5ms", with([](ImpairSpecs& s) { s.delay = 5ms; })},
      {"delay=2.5msms", with([](ImpairSpecs& s) { s.delay = 2500us; })},
      {",,delay=5,,jitter=1,", with([](ImpairSpecs& s) {
         s.delay = 5ms;
         s.jitter = 1ms;
       })},
      {"delay=1,delay=7", with([](ImpairSpecs& s) { s.delay = 7ms; })},
      {"loss=1", with([](ImpairSpecs& s) { s.loss = 0.01; })},
      {"loss=1%%", with([](ImpairSpecs& s) { s.loss = 0.01; })},
      {"loss=150%", with([](ImpairSpecs& s) { s.loss = 1.5; })},
      {"burst=3.5", with([](ImpairSpecs& s) { s.burst = 3.5; })},
      {"gemodel=1%/25%", with([](ImpairSpecs& s) {
         s.loss = 0.01 / 0.26;
         s.burst = 4;
       })},
      {"rate=0,stall=500/100", with([](ImpairSpecs& s) {
         s.rate = 0;
         s.stall_period = 500ms;
         s.stall_length = 100ms;
       })},
  };
  for (const auto& c : cases) {
    auto got = impair::parse_specs(c.text);
    // Stops here on a parse error, since the comparisons below dereference the result.
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(got->rate, c.want.rate) << c.text;
    EXPECT_EQ(got->delay, c.want.delay) << c.text;
    EXPECT_EQ(got->jitter, c.want.jitter) << c.text;
    EXPECT_EQ(got->queue, c.want.queue) << c.text;
    EXPECT_EQ(got->stall_period, c.want.stall_period) << c.text;
    EXPECT_EQ(got->stall_length, c.want.stall_length) << c.text;
    EXPECT_DOUBLE_EQ(got->loss, c.want.loss) << c.text;
    EXPECT_DOUBLE_EQ(got->burst, c.want.burst) << c.text;
  }
}

TEST(ImpairParse, BadSpecsSayWhy) {
  // Messages quote the input as written, with its case and spaces: "jitter= 2" reports " 2".
  // Durations take no seconds suffix, negative number or infinity. A well-formed stall is still
  // refused without a rate, which is why the "1s" case gives one: its error then comes from the
  // duration.
  const std::pair<const char*, const char*> cases[] = {
      {"zarove:Wifi", "unknown zarove scenario Wifi"},
      {"zarove:", "unknown zarove scenario "},
      {"delay=5s", "bad duration 5s"},
      {"delay=", "bad duration "},
      {"delay=-1", "bad duration -1"},
      {"delay=inf", "bad duration inf"},
      {"jitter= 2", "bad duration  2"},
      {"delay", "expected key=value: delay"},
      {"delay=1,rate", "expected key=value: rate"},
      {"rate=fast", "bad rate fast"},
      {"rate=mbit", "bad rate mbit"},
      {"loss=x%", "bad percentage x%"},
      {"burst=many", "bad burst many"},
      {"stall=500", "stall=period/length: 500"},
      {"rate=1mbit,stall=500/1s", "bad duration 1s"},
      {"stall=500/100", "stall needs a rate"},
      {"gemodel=1%", "gemodel=p%/r%: 1%"},
      {"gemodel=0%/25%", "gemodel needs p, r > 0: 0%/25%"},
      {"gemodel=1%/0", "gemodel needs p, r > 0: 1%/0"},
      {"gemodel=a%/25%", "bad percentage a%"},
      {"Delay=5", "unknown impairment Delay"},
      {" delay=5", "unknown impairment  delay"},
  };
  for (const auto& [text, want] : cases) {
    auto got = impair::parse_specs(text);
    // error() may only be read when there is no value, so a text that parses ends the test.
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), want) << text;
  }
}

TEST(ImpairParse, EveryScenarioParses) {
  // The list is kept by hand, so a new scenario has to be added here. The values of wifi and
  // stall2hz are checked in GoodSpecs.
  for (const char* name : {"clean", "shallow30", "cap10", "stall2hz", "loss1", "loss_burst", "jitter", "wifi"}) {
    EXPECT_TRUE(impair::parse_specs(std::string("zarove:") + name)) << name;
  }
}
