#pragma once
// The header lines of one HTTP request, as curl_slist_append copied them for curl. A value may be
// a credential (the provider's API key): every line is wiped before the list is freed, so no copy
// of the key outlives its request in freed memory.

#include <functional>
#include <span>
#include <utility>

struct curl_slist;

namespace yelt::providers {

// Used by one request at a time; not thread-safe.
class HeaderList {
  public:
    // What each line reads as once wiped, just before the list is freed: shown to `on_wiped`,
    // which only tests give, since the freed memory cannot be looked at afterwards.
    using WipedLine = std::function<void(std::span<const char> line)>;

    HeaderList() = default;
    explicit HeaderList(WipedLine on_wiped) : on_wiped_(std::move(on_wiped)) {}
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList();

    // Adds a copy of the NUL-terminated `line`; false when out of memory.
    [[nodiscard]] bool append(const char* line);
    // The list for CURLOPT_HTTPHEADER; null while empty. It lives as long as this object.
    [[nodiscard]] curl_slist* get() const { return list_; }

  private:
    curl_slist* list_ = nullptr;
    WipedLine on_wiped_;
};

}  // namespace yelt::providers
