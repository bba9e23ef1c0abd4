// What every command works with: the store, the output and the date writer.
#pragma once

#include "CommandLine.h"
#include "Dates.h"
#include "store/EventStore.h"

#include <chrono>
#include <memory>

namespace halvo::calendar {

struct Context {
    Context(StoreOpener& storeOpener, ResultOutput& output) : opener(storeOpener), out(output) {}

    // The one calendar store of the process, opened on first use and kept to the end.
    EventStore& store() {
        if (!store_) store_ = opener.openStore();
        return *store_;
    }

    StoreOpener& opener;
    ResultOutput& out;
    const IsoFormatter isoOut;
    // How long a request for access waits for the person's answer.
    std::chrono::milliseconds accessWait = std::chrono::seconds(120);

private:
    std::shared_ptr<EventStore> store_;
};

using Command = void (*)(Context&, const Options&);

} // namespace halvo::calendar
