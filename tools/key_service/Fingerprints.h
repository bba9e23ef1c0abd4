// Fingerprint checks through fprintd on the system bus, for a named user: the
// service's own user needs fprintd's permission to act for other users.
#pragma once

#include "Rules.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

typedef struct _GMainContext GMainContext;

namespace halvo::key_service::fprintd {

// Never prompts and never touches the reader.
ReaderState ReaderOf(const std::string& user);

// One verification of the user's finger (Confirmed on a match).
class Verification : public Confirmation {
public:
    Verdict run(const Caller& caller, const std::string& reason,
                std::chrono::milliseconds deadline) override;
    void cancel() override;

private:
    std::mutex mutex_;
    bool cancelled_ = false;
    GMainContext* running_ = nullptr;
};

} // namespace halvo::key_service::fprintd
