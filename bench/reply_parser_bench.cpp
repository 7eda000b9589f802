// Time to decide a model reply: adversarial replies (nested comments, deep nesting with one slash,
// unclosed braces, many small objects, strings cut by a line break inside nested objects) beside
// a benign reply of the same size, at 64 KiB, 256 KiB and 1 MiB. The search must stay linear in
// fact: time per byte within 4x of the benign reply at every size, and well under 200 ms at 1 MiB.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "brain/reply_parser.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string repeat(std::string_view piece, std::size_t times) {
    std::string s;
    s.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        s += piece;
    return s;
}

// Pads or cuts to exactly `size` bytes with a tail the parser ignores.
std::string fit(std::string s, std::size_t size) {
    if (s.size() < size) s.append(size - s.size(), ' ');
    s.resize(size);
    return s;
}

std::string benign(std::size_t size) {
    const std::string action = R"(,"action":{"kind":"type","text":"hello"}})";
    std::string prose;
    while (prose.size() + action.size() + 16 < size)
        prose += "The editor shows the draft; next I type the greeting. ";
    return fit(R"({"thought":")" + prose + "\"" + action, size);
}

std::string nested_comments(std::size_t size) {
    std::size_t n = (size - 2) / 4;
    return fit(repeat("{/*", n) + "*/" + repeat("}", n), size);
}

std::string nested_with_slash(std::size_t size) {
    std::size_t n = (size - 1) / 6;
    return fit(repeat(R"({"a":)", n) + "/" + repeat("}", n), size);
}

std::string unclosed(std::size_t size) {
    return fit(repeat(R"({"a":{"b":[)", size / 11), size);
}

std::string small_objects(std::size_t size) {
    return fit(repeat(R"({"n":1,"m":[2,3]} )", size / 18), size);
}

std::string cut_strings(std::size_t size) {
    // Every level reads on to a string that a line break cuts, then fails.
    std::size_t n = size / 12;
    return fit(
        repeat(R"({"a":1,"b":)", n) + "\"" + std::string(size / 2, 'x') + "\n\"" + repeat("}", n),
        size);
}

volatile int decided = 0;  // keeps the parses from being optimised away

double best_seconds(const std::string& reply) {
    double best = 1e9;
    for (int run = 0; run < 5; ++run) {
        auto start = Clock::now();
        auto parsed = yelt::brain::parse_model_reply(reply);
        std::chrono::duration<double> took = Clock::now() - start;
        decided = decided + (parsed.has_value() ? 1 : 2);
        best = std::min(best, took.count());
    }
    return best;
}

struct Shape {
    const char* name;
    std::function<std::string(std::size_t)> make;
};

}  // namespace

int main() {
    const std::vector<Shape> shapes = {
        {"nested comments", nested_comments},    {"nested, one slash", nested_with_slash},
        {"unclosed braces", unclosed},           {"many small objects", small_objects},
        {"strings cut in nesting", cut_strings},
    };
    const std::size_t sizes[] = {64 * 1024, 256 * 1024, 1024 * 1024};
    double worst_ms_at_1mib = 0;
    fmt::print("{:<24} {:>8} {:>10} {:>10} {:>8}\n", "reply", "size", "ms", "ns/byte", "ratio");
    for (std::size_t size : sizes) {
        const double base = best_seconds(benign(size));
        fmt::print("{:<24} {:>8} {:>10.3f} {:>10.2f} {:>8}\n", "benign", size, base * 1e3,
                   base * 1e9 / static_cast<double>(size), "1.00");
        double worst_here = 0;
        for (const Shape& shape : shapes) {
            const std::string reply = shape.make(size);
            const double t = best_seconds(reply);
            const double ratio = t / base;
            worst_here = std::max(worst_here, ratio);
            if (size == sizes[2]) worst_ms_at_1mib = std::max(worst_ms_at_1mib, t * 1e3);
            fmt::print("{:<24} {:>8} {:>10.3f} {:>10.2f} {:>8.2f}\n", shape.name, size, t * 1e3,
                       t * 1e9 / static_cast<double>(size), ratio);
        }
        fmt::print(
            "summary: reply parser, worst adversarial / benign time per byte at {} KiB | "
            "{:.2f}x | < 4x\n",
            size / 1024, worst_here);
    }
    fmt::print("summary: reply parser, slowest 1 MiB adversarial reply | {:.1f} ms | < 200 ms\n",
               worst_ms_at_1mib);
    return 0;
}
