// The first byte is the record kind, the rest the body. Any input must give a record or
// a refusal, never a crash, a hang or an allocation far beyond the input's size. A
// record that reads back must write bytes that read back to an equal record, and the
// operations of a patch must apply (or fail cleanly) on any view.
#include "brindlet_model/record.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brindlet_model;
    if (size == 0) return 0;
    auto record = ModelRecord::decode(data[0], std::span<const std::uint8_t>(data + 1, size - 1));
    if (!record) {
        (void)record.error().to_text();
        return 0;
    }
    const auto written = record->encode();
    auto again = ModelRecord::decode(written.kind, written.body);
    if (!again || !(*again == *record)) std::abort();
    if (again->encode().body != written.body) std::abort();
    if (const auto* patch = record->get_if<ModelRecord::Patch>()) {
        Value view = Value(Map{});
        (void)patch::apply(view, *patch->ops);
        Value copy = view;
        std::vector<PatchOp> ops;
        patch::diff(Value(Map{}), copy, Path{}, ops);
    }
    return 0;
}
