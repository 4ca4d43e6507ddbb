// Model records: the ten messages that pass between a model's keeper and its
// participants, one per record of a model track.
//
// The record layer hands this codec a one-byte record kind and the body bytes, and
// takes the same two back. Every body is one CBOR map (see cbor.hpp) whose keys are the
// field names below; counts travel as `Int` (callers keep them below 2^63).
//
// Participants send Open, Close and Ack on `model.state` and Command on
// `model.commands`; the keeper sends Domains, Snapshot, Patch and Moment on
// `model.state`, Answer on `model.commands` and Fact on the facts track.
#pragma once

#include "brindlet_model/cbor.hpp"
#include "brindlet_model/patch.hpp"
#include "brindlet_model/shared.hpp"
#include "brindlet_model/value.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace brindlet_model {

/// A command's failure: a snake_case code and its parameters.
struct CommandError {
    std::string code;
    Map params;

    friend bool operator==(const CommandError&, const CommandError&) = default;
};

/// One domain as a `Domains` record announces it.
struct DomainHeader {
    std::string name;
    std::uint16_t version = 0;
    std::vector<std::string> paths;
    std::vector<std::string> absent;
    std::vector<std::string> commands;
    std::vector<std::string> moments;
    std::vector<std::string> facts;

    friend bool operator==(const DomainHeader&, const DomainHeader&) = default;
};

/// Why a received record was refused.
struct RecordError {
    enum class Kind : std::uint8_t {
        Cbor,         ///< the body is no value of the CBOR subset: "cbor: {}"
        BadField,     ///< a field (or the body, "body") is wrong: "bad field {}"
        UnknownKind,  ///< the kind byte is no model record: "unknown record schema {}"
        UnknownOp,    ///< a patch op word is unknown: "unknown patch op {}"
    };

    Kind kind = Kind::BadField;
    DecodeError cbor;        ///< for `Cbor`
    std::string field;       ///< the field name for `BadField`, the op text for `UnknownOp`
    std::uint8_t record_kind = 0;  ///< for `UnknownKind`

    [[nodiscard]] static RecordError bad_field(std::string_view name) {
        return RecordError{Kind::BadField, {}, std::string(name), 0};
    }

    /// The text form, e.g. "bad field rev" or "unknown record schema 5".
    [[nodiscard]] std::string to_text() const;

    friend bool operator==(const RecordError&, const RecordError&) = default;
};

/// One model record.
class ModelRecord {
public:
    /// Kind 1, keeper: the domains the participant may open and the grant's epoch.
    struct Domains {
        std::uint64_t epoch = 0;
        std::vector<DomainHeader> domains;
        friend bool operator==(const Domains&, const Domains&) = default;
    };
    /// Kind 2, keeper: a domain's whole view at a revision. The view is shared with the
    /// model and with every other record that carries it.
    struct Snapshot {
        std::string domain;
        std::uint64_t rev = 0;
        Shared<Value> value;
        friend bool operator==(const Snapshot&, const Snapshot&) = default;
    };
    /// Kind 3, keeper: the operations that bring the view to a revision, shared with
    /// the patches of every participant that sees the change alike.
    struct Patch {
        std::string domain;
        std::uint64_t rev = 0;
        Shared<std::vector<PatchOp>> ops;
        friend bool operator==(const Patch&, const Patch&) = default;
    };
    /// Kind 4, keeper: a moment; `at` in wall-clock milliseconds.
    struct Moment {
        std::string id;
        std::string kind;
        std::int64_t at = 0;
        Value data;
        bool durable = false;
        friend bool operator==(const Moment&, const Moment&) = default;
    };
    /// Kind 16, participant: opens paths of a domain.
    struct Open {
        std::string domain;
        std::vector<std::string> paths;
        std::optional<std::uint64_t> since;
        std::optional<std::uint64_t> epoch;
        bool fresh = false;
        friend bool operator==(const Open&, const Open&) = default;
    };
    /// Kind 17, participant: closes paths of a domain.
    struct Close {
        std::string domain;
        std::vector<std::string> paths;
        friend bool operator==(const Close&, const Close&) = default;
    };
    /// Kind 18, participant: acknowledges a moment.
    struct Ack {
        std::string id;
        friend bool operator==(const Ack&, const Ack&) = default;
    };
    /// Kind 32, participant: runs a command.
    struct Command {
        std::uint64_t id = 0;
        std::string name;
        Value args = Value(Map{});
        std::optional<std::uint64_t> if_rev;
        friend bool operator==(const Command&, const Command&) = default;
    };
    /// Kind 33, keeper: a command's result value or its error.
    struct Answer {
        std::uint64_t id = 0;
        std::uint64_t rev = 0;
        std::expected<Value, CommandError> result;
        friend bool operator==(const Answer&, const Answer&) = default;
    };
    /// Kind 48, keeper: a fact.
    struct Fact {
        std::string kind;
        Value data;
        friend bool operator==(const Fact&, const Fact&) = default;
    };

    using Variant = std::variant<Domains, Snapshot, Patch, Moment, Open, Close, Ack, Command, Answer, Fact>;

    /// The record kind bytes, in the order of the cases.
    static constexpr std::uint8_t kind_bytes[] = {1, 2, 3, 4, 16, 17, 18, 32, 33, 48};

    /// A written record: its kind byte and body.
    struct Encoded {
        std::uint8_t kind = 0;
        Bytes body;
    };

    template <typename T>
        requires std::is_constructible_v<Variant, T&&>
    ModelRecord(T&& record) : record_(std::forward<T>(record)) {}

    /// The kind byte of this record.
    [[nodiscard]] std::uint8_t kind() const noexcept { return kind_bytes[record_.index()]; }

    /// The case when this record is one, else nullptr.
    template <typename T>
    [[nodiscard]] const T* get_if() const noexcept {
        return std::get_if<T>(&record_);
    }
    template <typename T>
    [[nodiscard]] T* get_if() noexcept {
        return std::get_if<T>(&record_);
    }

    [[nodiscard]] const Variant& variant() const noexcept { return record_; }
    [[nodiscard]] Variant& variant() noexcept { return record_; }

    /// Writes the record. Never fails.
    [[nodiscard]] Encoded encode() const;
    /// Appends the body to `out` and gives the kind byte.
    std::uint8_t encode_into(Bytes& out) const;

    /// Reads a received record: an unknown kind byte is refused before the body is
    /// looked at; the body must be exactly one CBOR map; the first bad field refuses it.
    [[nodiscard]] static std::expected<ModelRecord, RecordError> decode(std::uint8_t kind,
                                                                        std::span<const std::uint8_t> body);

    // Defined in the library, so that the variant's copy, move and comparison code is
    // compiled once rather than in every file that passes records around.
    ModelRecord(const ModelRecord&);
    ModelRecord(ModelRecord&&) noexcept;
    ModelRecord& operator=(const ModelRecord&);
    ModelRecord& operator=(ModelRecord&&) noexcept;
    ~ModelRecord();
    friend bool operator==(const ModelRecord&, const ModelRecord&);

private:
    Variant record_;
};

}  // namespace brindlet_model
