// The phone's HELLO as the link admits it, on a PC with one paired phone and one pairing token out.
// Properties: a HELLO that reads, written again, reads the same; a key text that decodes is the
// canonical text of its bytes; an admitted device is the one the HELLO named, with a key that was
// paired before or a new one that presented the token, and gets a WELCOME; a refused HELLO changes
// nothing of the paired devices; a new pairing happens only with the token.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/json_reader.hpp"
#include "common/unbounded_channel.hpp"
#include "driver/fuzz_check.hpp"
#include "fakes/fake_secret_store.hpp"
#include "link/handshake.hpp"
#include "link/link_state.hpp"
#include "store/keychain.hpp"
#include "store/settings_store.hpp"

namespace {

using namespace yelt;

// The paired phone's static key (secret 0x61, 0x62, ...), as the seeds use it.
constexpr std::string_view kPairingToken = "fuzz-pairing-token-0123456789";

std::array<std::uint8_t, 32> counting_from(std::uint8_t first) {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(first + i);
    return key;
}

struct World {
    World() {
        const char* base = std::getenv("TMPDIR");
        std::filesystem::path root = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
        if (base && *base) root = base;
        std::string pattern = (root / "yelt-hello-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        folder = pattern;
        auto secrets = std::make_shared<fakes::FakeSecretStore>();
        secrets->put(std::string(store::kStaticSecretAccount), base64::encode(counting_from(0x21)));
        auto phone_public = crypto::x25519_public_key(counting_from(0x61));
        if (!phone_public) std::abort();
        paired_phone = store::PairedDevice{.device_id = "paired-phone",
                                           .name = "Paired",
                                           .pubkey_b64 = base64::encode(*phone_public),
                                           .paired_at = 1};
        settings = std::make_shared<store::SettingsStore>(
            folder / "yelt-store.json",
            store::StoreData{.device_id = "pc-id", .device_name = "Fuzz PC"}, secrets,
            platform::HostIdentity{});
        auto [sender, receiver] = async::make_unbounded<link::RouterMessage>();
        inbox = std::make_unique<link::RouterReceiver>(std::move(receiver));
        state = std::make_shared<link::LinkState>(nullptr, settings, std::move(sender),
                                                  [] { return std::string("pc-id"); });
    }
    ~World() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // Every input starts from the same PC: one paired phone, one fresh token.
    void reset() {
        store::lock_store(*settings)->paired = {paired_phone};
        (void)state->issue_pairing_token(
            link::PairingToken{std::string(kPairingToken), std::chrono::steady_clock::now()});
    }

    std::filesystem::path folder;
    store::PairedDevice paired_phone;
    std::shared_ptr<store::SettingsStore> settings;
    std::unique_ptr<link::RouterReceiver> inbox;
    std::shared_ptr<link::LinkState> state;
    asio::io_context context;
};

World& world() {
    static World w;
    return w;
}

using Admission = std::expected<link::AdmittedDevice, link::HandshakeRefusal>;

struct Keep {
    std::optional<Admission>* out;
    void operator()(std::exception_ptr failure, Admission result) const {
        if (failure) std::abort();  // the handshake never throws
        out->emplace(std::move(result));
    }
};

Admission admit(World& w, std::string text) {
    std::optional<Admission> outcome;
    w.context.restart();
    asio::co_spawn(w.context, link::admit_device(w.state, std::move(text)), Keep{&outcome});
    w.context.run();
    if (!outcome) std::abort();
    return std::move(*outcome);
}

void check_key_text(const std::string& text) {
    auto key = link::decode_public_key(text);
    if (key) FUZZ_CHECK(base64::encode(*key) == text, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(fuzz::as_text(data, size));
    auto hello = link::read_hello_frame(text);
    if (hello) {
        const auto& schema = link::hello_frame_schema();
        const std::string written = schema.to_string(*hello);
        auto again = link::read_hello_frame(written);
        FUZZ_CHECK(again && schema.to_string(*again) == written, written);
        check_key_text(hello->device_pubkey);
        check_key_text(hello->ephemeral_pubkey);
        const std::string type = link::settle_device_type(hello->device_type);
        FUZZ_CHECK(type == "phone" || type == "tablet" || type == "desktop", type);
    }

    World& w = world();
    w.reset();
    Admission admitted = admit(w, text);
    const auto paired = store::lock_store(*w.settings)->paired;
    if (!admitted) {
        FUZZ_CHECK(!admitted.error().reason.empty(), text);
        FUZZ_CHECK(paired.size() == 1 && paired[0] == w.paired_phone, text);
        return 0;
    }
    FUZZ_CHECK(hello.has_value(), text);
    FUZZ_CHECK(hello->type == link::kHelloType && hello->proto == link::kProtocolVersion, text);
    FUZZ_CHECK(admitted->pubkey_b64 == hello->device_pubkey, text);
    const bool known = hello->device_pubkey == w.paired_phone.pubkey_b64;
    FUZZ_CHECK(known || hello->pairing_token == kPairingToken, text);
    FUZZ_CHECK(paired.size() == (known ? 1u : 2u), text);
    FUZZ_CHECK(paired.back().pubkey_b64 == hello->device_pubkey, text);
    auto welcome = json::parse(admitted->welcome_json);
    FUZZ_CHECK(welcome && welcome->find("type") && *welcome->find("type") == json::Value("WELCOME"),
               admitted->welcome_json);
    return 0;
}
