// Encoding and decoding a host-domain-like value of about 5 KB (a map holding a table
// of people rows, lists and scalars) against nlohmann-json's CBOR codec on the same
// shape (rows become an array of objects there, as nlohmann has no row table).
#include "brindlet_model/cbor.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using namespace brindlet_model;

// Both members must describe the same content, or the timings and the byte counters would compare
// different work.
struct Shapes {
    Value ours;
    nlohmann::json theirs;
};

// Fills both sides in step, 36 rows and 4 displays each; a field added to one side has to be added
// to the other as well.
Shapes make_shapes() {
    Rows people;
    nlohmann::json people_json = nlohmann::json::array();
    for (int i = 0; i < 36; ++i) {
        const std::string id = "p" + std::to_string(1000 + i);
        Map row;
        nlohmann::json row_json = nlohmann::json::object();
        // Writes one key to both rows. The value is passed twice because each side needs its own
        // type, and the references bind to the two row objects made fresh in this pass.
        auto put = [&](const char* key, Value v, nlohmann::json j) {
            row[key] = std::move(v);
            row_json[key] = std::move(j);
        };
        put("id", id, id);
        put("name", "Person number " + std::to_string(i), "Person number " + std::to_string(i));
        put("level", "mouse_and_keys", "mouse_and_keys");
        put("point_and_draw", i % 2 == 0, i % 2 == 0);
        put("clipboard", true, true);
        put("controls_off", false, false);
        // Spelled as 64-bit because the number does not fit in 32 bits; the last row gets
        // 1765700000035.
        put("joined_at", std::int64_t{1765700000000} + i, std::int64_t{1765700000000} + i);
        put("came_by", "link", "link");
        // Runs from 80 down to 45, so every row's volume takes two bytes in CBOR's shortest form
        // (values up to 23 would take one).
        put("volume", 80 - i, 80 - i);
        // The id is handed over beside the row as well as inside it, while the array on the
        // nlohmann side holds it only as a field.
        people.push(id, Value(std::move(row)));
        people_json.push_back(std::move(row_json));
    }
    Map root;
    nlohmann::json root_json = nlohmann::json::object();
    root["people"] = std::move(people);
    root_json["people"] = std::move(people_json);
    List displays;
    nlohmann::json displays_json = nlohmann::json::array();
    for (int i = 0; i < 4; ++i) {
        Map d;
        d["width"] = 1920 + i;
        d["height"] = 1080;
        d["name"] = "Display " + std::to_string(i);
        displays.push_back(Value(std::move(d)));
        displays_json.push_back({{"width", 1920 + i}, {"height", 1080}, {"name", "Display " + std::to_string(i)}});
    }
    root["displays"] = std::move(displays);
    root_json["displays"] = std::move(displays_json);
    root["version"] = "0.3.8";
    root_json["version"] = "0.3.8";
    root["hosting"] = true;
    root_json["hosting"] = true;
    root["link"] = Value();
    root_json["link"] = nullptr;
    return {Value(std::move(root)), std::move(root_json)};
}

// Built on the first call and kept until the program ends, so references to it stay valid. The
// benchmarks call this before their timed loops, which keeps the building out of the results.
const Shapes& shapes() {
    static const Shapes s = make_shapes();
    return s;
}

void BM_EncodeOurs(benchmark::State& state) {
    const Value& v = shapes().ours;
    for (auto _ : state) {
        Bytes out = cbor::encode(v);
        benchmark::DoNotOptimize(out.data());
        // Assigned, not added up, so the counter ends as the size of one encoding.
        state.counters["bytes"] = static_cast<double>(out.size());
    }
}
BENCHMARK(BM_EncodeOurs);

void BM_EncodeNlohmann(benchmark::State& state) {
    const nlohmann::json& j = shapes().theirs;
    for (auto _ : state) {
        std::vector<std::uint8_t> out = nlohmann::json::to_cbor(j);
        benchmark::DoNotOptimize(out.data());
        state.counters["bytes"] = static_cast<double>(out.size());
    }
}
BENCHMARK(BM_EncodeNlohmann);

void BM_DecodeOurs(benchmark::State& state) {
    // Encoded once, outside the timed loop; each decoder reads the output of its own library's
    // encoder.
    const Bytes bytes = cbor::encode(shapes().ours);
    for (auto _ : state) {
        auto v = cbor::decode(bytes);
        if (!v) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_DecodeOurs);

void BM_DecodeNlohmann(benchmark::State& state) {
    const std::vector<std::uint8_t> bytes = nlohmann::json::to_cbor(shapes().theirs);
    for (auto _ : state) {
        // Needs no check of its own: by default from_cbor throws on malformed input.
        nlohmann::json j = nlohmann::json::from_cbor(bytes);
        benchmark::DoNotOptimize(j);
    }
}
BENCHMARK(BM_DecodeNlohmann);

}  // namespace
