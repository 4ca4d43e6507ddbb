// nlohmann/json.hpp as every file of the tree reads it: the library's header,
// then declarations that its JSON type and its parser for text are compiled
// once, in json_once.cpp (the library brindlet-json), rather than in every file
// that parses or writes JSON. Instantiating them cost each such unit about
// 4 s of a sanitized compile, 2 s of an optimised one. Parsing from any other
// kind of input is compiled where it is used, as before.
#pragma once

#include_next <nlohmann/json.hpp>

#include <string>
#include <string_view>

#define BRINDLET_JSON_ONCE(kind)                                                                        \
  kind template class nlohmann::basic_json<>;                                                           \
  kind template nlohmann::basic_json<> nlohmann::basic_json<>::parse<std::string&>(                     \
      std::string&, parser_callback_t, const bool, const bool);                                         \
  kind template nlohmann::basic_json<> nlohmann::basic_json<>::parse<const std::string&>(               \
      const std::string&, parser_callback_t, const bool, const bool);                                   \
  kind template nlohmann::basic_json<> nlohmann::basic_json<>::parse<std::string>(                      \
      std::string&&, parser_callback_t, const bool, const bool);                                        \
  kind template nlohmann::basic_json<> nlohmann::basic_json<>::parse<std::string_view&>(                \
      std::string_view&, parser_callback_t, const bool, const bool);                                    \
  kind template nlohmann::basic_json<> nlohmann::basic_json<>::parse<const std::string_view&>(          \
      const std::string_view&, parser_callback_t, const bool, const bool);                              \
  kind template nlohmann::basic_json<> nlohmann::basic_json<>::parse<std::string_view>(                 \
      std::string_view&&, parser_callback_t, const bool, const bool);

BRINDLET_JSON_ONCE(extern)
