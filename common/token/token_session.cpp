/*
 * Runs steps on a token session and returns a status where a std::exception would otherwise
 * escape; tokenStep also sets the shown mark on what a step returned.
 */
#include "token_session.h"

#include <exception>

using imagelib::Status;

Status guardToken(const std::function<Status()> &operation)
{
    try {
        return operation();
    } catch (const std::exception &e) {
        return Status::fail(imagelib::FailureKind::Token,
                            QStringLiteral("the PKCS#11 token code failed: %1").arg(QString::fromLocal8Bit(e.what())));
    }
}

namespace {

Status tokenStep(const std::function<Status()> &step)
{
    return guardToken([&] {
        Status done = step();
        // Set inside the guard, so it applies to a status the step returned; an exception skips
        // it.
        done.shown = !done.ok;
        return done;
    });
}

} // namespace

Status loadTokenModule(Pkcs11Session &token)
{
    return tokenStep([&] { return token.loadModule(); });
}

Status describeToken(Pkcs11Session &token)
{
    return tokenStep([&] {
        const Status initialized = token.initialize();
        return initialized ? token.displayInfo() : initialized;
    });
}

Status checkTokenLogin(Pkcs11Session &token)
{
    return tokenStep([&] {
        const Status opened = token.openSession();
        // Only a successful open is closed again, and the close result is dropped so that the
        // login decides the answer.
        if (opened)
            (void)token.closeSession();
        return opened;
    });
}
