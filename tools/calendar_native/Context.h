// What every command works with: the store, the output and the date writer.
#pragma once

#include "CommandLine.h"
#include "Dates.h"
#include "store/EventStore.h"

#include <chrono>
#include <memory>

namespace halvo::calendar {

// The one calendar store of the process, made on first use and kept to the end.
class Store {
public:
    explicit Store(StorePlatform& platform) : platform_(platform) {}
    EventStore& shared() {
        if (!shared_) shared_ = platform_.makeStore();
        return *shared_;
    }

private:
    StorePlatform& platform_;
    std::shared_ptr<EventStore> shared_;
};

struct Context {
    Context(StorePlatform& storePlatform, Output& output)
        : platform(storePlatform), store(storePlatform), out(output) {}

    StorePlatform& platform;
    Store store;
    Output& out;
    const IsoFormatter isoOut;
    // How long a request for access waits for the person's answer.
    std::chrono::milliseconds accessWait = std::chrono::seconds(120);
};

using Command = void (*)(Context&, const Options&);

} // namespace halvo::calendar
