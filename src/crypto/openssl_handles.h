// The libcrypto objects the updater holds, each with its registered deleter.
#pragma once

#include <openssl/evp.h>

#include "support/unique_handle.h"

KORVANE_REGISTER_DELETER(EVP_PKEY, EVP_PKEY_free)
KORVANE_REGISTER_DELETER(EVP_MD_CTX, EVP_MD_CTX_free)
KORVANE_REGISTER_DELETER(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free)

namespace korvane {

using EvpPkey = UniquePtr<EVP_PKEY>;
using EvpMdCtx = UniquePtr<EVP_MD_CTX>;
using EvpCipherCtx = UniquePtr<EVP_CIPHER_CTX>;

}  // namespace korvane
