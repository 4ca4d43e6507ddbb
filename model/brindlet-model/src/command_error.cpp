/*
 * Builds CommandError values from a code and adds named parameters; each helper takes the error by
 * value and returns it, so calls can nest, and a repeated key replaces the earlier value.
 */
#include "brindlet_model/command_error.hpp"

namespace brindlet_model::command_error {

CommandError make(std::string_view code) { return CommandError{std::string(code), {}}; }

CommandError with_text(CommandError error, std::string_view key, std::string_view text) {
    error.params.insert_or_assign(std::string(key), Value(text));
    return error;
}

CommandError with_int(CommandError error, std::string_view key, std::int64_t value) {
    error.params.insert_or_assign(std::string(key), Value(value));
    return error;
}

}  // namespace brindlet_model::command_error
