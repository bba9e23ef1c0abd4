/*
 * Decides whether a caller may have a key made, read or used, and turns the outcome of the key
 * store and of confirmations into answers. A call is admitted first, holding its Admission until
 * it ends; most of the work then runs under a per-user slot, and signing waits for a confirmation
 * before the key is touched. Admissions, slots and pending confirmations share one mutex, which is
 * not held while a person is being asked, so that a cancel can get through. Where both locks are
 * needed, the mutex of Rules is taken before that of a Pending.
 */
#include "Rules.h"

#include "Validation.h"
#include "key_service/Protocol.h"

#include <openssl/evp.h>
#include <utility>

namespace halvo::key_service {

namespace {

// What a biometric key is bound to: the set of the user's enrolled fingers.
Digest FingersDigest(const std::vector<std::string>& fingers) {
    // The order of the fingers counts, as they are joined as given: "left-thumb" and "right-thumb"
    // hash as the prefix and the two names, each after a newline. Changing the prefix would make
    // existing biometric keys fail with KeyChanged.
    std::string joined = "halvo.enrolled-fingers.v1";
    for (const auto& finger : fingers)
        joined += "\n" + finger;
    Digest digest{};
    EVP_Digest(joined.data(), joined.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
    return digest;
}

// Confirmed has no refusal of its own and would come out as Cancelled, so callers test for it
// first.
Refusal RefusalOf(Confirmation::Verdict verdict) {
    switch (verdict) {
    case Confirmation::Verdict::Refused:
        return Refusal::Refused;
    case Confirmation::Verdict::Dismissed:
        return Refusal::Dismissed;
    case Confirmation::Verdict::NotEnrolled:
        return Refusal::NotEnrolled;
    case Confirmation::Verdict::Unavailable:
        return Refusal::NoReader;
    case Confirmation::Verdict::Confirmed:
    case Confirmation::Verdict::Cancelled:
    case Confirmation::Verdict::TimedOut:
        break;
    }
    return Refusal::Cancelled;
}

} // namespace

namespace {

Refusal RefusalOf(KeyError error) {
    switch (error) {
    case KeyError::InvalidArgument:
        return Refusal::InvalidArguments;
    // Another user's key and a damaged token get the same answer, so a caller cannot tell from it
    // that the key exists.
    case KeyError::InvalidToken:
    case KeyError::WrongUser:
    case KeyError::ForeignKey:
        return Refusal::InvalidKey;
    case KeyError::Busy:
        return Refusal::Busy;
    case KeyError::NoTpm:
        break;
    }
    return Refusal::NoTpm;
}

} // namespace

Admission::Admission(Admission&& other) noexcept : rules_(std::exchange(other.rules_, nullptr)) {}

Admission::~Admission() {
    if (rules_ == nullptr) return;
    std::lock_guard lock(rules_->mutex_);
    // Notified with the lock held: ~Rules cannot return from its wait, and destroy idle_, until
    // the lock is released.
    if (--rules_->running_ == 0) rules_->idle_.notify_all();
}

// A confirmation a cancel may end: the caller's Cancel, or its leaving.
class Rules::Pending {
public:
    // False when cancelled before the confirmation could start.
    bool attach(Confirmation* confirmation) {
        // The flag and the pointer change under one lock, so a cancel is either seen here or finds
        // the confirmation attached.
        std::lock_guard lock(mutex_);
        if (cancelled_) return false;
        confirmation_ = confirmation;
        return true;
    }
    void detach() {
        // Waits for a cancel still in progress, after which the confirmation may be destroyed.
        std::lock_guard lock(mutex_);
        confirmation_ = nullptr;
    }
    void cancel() {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        // May come after attach but before run has begun, so a Confirmation has to remember a
        // cancel that precedes its run.
        if (confirmation_ != nullptr) confirmation_->cancel();
    }
    bool cancelled() {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

private:
    std::mutex mutex_;
    bool cancelled_ = false;
    Confirmation* confirmation_ = nullptr;
};

class Rules::UserSlot {
public:
    // Does not count itself: holdSlot has already raised the user's number.
    UserSlot(Rules* rules, uid_t uid) : rules_(rules), uid_(uid) {}
    UserSlot(UserSlot&& other) noexcept
        : rules_(std::exchange(other.rules_, nullptr)), uid_(other.uid_) {}
    UserSlot& operator=(UserSlot&&) = delete;
    ~UserSlot() {
        if (rules_ == nullptr) return;
        std::lock_guard lock(rules_->mutex_);
        // Users with no call left are removed, which keeps the map from growing with each user
        // ever seen.
        if (--rules_->perUser_[uid_] == 0) rules_->perUser_.erase(uid_);
    }

private:
    Rules* rules_;
    uid_t uid_;
};

Rules::Rules(Keys& keys, Confirmations& confirmations, Authorizer& authorizer, Limits limits)
    : keys_(keys), confirmations_(confirmations), authorizer_(authorizer), limits_(limits) {}

// The wait releases the mutex, which calls that are ending need in order to take back their
// entries, slots and admissions. It covers only calls that hold an Admission.
Rules::~Rules() {
    std::unique_lock lock(mutex_);
    for (auto& [caller, pending] : pending_)
        for (auto& one : pending)
            one->cancel();
    idle_.wait(lock, [this] { return running_ == 0; });
}

std::optional<Admission> Rules::admit() {
    std::lock_guard lock(mutex_);
    // With a limit of 8, the eighth call is admitted and the ninth is turned away until one ends.
    if (running_ >= limits_.running) return std::nullopt;
    ++running_;
    return Admission(this);
}

std::optional<Rules::UserSlot> Rules::holdSlot(uid_t uid) {
    std::lock_guard lock(mutex_);
    std::size_t& held = perUser_[uid];
    if (held >= limits_.perUser) {
        // Looking the user up created an entry of 0, which is left over when the limit itself is
        // 0.
        if (held == 0) perUser_.erase(uid);
        return std::nullopt;
    }
    ++held;
    return UserSlot(this, uid);
}

// Ends all confirmations of this one connection; those of the same user's other connections go on.
void Rules::cancel(const std::string& busName) {
    std::lock_guard lock(mutex_);
    auto found = pending_.find(busName);
    if (found == pending_.end()) return;
    for (auto& pending : found->second)
        pending->cancel();
}

Answer<Status> Rules::status(const Caller& caller) {
    // Taken because asking the key store may occupy the TPM.
    auto slot = holdSlot(caller.info.uid);
    if (!slot) return Refusal::Busy;
    return Status{keys_.available(), confirmations_.presenceAvailable(),
                  confirmations_.reader(caller.user).reader};
}

Answer<CreatedKey> Rules::createKey(const Caller& caller, std::string_view kindName) {
    if (!authorizer_.mayUseKeys(caller.info)) return Refusal::NotAllowed;
    KeyKind kind = KeyKind::Presence;
    if (kindName == protocol::kBiometric)
        kind = KeyKind::Biometric;
    else if (kindName != protocol::kPresence)
        return Refusal::InvalidArguments;
    auto slot = holdSlot(caller.info.uid);
    if (!slot) return Refusal::Busy;
    // Stays zero-filled for a presence key, which is not bound to fingers.
    Digest fingers{};
    // Bound to the fingers enrolled now, none included: any change later
    // makes the key unusable.
    if (kind == KeyKind::Biometric)
        fingers = FingersDigest(confirmations_.reader(caller.user).fingers);
    Result<CreatedKey> created = keys_.create(caller.info.uid, kind, fingers);
    if (auto* error = std::get_if<KeyError>(&created)) return RefusalOf(*error);
    return std::move(std::get<CreatedKey>(created));
}

Answer<OpenedKey> Rules::publicKey(const Caller& caller, std::span<const std::uint8_t> tokenData) {
    auto slot = holdSlot(caller.info.uid);
    if (!slot) return Refusal::Busy;
    Result<KeyRecord> record = keys_.inspect(tokenData);
    if (std::holds_alternative<KeyError>(record) ||
        std::get<KeyRecord>(record).uid != caller.info.uid)
        return Refusal::InvalidKey;
    Result<Bytes> point = keys_.open(tokenData, caller.info.uid);
    if (auto* error = std::get_if<KeyError>(&point)) return RefusalOf(*error);
    return OpenedKey{std::move(std::get<Bytes>(point)), std::get<KeyRecord>(record).kind};
}

// The cheap checks come first and the person is asked last, just before the key is used. The slot
// is held while they decide, so an open prompt counts against the user's limit.
Answer<Bytes> Rules::sign(const Caller& caller, std::span<const std::uint8_t> tokenData,
                          std::span<const std::uint8_t> message, const std::string& reason) {
    if (!authorizer_.mayUseKeys(caller.info)) return Refusal::NotAllowed;
    if (!IsTaskPermissionChallenge(message) || !IsPlainReason(reason))
        return Refusal::InvalidArguments;
    // Nobody is asked for a key that is not the caller's.
    Result<KeyRecord> record = keys_.inspect(tokenData);
    if (std::holds_alternative<KeyError>(record) ||
        std::get<KeyRecord>(record).uid != caller.info.uid)
        return Refusal::InvalidKey;
    auto slot = holdSlot(caller.info.uid);
    if (!slot) return Refusal::Busy;
    Answer<std::monostate> confirmed = confirm(caller, std::get<KeyRecord>(record), reason);
    if (auto* refusal = std::get_if<Refusal>(&confirmed)) return *refusal;
    // The store opens the token and compares the user once more by itself.
    Result<Bytes> signature = keys_.sign(tokenData, caller.info.uid, message);
    if (auto* error = std::get_if<KeyError>(&signature)) return RefusalOf(*error);
    return std::move(std::get<Bytes>(signature));
}

// Chooses the way to ask by the key's kind, registers the confirmation so that Rules::cancel can
// find it, runs it and takes it off the list again.
Answer<std::monostate> Rules::confirm(const Caller& caller, const KeyRecord& record,
                                      const std::string& reason) {
    std::unique_ptr<Confirmation> confirmation;
    if (record.kind == KeyKind::Presence) {
        confirmation = confirmations_.presence();
    } else {
        fprintd::ReaderState reader = confirmations_.reader(caller.user);
        if (reader.reader == fprintd::Reader::Unavailable) return Refusal::NoReader;
        // Compared before NotEnrolled is looked at: a key made with fingers that have all been
        // removed since is reported as changed, while one made with none enrolled gets
        // NotEnrolled.
        if (FingersDigest(reader.fingers) != record.fingersDigest) return Refusal::KeyChanged;
        if (reader.reader == fprintd::Reader::NotEnrolled) return Refusal::NotEnrolled;
        confirmation = confirmations_.fingerprint();
    }

    auto pending = std::make_shared<Pending>();
    {
        // Registered before the connection is checked. A caller leaving earlier is noticed by that
        // check, and one leaving later is found in this list.
        std::lock_guard lock(mutex_);
        pending_[caller.info.busName].push_back(pending);
    }
    // A caller that left before its confirmation was known cancels nothing.
    if (!confirmations_.connected(caller.info.busName)) pending->cancel();
    // Stands if attach fails, in which case nobody is asked.
    Confirmation::Verdict verdict = Confirmation::Verdict::Cancelled;
    if (pending->attach(confirmation.get()))
        verdict = confirmation->run(caller, reason, limits_.longestConfirmation);
    pending->detach();
    // A cancel that came after the answer still wins: the caller has gone.
    if (pending->cancelled()) verdict = Confirmation::Verdict::Cancelled;
    {
        std::lock_guard lock(mutex_);
        // Still there, since the entry was added above and is removed only here. Other
        // confirmations of the same connection keep theirs.
        auto found = pending_.find(caller.info.busName);
        std::erase(found->second, pending);
        if (found->second.empty()) pending_.erase(found);
    }
    if (verdict != Confirmation::Verdict::Confirmed) return RefusalOf(verdict);
    return std::monostate{};
}

} // namespace halvo::key_service
