// key_generator: creates the ECDSA key material that image_signer consumes,
// one key pair or a numbered set of 1 or 8 key pairs with the hash of their
// public keys hash table.

#include "keygen.h"

#include "exit.h"

QString keygenVersion()
{
    return QStringLiteral(FST_VERSION_TEXT);
}

void exitKeyGen(int status)
{
    program::exit(status);
}
