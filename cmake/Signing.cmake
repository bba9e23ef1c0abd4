# Code signing of the tools (see scripts/sign for the signature's form).
#
# SigningAnchor: the root certificate (PEM) the broker trusts; embedded at
# build time, nothing is read at run time. Empty: the broker has no anchor,
# trusts no signature, its own included, and refuses every caller.
# HALVO_SIGN_TOOLS with SigningKey, SigningCertificate and SigningChain: sign
# the tools after each link. The key stays wherever the maker keeps it; it is
# never part of the source tree or the build's outputs.
set(SigningAnchor "" CACHE FILEPATH "PEM root certificate the broker trusts (empty: none)")
option(HALVO_SIGN_TOOLS "Sign the tools after linking them" OFF)
set(SigningKey "" CACHE FILEPATH "Private key (PEM) of the team's code-signing certificate")
set(SigningCertificate "" CACHE FILEPATH "The team's code-signing certificate (PEM)")
set(SigningChain "" CACHE FILEPATH "Intermediate certificates up to the anchor (PEM), if any")

# Checks that a PEM file holds a certificate and no private key.
function(halvo_check_anchor path)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "signing anchor ${path} does not exist")
  endif()
  file(READ "${path}" pem)
  if(NOT pem MATCHES "-----BEGIN CERTIFICATE-----")
    message(FATAL_ERROR "signing anchor ${path} holds no PEM certificate")
  endif()
  if(pem MATCHES "PRIVATE KEY")
    message(FATAL_ERROR "signing anchor ${path} holds a private key; give the certificate alone")
  endif()
  if(path MATCHES "[\"\\\\]")
    message(FATAL_ERROR "signing anchor path ${path} holds a quote or a backslash")
  endif()
endfunction()

if(SigningAnchor)
  halvo_check_anchor("${SigningAnchor}")
endif()

# halvo_embed_signing_anchor(<target> <pem path or empty>)
# Links the anchor's PEM text into <target> between the symbols
# halvo_signing_anchor and halvo_signing_anchor_end.
function(halvo_embed_signing_anchor target anchor)
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/${target}.signing_anchor.S)
  set(content "")
  if(anchor)
    set(content "    .incbin \"${anchor}\"\n")
    set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS "${anchor}")
  endif()
  file(WRITE ${asm}
       "    .section .rodata.halvo_signing_anchor,\"a\",@progbits\n"
       "    .globl halvo_signing_anchor\n"
       "    .hidden halvo_signing_anchor\n"
       "halvo_signing_anchor:\n"
       "${content}"
       "    .globl halvo_signing_anchor_end\n"
       "    .hidden halvo_signing_anchor_end\n"
       "halvo_signing_anchor_end:\n"
       "    .section .note.GNU-stack,\"\",@progbits\n")
  target_sources(${target} PRIVATE ${asm})
endfunction()

# halvo_sign_tool(<target> <identifier>): signs the target after each link,
# under its signing identifier, when HALVO_SIGN_TOOLS is on.
function(halvo_sign_tool target identifier)
  if(NOT HALVO_SIGN_TOOLS)
    return()
  endif()
  if(NOT SigningKey OR NOT SigningCertificate)
    message(FATAL_ERROR "HALVO_SIGN_TOOLS needs SigningKey and SigningCertificate")
  endif()
  string(LENGTH "${identifier}" length)
  if(NOT identifier MATCHES "^[A-Za-z0-9.-]+$" OR length GREATER 255)
    message(FATAL_ERROR "signing identifier '${identifier}' is not 1 to 255 of [A-Za-z0-9.-]")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/sign $<TARGET_FILE:${target}> ${identifier}
            ${SigningKey} ${SigningCertificate} ${SigningChain}
    COMMENT "Signing ${target}" VERBATIM)
endfunction()
