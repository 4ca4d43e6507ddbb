/*
 * Builds a refusal as a code plus named values in chained calls: make starts with no params, and
 * each with_ call works on a temporary, writes into its params and moves it on, so a repeated name
 * keeps the later value.
 */
#include "brindlet_admission/refusal.hpp"

namespace brindlet_admission {

GateRefusal GateRefusal::make(std::string_view code) { return GateRefusal{std::string(code), {}}; }

GateRefusal GateRefusal::with_text(std::string_view name, std::string_view value) && {
  params.insert_or_assign(std::string(name), RefusalValue{std::string(value)});
  return std::move(*this);
}

GateRefusal GateRefusal::with_int(std::string_view name, std::int64_t value) && {
  params.insert_or_assign(std::string(name), RefusalValue{value});
  return std::move(*this);
}

GateRefusal GateRefusal::with_bool(std::string_view name, bool value) && {
  params.insert_or_assign(std::string(name), RefusalValue{value});
  return std::move(*this);
}

}  // namespace brindlet_admission
