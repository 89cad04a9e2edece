#pragma once
// What the layer's other token sources need of the tokens: the identity behind a handle.

#include "oslayer/security/Security.h"

#include <cstdint>

namespace oslayer::internals {

/// The identity and type behind a token handle, with the rights it holds; false with
/// ERROR_INVALID_HANDLE, or ERROR_ACCESS_DENIED when the handle lacks one of `rights`.
bool tokenIdentity(Handle token, std::uint32_t rights, TokenIdentity& identity, TokenType& type) noexcept;

} // namespace oslayer::internals
