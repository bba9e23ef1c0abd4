#include "NameLock.h"

#include "GlibOwnership.h"
#include "ServiceConnection.h"
#include "dbus/Names.h"

#include <chrono>
#include <thread>

namespace halvo::keychain::secret_service {

namespace {

using namespace std::chrono_literals;

// Long enough for a queue of brokers that each make a key in the TPM; a
// holder that never lets go delays the others by this much, and no more.
constexpr auto kPatience = 60s;
constexpr auto kRetry = 20ms;

constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

VariantPtr CallBus(GDBusConnection* bus, const char* method, GVariant* parameters,
                   const GVariantType* replyType) {
    return VariantPtr(halvo::dbus::AskBus(bus, method, parameters, replyType,
                                          std::chrono::milliseconds(kReachTimeoutMs)));
}

class OwnedName final : public HeldLock {
public:
    OwnedName(GDBusConnection* bus, std::string name)
        : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), name_(std::move(name)) {}
    ~OwnedName() override {
        CallBus(bus_.get(), "ReleaseName", g_variant_new("(s)", name_.c_str()), nullptr);
    }
    OwnedName(const OwnedName&) = delete;
    OwnedName& operator=(const OwnedName&) = delete;

private:
    GObjectPtr<GDBusConnection> bus_;
    std::string name_;
};

} // namespace

NameLock::NameLock(ServiceConnection& connection, const std::string& serviceRoot)
    : connection_(connection), name_(serviceRoot + ".ApprovalKey") {}

std::unique_ptr<HeldLock> NameLock::take() {
    if (connection_.open() != errSecSuccess) return nullptr;
    GDBusConnection* bus = connection_.bus();
    if (bus == nullptr || !g_dbus_is_name(name_.c_str()) || g_dbus_is_unique_name(name_.c_str()))
        return nullptr;
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
        // Not queued: a queued request would need a main loop to learn that
        // the name came its way.
        VariantPtr reply =
            CallBus(bus, "RequestName", g_variant_new("(su)", name_.c_str(), kDoNotQueue),
                    G_VARIANT_TYPE("(u)"));
        if (!reply) return nullptr;
        guint32 result = 0;
        g_variant_get(reply.get(), "(u)", &result);
        if (result == kPrimaryOwner || result == kAlreadyOwner)
            return std::make_unique<OwnedName>(bus, name_);
        if (std::chrono::steady_clock::now() >= deadline) return nullptr;
        std::this_thread::sleep_for(kRetry);
    }
}

} // namespace halvo::keychain::secret_service
