// Time to decide a model reply of 1 MiB (the largest the parser reads): adversarial shapes beside
// an ordinary reply. Refusing a candidate must cost about as little as reading its bytes, so every
// shape stays under 100 ms per MiB and within 10x of the ordinary reply. Times are the thread's
// CPU time (the median of a few runs), so a busy machine does not blur them.
#include <fmt/format.h>

#include <time.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "brain/reply_parser.hpp"

namespace {

constexpr std::size_t kSize = 1024 * 1024;
constexpr std::string_view kAction = R"({"kind":"type","text":"hello"})";

std::string repeat(std::string_view piece, std::size_t times) {
    std::string s;
    s.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        s += piece;
    return s;
}

// Pads or cuts to exactly kSize bytes with a tail the parser ignores.
std::string fit(std::string s) {
    if (s.size() < kSize) s.append(kSize - s.size(), ' ');
    s.resize(kSize);
    return s;
}

// `piece` repeated up to `room` bytes before `tail`, then the tail, kSize bytes in all.
std::string fill_then(std::string_view piece, std::string_view tail) {
    return fit(repeat(piece, (kSize - tail.size() - 1) / piece.size()) + std::string(tail));
}

std::string ordinary() {
    const std::string action = R"(,"action":{"kind":"type","text":"hello"}})";
    std::string prose;
    while (prose.size() + action.size() + 16 < kSize)
        prose += "The editor shows the draft; next I type the greeting. ";
    return fit(R"({"thought":")" + prose + "\"" + action);
}

struct Shape {
    const char* name;
    std::function<std::string()> make;
};

const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all = {
        {"{x} repeated", [] { return fit(repeat("{x}", kSize / 3)); }},
        {"{:} repeated, action", [] { return fill_then("{:}", kAction); }},
        {"{k:' then }", [] { return fit(repeat("{k:'", kSize / 8) + repeat("}", kSize / 8)); }},
        {"many small objects", [] { return fit(repeat(R"({"n":1,"m":[2,3]} )", kSize / 18)); }},
        {"unclosed strings", [] { return fill_then(R"({'a:"b)", kAction); }},
        {"unclosed comments", [] { return fill_then("{/*}", kAction); }},
        {"nested comments",
         [] { return fit(repeat("{/*", kSize / 5) + "*/" + repeat("}", kSize / 5)); }},
        {"nested, one slash",
         [] { return fit(repeat(R"({"a":)", kSize / 6) + "/" + repeat("}", kSize / 6)); }},
        {"nesting with quotes",
         [] { return fit(repeat(R"({'"':{"'":)", kSize / 20) + repeat("}}", kSize / 20)); }},
        {"unclosed braces", [] { return fit(repeat(R"({"a":{"b":[)", kSize / 11)); }},
        {"strings cut in nesting",
         [] {
             const std::size_t n = kSize / 12;
             return fit(repeat(R"({"a":1,"b":)", n) + "\"" + std::string(kSize / 2, 'x') + "\n\"" +
                        repeat("}", n));
         }},
        {"braces in prose, action",
         [] { return fill_then("See {this} and {that: 1} in {the 'text'}. ", kAction); }},
        {"fenced blocks, action",
         [] { return fill_then("```json\n{\"a\": [1, 2]}\n```\nNot that one.\n", kAction); }},
    };
    return all;
}

double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

volatile int decided = 0;  // keeps the parses from being optimised away

// Milliseconds of CPU per MiB: the median of five runs.
double ms_per_mib(const std::string& reply) {
    std::vector<double> runs;
    for (int run = 0; run < 5; ++run) {
        const double start = thread_seconds();
        auto parsed = yelt::brain::parse_model_reply(reply);
        runs.push_back(thread_seconds() - start);
        decided = decided + (parsed.has_value() ? 1 : 2);
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2] * 1e3 * static_cast<double>(kSize) /
           static_cast<double>(reply.size());
}

}  // namespace

int main() {
    const double base = ms_per_mib(ordinary());
    fmt::print("{:<26} {:>10} {:>8}\n", "reply (1 MiB)", "ms/MiB", "ratio");
    fmt::print("{:<26} {:>10.2f} {:>8}\n", "ordinary reply", base, "1.00");
    double worst = 0;
    for (const Shape& shape : shapes()) {
        const double t = ms_per_mib(shape.make());
        worst = std::max(worst, t);
        fmt::print("{:<26} {:>10.2f} {:>8.2f}\n", shape.name, t, t / base);
    }
    fmt::print("summary: reply parser, slowest adversarial shape | {:.1f} ms per MiB | < 100 ms\n",
               worst);
    fmt::print("summary: reply parser, slowest shape / ordinary reply | {:.2f}x | <= 10x\n",
               worst / base);
    return 0;
}
