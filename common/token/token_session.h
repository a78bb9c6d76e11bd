// The steps of using a token that every program shares, each an error
// value: loading its module, saying what it is, checking the login, and any
// token operation guarded against the exceptions of the token code.
#pragma once

#include "digest_signer.h"
#include "spkcs11.h"

#include <functional>

// Runs a token operation, turning an allocation failure (or any other
// exception out of the token code) into an "Error: ..." value.
imagelib::Status guardToken(const std::function<imagelib::Status()> &operation);

// The steps of opening a token.
// Each failure's cause is the token's reason (sPKCS11::failure()); its lines
// are on the token's sink.
//
// Loads the module library at token.modulePath.
imagelib::Status loadTokenModule(sPKCS11 &token);
// Initializes Cryptoki and says what the library, the slot and the token are.
imagelib::Status describeToken(sPKCS11 &token);
// Logs in to the token and out again, so that a refused PIN is told apart
// from a key the token lacks.
imagelib::Status checkTokenLogin(sPKCS11 &token);
