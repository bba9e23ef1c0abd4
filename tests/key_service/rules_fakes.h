// In-process fakes of the key service's ports. The store makes no check of
// its own on who asks, so what the rules refuse is the rules' doing; a
// confirmation that is never cancelled fails its test after a few seconds
// instead of hanging the suite.
#pragma once

#include "Rules.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>

namespace halvo::key_service::fakes {

using namespace std::chrono_literals;

inline Bytes AsBytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

class FakeKeys : public Keys {
public:
    std::optional<KeyError> failure; // answered by create, open and sign
    std::map<Bytes, KeyRecord> made;
    int signatures = 0;

    Result<CreatedKey> create(std::uint32_t uid, KeyKind kind, const Digest& fingers) override {
        std::lock_guard lock(mutex_);
        if (failure) return *failure;
        Bytes token = AsBytes("token-" + std::to_string(made.size()));
        made[token] = {uid, kind, fingers};
        return CreatedKey{token, AsBytes("point")};
    }
    Result<Bytes> sign(std::span<const std::uint8_t> token, std::uint32_t,
                       std::span<const std::uint8_t> message) override {
        std::lock_guard lock(mutex_);
        if (failure) return *failure;
        if (!made.contains(Bytes(token.begin(), token.end()))) return KeyError::InvalidToken;
        ++signatures;
        Bytes signature = AsBytes("signed:");
        signature.insert(signature.end(), message.begin(), message.end());
        return signature;
    }
    Result<Bytes> open(std::span<const std::uint8_t> token, std::uint32_t) override {
        std::lock_guard lock(mutex_);
        if (failure) return *failure;
        if (!made.contains(Bytes(token.begin(), token.end()))) return KeyError::InvalidToken;
        return AsBytes("point");
    }
    bool available() override { return true; }
    Result<KeyRecord> inspect(std::span<const std::uint8_t> token) const override {
        std::lock_guard lock(mutex_);
        auto found = made.find(Bytes(token.begin(), token.end()));
        if (found == made.end()) return KeyError::InvalidToken;
        return found->second;
    }

private:
    mutable std::mutex mutex_;
};

// What every confirmation made by FakeConfirmations shares: how it answers
// and what it was asked.
struct ConfirmationLog {
    std::mutex mutex;
    std::condition_variable changed;
    // None: wait until cancelled (or fail the test after `guard`).
    std::optional<Confirmation::Verdict> answer = Confirmation::Verdict::Confirmed;
    std::chrono::milliseconds guard = 5s;
    int presenceRuns = 0;
    int fingerprintRuns = 0;
    int running = 0;
    int cancels = 0;
    std::string reason;
    std::chrono::milliseconds deadline{0};

    int runs() {
        std::lock_guard lock(mutex);
        return presenceRuns + fingerprintRuns;
    }
    // Until `count` confirmations wait at once.
    bool waitRunning(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, guard, [&] { return running == count; });
    }
};

class FakeConfirmation : public Confirmation {
public:
    FakeConfirmation(ConfirmationLog& log, bool presence) : log_(log), presence_(presence) {}

    Verdict run(const Caller&, const std::string& reason,
                std::chrono::milliseconds deadline) override {
        std::unique_lock lock(log_.mutex);
        (presence_ ? log_.presenceRuns : log_.fingerprintRuns)++;
        log_.reason = reason;
        log_.deadline = deadline;
        if (log_.answer) return *log_.answer;
        ++log_.running;
        log_.changed.notify_all();
        bool ended = log_.changed.wait_for(lock, log_.guard, [&] { return cancelled_; });
        --log_.running;
        log_.changed.notify_all();
        if (!ended) ADD_FAILURE() << "a confirmation was never cancelled";
        return Verdict::Cancelled;
    }
    void cancel() override {
        std::lock_guard lock(log_.mutex);
        cancelled_ = true;
        ++log_.cancels;
        log_.changed.notify_all();
    }

private:
    ConfirmationLog& log_;
    bool presence_;
    bool cancelled_ = false;
};

class FakeConfirmations : public Confirmations {
public:
    ConfirmationLog log;
    bool presenceAvailableNow = true;
    fprintd::ReaderState readerNow{fprintd::Reader::Ready, {"left-index-finger"}};
    bool callerConnected = true;

    bool presenceAvailable() override { return presenceAvailableNow; }
    fprintd::ReaderState reader(const std::string&) override { return readerNow; }
    std::unique_ptr<Confirmation> presence() override {
        return std::make_unique<FakeConfirmation>(log, true);
    }
    std::unique_ptr<Confirmation> fingerprint() override {
        return std::make_unique<FakeConfirmation>(log, false);
    }
    bool connected(const std::string&) override { return callerConnected; }
};

class FakeAuthorizer : public Authorizer {
public:
    bool allow = true;
    std::vector<CallerInfo> asked;

    bool mayUseKeys(const CallerInfo& caller) override {
        std::lock_guard lock(mutex_);
        asked.push_back(caller);
        return allow;
    }

private:
    std::mutex mutex_;
};

} // namespace halvo::key_service::fakes
