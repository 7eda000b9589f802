/*
 * Builds the JSON request bodies for the two providers as text, quoting each caller string through
 * json::append_quoted and writing the fixed parts as literals. Both builders reserve room for the
 * system, user and image texts first, so the long base64 image is appended into the body without
 * regrowth. The chat-completions body puts the image in an image_url part as a JPEG data URL, and
 * the Ollama body sends it as raw base64 in an images array.
 */
#include "providers/request_body.hpp"

#include "common/json_writer.hpp"

namespace yelt::providers {
namespace {

// Request bodies are built as text around the large screenshot, so it is copied only once.
void append_string(std::string& out, std::string_view raw) {
    json::append_quoted(out, raw);
}

}  // namespace

std::string openai_request_body(std::string_view model, const ModelRequest& request) {
    std::string out;
    // The 256 bytes leave room for the fixed literals, the model name and the quote escaping of
    // short texts.
    out.reserve(256 + request.system.size() + request.user.size() +
                (request.image_b64 ? request.image_b64->size() : 0));
    out += R"({"max_tokens":1024,"messages":[{"content":)";
    append_string(out, request.system);
    out += R"(,"role":"system"},{"content":[{"text":)";
    append_string(out, request.user);
    out += R"(,"type":"text"})";
    if (request.image_b64) {
        out += R"(,{"image_url":{"url":)";
        // Chat-completions takes the image as a data URL with the JPEG media type prefixed.
        append_string(out, "data:image/jpeg;base64," + *request.image_b64);
        out += R"(},"type":"image_url"})";
    }
    out += R"(],"role":"user"}],"model":)";
    append_string(out, model);
    // Temperature 0 asks for repeatable output, and max_tokens above caps the reply at 1024
    // tokens.
    out += R"(,"temperature":0.0})";
    return out;
}

std::string ollama_request_body(std::string_view model, const ModelRequest& request) {
    std::string out;
    out.reserve(256 + request.system.size() + request.user.size() +
                (request.image_b64 ? request.image_b64->size() : 0));
    out += R"({"model":)";
    append_string(out, model);
    out += R"(,"messages":[{"role":"system","content":)";
    append_string(out, request.system);
    out += R"(},{"role":"user","content":)";
    append_string(out, request.user);
    if (request.image_b64) {
        out += R"(,"images":[)";
        append_string(out, *request.image_b64);
        out += ']';
    }
    // With stream false the server returns one JSON object that decode_ollama_chat can read.
    // num_predict caps the reply at 512 tokens.
    out += R"(}],"stream":false,"options":{"temperature":0.0,"num_predict":512}})";
    return out;
}

}  // namespace yelt::providers
