#include "brindlet_model/replica.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brindlet_model {
namespace {

std::string address_of(const Map& moment) {
    auto r = Replica::read_address(moment);
    if (!r) return r.error().to_text();
    return *r ? "ok " + **r : "none";
}

TEST(Replica, ReadsAClipMomentsAddress) {
    Map with;
    with["address"] = Value("http://127.0.0.1:9000/clips/7.mp4");
    with["id"] = Value("clip-7");
    EXPECT_EQ(address_of(with), "ok http://127.0.0.1:9000/clips/7.mp4");
    EXPECT_EQ(address_of(Map{}), "none");
    Map null_address;
    null_address["address"] = Value();
    EXPECT_EQ(address_of(null_address), "none");
    Map number;
    number["address"] = Value(std::int64_t{7});
    EXPECT_EQ(address_of(number), "bad field address");
}

}  // namespace
}  // namespace brindlet_model
