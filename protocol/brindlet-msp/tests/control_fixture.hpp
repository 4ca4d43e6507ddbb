// Small builders for control-message texts used by several test files.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace control_test {

using Fields = std::vector<std::pair<std::string, std::string>>;

// `{"k":v,...}` from raw key/value texts, in the given order.
inline std::string object(const Fields& fields) {
  std::string out = "{";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ",";
    out += "\"" + fields[i].first + "\":" + fields[i].second;
  }
  return out + "}";
}

// `fields` with `key` given `value` (added at the end when absent).
inline Fields with(Fields fields, const std::string& key, const std::string& value) {
  for (auto& [k, v] : fields) {
    if (k == key) {
      v = value;
      return fields;
    }
  }
  fields.emplace_back(key, value);
  return fields;
}

inline Fields without(Fields fields, const std::string& key) {
  std::erase_if(fields, [&](const auto& kv) { return kv.first == key; });
  return fields;
}

inline const std::string kClient =
    R"({"name":"Ann's laptop","app":"brindlet-player","version":"0.3.8","platform":"linux"})";
inline const std::string kAuth = R"({"kind":"ticket","ticket":"tk-SECRET-4711"})";
inline const std::string kCaps = R"({"codecs":[],"media":["datagram"],"audio":{"channels":[2]}})";
inline const std::string kDisplay = R"({"width":1920,"height":1080,"refresh_hz":60})";

// The five required fields of a Hello.
inline Fields hello_fields() {
  return {{"v", "2"}, {"client", kClient}, {"auth", kAuth}, {"caps", kCaps}, {"display", kDisplay}};
}

// `depth` nested arrays: "[[...]]".
inline std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace control_test
