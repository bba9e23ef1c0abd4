// The signing anchor a program was built to trust: its PEM text, linked in by
// halvo_embed_signing_anchor (cmake/Signing.cmake); empty when the build has none.
#pragma once

#include <cstddef>
#include <string_view>

extern "C" const char halvo_signing_anchor[];
extern "C" const char halvo_signing_anchor_end[];

namespace halvo::caller::codesign {

inline std::string_view EmbeddedAnchor() {
    return {halvo_signing_anchor,
            static_cast<std::size_t>(halvo_signing_anchor_end - halvo_signing_anchor)};
}

} // namespace halvo::caller::codesign
