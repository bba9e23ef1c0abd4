// Byte arrays (`ay`) in and out of D-Bus values.
#pragma once

#include "memory/Wiping.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

typedef struct _GVariant GVariant;

namespace halvo::dbus {

// A floating `ay` value holding a copy of the bytes.
GVariant* ByteArray(std::span<const std::uint8_t> bytes);

// The bytes of an `ay` value, valid while the value is; none for a value of
// any other type.
std::optional<std::span<const std::uint8_t>> BytesOf(GVariant* value);

// The bytes of a tuple's `ay` member, valid while the tuple is; none when the
// tuple has no such member or it is of another type.
std::optional<std::span<const std::uint8_t>> BytesAt(GVariant* tuple, std::size_t index);

// A copy of them in memory that is wiped when it is freed, for bytes that may
// be a secret; empty when there are none.
memory::Bytes WipingCopyAt(GVariant* tuple, std::size_t index);

} // namespace halvo::dbus
