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

// A failure the session told an observer is shown already: the front end
// worded it there.
Status tokenStep(const Pkcs11Session &token, const std::function<Status()> &step)
{
    return guardToken([&] {
        Status done = step();
        done.shown = !done.ok && token.observed();
        return done;
    });
}

} // namespace

Status loadTokenModule(Pkcs11Session &token)
{
    return tokenStep(token, [&] { return token.loadModule(); });
}

Status describeToken(Pkcs11Session &token)
{
    return tokenStep(token, [&] {
        const Status initialized = token.initialize();
        return initialized ? token.describe() : initialized;
    });
}

Status checkTokenLogin(Pkcs11Session &token)
{
    return tokenStep(token, [&] {
        const Status opened = token.openSession();
        if (opened)
            (void)token.closeSession();
        return opened;
    });
}
