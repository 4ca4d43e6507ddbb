// The JSON type of nlohmann-json and its parser for text, compiled once for the
// whole tree: every other file reads json-once/nlohmann/json.hpp, which
// declares them compiled here.
#include <nlohmann/json.hpp>

BRINDLET_JSON_ONCE()
