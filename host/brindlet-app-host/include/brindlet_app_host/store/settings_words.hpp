// The enumerations the settings file keeps as words, and the file's own reader of
// what guests hear.
//
// The enumerations are the model's (brindlet_model/enums.hpp, host/words.hpp): the
// file writes each value as the model's word and reads it back with the model's
// `deserialize`, so a word matches exactly (same case, no white space), as a `Text`
// or as the `Text` `kind` of a `Map`. They are named here so that the settings code
// and its callers can write `store::Scope` and the like.
#pragma once

#include <brindlet_model/enums.hpp>
#include <brindlet_model/host/words.hpp>
#include <brindlet_model/node.hpp>
#include <brindlet_model/value.hpp>

#include <expected>

namespace brindlet_app_host::store {

using brindlet_model::BeforeJoined;
using brindlet_model::Fade;
using brindlet_model::ReachMode;
using brindlet_model::Scope;
using brindlet_model::SignMode;
using brindlet_model::SoundMode;
using brindlet_model::SourceKind;
using brindlet_model::ThisWindow;
using brindlet_model::deserialize;
using brindlet_model::enum_word;

/// Reads what guests hear as the settings file accepts it, stricter than
/// `SoundMode::from_value`: the texts "automatic", "all" and "none" stand alone;
/// "all_but" and "app" need a map that also carries their data: "all_but" the text
/// list `apps` (absent or null: nobody left out), "app" the text `id`. As bare texts
/// they are refused like any other word; missing or wrong data is `BadField` "apps"
/// or "id".
std::expected<SoundMode, brindlet_model::FieldError> sound_mode_from_value(const brindlet_model::Value& value);

}  // namespace brindlet_app_host::store
