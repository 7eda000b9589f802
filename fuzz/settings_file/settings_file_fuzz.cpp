// The settings file as the program loads it at start. Properties: a file the reader takes, written
// again, reads as the same record and writes the same text; a refused file is never changed and no
// file appears beside it; a taken file is rewritten in the program's own form, which loads again
// to the same record.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "driver/fuzz_check.hpp"
#include "fakes/fake_secret_store.hpp"
#include "store/keychain.hpp"
#include "store/settings_store.hpp"
#include "store/store_data.hpp"

namespace {

using namespace yelt;
namespace fs = std::filesystem;

// Makes one scratch folder per process on first call, under TMPDIR if that is set and not empty,
// else /dev/shm when it exists, else /tmp; mkdtemp turns the XXXXXX into a unique suffix, and the
// run aborts if it cannot, since every later check needs the folder.
const fs::path& folder() {
    static const fs::path path = [] {
        const char* base = std::getenv("TMPDIR");
        fs::path root = fs::exists("/dev/shm") ? "/dev/shm" : "/tmp";
        if (base && *base) root = base;
        std::string pattern = (root / "yelt-settings-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        return fs::path(pattern);
    }();
    return path;
}

// Kept as a function-local static in the fuzz entry, so its destructor removes the folder and all
// in it when the program exits; errors are ignored because nothing can act on them then.
struct RemoveFolder {
    ~RemoveFolder() {
        std::error_code ignored;
        fs::remove_all(folder(), ignored);
    }
};

// Reads the whole file as raw bytes, so the comparisons below see any change, even to line ends or
// NUL bytes.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates first, so a shorter input keeps no bytes of the last run's file; a failed write aborts
// rather than load a file that does not hold the input.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) std::abort();
}

// The checks need exactly one entry here: the settings file itself.
std::size_t entries_in(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir))
        ++n;
    return n;
}

// A fresh fake store for each load, holding a base64 key of 32 'k' bytes under the static account,
// so both loads see the same secret.
std::shared_ptr<fakes::FakeSecretStore> credential_store() {
    auto secrets = std::make_shared<fakes::FakeSecretStore>();
    secrets->put(std::string(store::kStaticSecretAccount), base64::encode(std::string(32, 'k')));
    return secrets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static RemoveFolder cleanup;
    const std::string_view text = fuzz::as_text(data, size);

    // A record that reads must write a text that reads back to it and then writes that same text
    // again.
    auto record = store::store_data_from_json(text);
    if (record) {
        const std::string written = store::store_data_to_json(*record);
        auto again = store::store_data_from_json(written);
        FUZZ_CHECK(again && *again == *record, written);
        FUZZ_CHECK(store::store_data_to_json(*again) == written, written);
    }

    const fs::path dir = folder();
    const fs::path file = dir / store::kStoreFileName;
    write_file(file, text);
    auto loaded = store::load_store(dir, credential_store(), platform::HostIdentity{});
    if (!loaded) {
        // A load may refuse only text the record reader also refuses, or text that is not valid
        // UTF-8.
        FUZZ_CHECK(!record || !text::is_valid_utf8(text), loaded.error());
        FUZZ_CHECK(read_file(file) == text, "a refused settings file was changed");
        FUZZ_CHECK(entries_in(dir) == 1, "a refused settings file left a file beside it");
        return 0;
    }
    FUZZ_CHECK(record.has_value(), text);
    FUZZ_CHECK(entries_in(dir) == 1, "a save left a file beside the settings file");
    // Copies the record out under the store's lock before the store is released.
    const store::StoreData first = *store::lock_store(**loaded);
    const std::string saved = read_file(file);
    FUZZ_CHECK(saved == store::store_data_to_json(first), saved);
    loaded->reset();

    // A file in the program's own form must load to the same record and stay byte for byte as it
    // was.
    auto reloaded = store::load_store(dir, credential_store(), platform::HostIdentity{});
    FUZZ_CHECK(reloaded.has_value(), saved);
    FUZZ_CHECK(*store::lock_store(**reloaded) == first, saved);
    FUZZ_CHECK(read_file(file) == saved, saved);
    return 0;
}
