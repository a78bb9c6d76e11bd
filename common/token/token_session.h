// The steps of using a token that every program shares, each an error
// value: loading its module, saying what it is, checking the login, and any
// token operation guarded against the exceptions of the token code.
#pragma once

#include "digest_signer.h"
#include "pkcs11_session.h"

#include <functional>

// Runs a token operation, turning an allocation failure (or any other
// exception out of the token code) into a failure value.
imagelib::Status guardToken(const std::function<imagelib::Status()> &operation);

// The steps of opening a token. A failure keeps the session's facts (its
// kind, the call and its code) and is marked shown: its lines are on the
// session's sink.
//
// Loads the module library of the session's options.
imagelib::Status loadTokenModule(Pkcs11Session &token);
// Initializes Cryptoki and says what the library, the slot and the token are.
imagelib::Status describeToken(Pkcs11Session &token);
// Logs in to the token and out again, so that a refused PIN is told apart
// from a key the token lacks.
imagelib::Status checkTokenLogin(Pkcs11Session &token);
