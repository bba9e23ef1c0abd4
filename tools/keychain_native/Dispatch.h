// The operations the broker serves: a table of names, what each needs checked
// before it runs, and the call that runs it.
#pragma once

#include "Broker.h"
#include "Json.h"
#include "Request.h"

#include <string_view>

namespace halvo::keychain {

// What an operation needs of the request; each need includes the ones before.
enum class Needs {
    Nothing, // the protocol version and the op
    Item,    // "service" under ServiceRoot, "account"
    Kind,    // "kind": "biometric" or "presence"
};

struct Operation {
    std::u16string_view name;
    Needs needs;
    // Checks what is particular to the operation and runs it; the exit status.
    int (*run)(Broker& broker, const CheckedRequest& request);
};

// The operation named op; none for an unknown name.
const Operation* FindOperation(const json::Value& op);

// Every refusal comes before the one operation is called, in a fixed order.
int Dispatch(Broker& broker, const json::Value& request);

} // namespace halvo::keychain
