// What the service does for whom: which confirmation a key's kind needs, that
// a key is only ever used for the user it was made for, that a biometric key
// holds only while the enrolled fingers stay the same, how many requests run
// at once, how long the person may take, what a cancel ends, and what may be
// signed. The bus, polkit, fprintd and the TPM are behind the ports below.
#pragma once

#include "Authorizer.h"
#include "KeyStore.h"
#include "key_service/Protocol.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvo::key_service::fprintd {

enum class Reader {
    Ready,       // a reader with an enrolled finger of the user
    NotEnrolled, // a reader, but no enrolled finger
    Unavailable, // no bus, no fprintd or no reader
};

struct ReaderState {
    Reader reader = Reader::Unavailable;
    std::vector<std::string> fingers; // the user's enrolled fingers, sorted
};

} // namespace halvo::key_service::fprintd

namespace halvo::key_service {

// Every answer but a value; the service names each as a D-Bus error.
enum class Refusal {
    NotAllowed,
    InvalidArguments,
    InvalidKey,
    NoTpm,
    Busy,
    Cancelled,
    Refused,
    Dismissed,
    NotEnrolled,
    NoReader,
    KeyChanged,
};

template <class T> using Answer = std::variant<T, Refusal>;

struct Caller {
    CallerInfo info;
    std::string user; // the uid's login name, which fprintd asks for
};

// One confirmation of the person, presence or fingerprint.
class Confirmation {
public:
    enum class Verdict {
        Confirmed,
        Refused,
        Dismissed,
        Cancelled,
        TimedOut,
        NotEnrolled,
        Unavailable
    };
    virtual ~Confirmation() = default;
    // Blocks until the person answers, `deadline` passes (TimedOut) or
    // cancel() is called (Cancelled).
    virtual Verdict run(const Caller& caller, const std::string& reason,
                        std::chrono::milliseconds deadline) = 0;
    // From any thread, before, during or after run.
    virtual void cancel() = 0;
};

// What can confirm the person on this machine.
class Confirmations {
public:
    virtual ~Confirmations() = default;
    virtual bool presenceAvailable() = 0;
    virtual fprintd::ReaderState reader(const std::string& user) = 0;
    virtual std::unique_ptr<Confirmation> presence() = 0;
    virtual std::unique_ptr<Confirmation> fingerprint() = 0;
    // Whether the caller's connection is still on the bus.
    virtual bool connected(const std::string& busName) = 0;
};

struct Status {
    bool keys = false;
    bool presence = false;
    fprintd::Reader biometry = fprintd::Reader::Unavailable;
};

struct OpenedKey {
    Bytes publicKey;
    KeyKind kind = KeyKind::Presence;
};

struct Limits {
    std::size_t running = 64; // requests served at once, of all users
    std::size_t perUser = 4;  // so that one user cannot starve the others
    std::chrono::milliseconds longestConfirmation = protocol::kLongestConfirmation;
};

class Rules;

// A place among the requests served at once; given back when destroyed.
class Admission {
public:
    Admission(Admission&& other) noexcept;
    Admission& operator=(Admission&&) = delete;
    ~Admission();

private:
    friend class Rules;
    explicit Admission(Rules* rules) : rules_(rules) {}
    Rules* rules_;
};

class Rules {
public:
    Rules(Keys& keys, Confirmations& confirmations, Authorizer& authorizer, Limits limits = {});
    ~Rules(); // cancels what is pending and waits until every admission is back
    Rules(const Rules&) = delete;
    Rules& operator=(const Rules&) = delete;

    // None when the service already serves as many requests as it may.
    std::optional<Admission> admit();

    Answer<Status> status(const Caller& caller);
    Answer<CreatedKey> createKey(const Caller& caller, std::string_view kind);
    Answer<OpenedKey> publicKey(const Caller& caller, std::span<const std::uint8_t> tokenData);
    // Blocks while the person is asked.
    Answer<Bytes> sign(const Caller& caller, std::span<const std::uint8_t> tokenData,
                       std::span<const std::uint8_t> message, const std::string& reason);
    // Ends the caller's pending confirmations: it asked, or it left the bus.
    void cancel(const std::string& busName);

private:
    friend class Admission;
    class UserSlot;
    class Pending;

    std::optional<UserSlot> holdSlot(uid_t uid);
    Answer<std::monostate> confirm(const Caller& caller, const KeyRecord& record,
                                   const std::string& reason);

    Keys& keys_;
    Confirmations& confirmations_;
    Authorizer& authorizer_;
    const Limits limits_;

    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t running_ = 0;
    std::map<uid_t, std::size_t> perUser_;
    std::map<std::string, std::vector<std::shared_ptr<Pending>>> pending_;
};

} // namespace halvo::key_service
