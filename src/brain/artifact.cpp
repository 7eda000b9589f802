/*
 * Turns an Artifact into JSON in two ways: streamed through a Writer in field order, or built as
 * an Object value. Both always emit kind and name, and each optional field only when it is set.
 */
#include "brain/artifact.hpp"

#include "common/json_writer.hpp"

namespace yelt::brain {

void write_artifact(json::Writer& w, const Artifact& a) {
    w.begin_object();
    w.key("kind");
    w.string(a.kind);
    w.key("name");
    w.string(a.name);
    if (a.text) {
        w.key("text");
        w.string(*a.text);
    }
    if (a.mime) {
        w.key("mime");
        w.string(*a.mime);
    }
    if (a.size) {
        w.key("size");
        // The size is written as an unsigned 64-bit number, not as a string.
        w.uint64(*a.size);
    }
    if (a.transfer_id) {
        w.key("transfer_id");
        w.string(*a.transfer_id);
    }
    if (a.path) {
        w.key("path");
        w.string(*a.path);
    }
    w.end_object();
}

json::Value artifact_to_value(const Artifact& a) {
    // kind and name are seeded first. The optional fields are added below only when present.
    json::Object o{{"kind", a.kind}, {"name", a.name}};
    if (a.text) o.emplace("text", *a.text);
    if (a.mime) o.emplace("mime", *a.mime);
    if (a.size) o.emplace("size", *a.size);
    if (a.transfer_id) o.emplace("transfer_id", *a.transfer_id);
    if (a.path) o.emplace("path", *a.path);
    return json::Value(std::move(o));
}

}  // namespace yelt::brain
