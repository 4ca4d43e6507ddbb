// The model's moment store: gives moment ids and keeps durable moments until the
// person they are for acknowledges them.
//
// The model calls it under the model service's lock, on the host's thread; an
// implementation never waits on another thread while it is called. A persistent
// implementation writes its files itself and hides its failures: the model has no
// failure to report for a moment.
#pragma once

#include "brindlet_model/record.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_model {

class InboxStore {
public:
    virtual ~InboxStore() = default;

    /// Raises `person`'s moment counter and gives the new value as decimal text. The
    /// ids of one person never repeat while the store lives.
    [[nodiscard]] virtual std::string next_id(std::string_view person) = 0;

    /// Keeps a durable moment for `person` until `ack` drops it.
    virtual void append(std::string_view person, const ModelRecord::Moment& moment) = 0;

    /// Drops `person`'s kept moment with id `id`; an unknown id is ignored.
    virtual void ack(std::string_view person, std::string_view id) = 0;

    /// `person`'s kept, unacknowledged moments, oldest first.
    [[nodiscard]] virtual std::vector<ModelRecord::Moment> pending(std::string_view person) const = 0;
};

/// An `InboxStore` held in memory: counters start at 0 (the first id is "1"), nothing
/// survives the program. Used where no stored inbox is wanted and in tests.
class MemoryInboxStore final : public InboxStore {
public:
    [[nodiscard]] std::string next_id(std::string_view person) override;
    void append(std::string_view person, const ModelRecord::Moment& moment) override;
    void ack(std::string_view person, std::string_view id) override;
    [[nodiscard]] std::vector<ModelRecord::Moment> pending(std::string_view person) const override;

private:
    struct Inbox {
        std::uint64_t counter = 0;
        std::vector<ModelRecord::Moment> kept;
    };
    std::map<std::string, Inbox, std::less<>> inboxes_;
};

}  // namespace brindlet_model
