#pragma once
// Owners for GLib's reference-counted and allocated C values, so that every return path releases
// them:  GObjectPtr<GFile> file(g_file_new_for_path(path));  GErrorPtr error; f(&error.out());
// An owner may hold null; releasing null does nothing.

#include <glib-object.h>

#include <memory>

namespace yelt::platform {

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

struct GBytesUnref {
    void operator()(GBytes* bytes) const {
        if (bytes) g_bytes_unref(bytes);
    }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GVariantUnref {
    void operator()(GVariant* value) const {
        if (value) g_variant_unref(value);
    }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// A GError out-parameter that frees what the call left in it.
class GErrorPtr {
  public:
    GErrorPtr() = default;
    GErrorPtr(const GErrorPtr&) = delete;
    GErrorPtr& operator=(const GErrorPtr&) = delete;
    ~GErrorPtr() { g_clear_error(&error_); }

    // The address to pass as a `GError**`; any earlier error is freed first.
    GError** out() {
        g_clear_error(&error_);
        return &error_;
    }
    [[nodiscard]] GError* get() const { return error_; }
    explicit operator bool() const { return error_ != nullptr; }
    // The error's message, or `fallback` when there is none.
    [[nodiscard]] const char* message(const char* fallback = "unknown error") const {
        return error_ && error_->message ? error_->message : fallback;
    }

  private:
    GError* error_ = nullptr;
};

}  // namespace yelt::platform
