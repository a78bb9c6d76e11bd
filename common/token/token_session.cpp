#include "token_session.h"

#include <QFile>

#include <exception>

using imagelib::Status;

Status guardToken(const std::function<Status()> &operation)
{
    try {
        return operation();
    } catch (const std::exception &e) {
        return Status::failure(QStringLiteral("Error: the PKCS#11 token code failed: %1\n").arg(QString::fromLocal8Bit(e.what())));
    }
}

namespace {

Status tokenStep(sPKCS11 &token, const std::function<bool()> &step)
{
    token.clearFailure();
    return guardToken([&] { return step() ? Status::success() : Status::shownFailure(token.failure()); });
}

} // namespace

Status loadTokenModule(sPKCS11 &token)
{
    return tokenStep(token, [&] {
        const QByteArray module = QFile::encodeName(token.modulePath);
        return token.loadPkcs11Module(module.constData()) == 0;
    });
}

Status describeToken(sPKCS11 &token)
{
    return tokenStep(token, [&] { return token.getModuleFunctionList(&token.functionList) == 0 && token.displayInfo() == 0; });
}

Status checkTokenLogin(sPKCS11 &token)
{
    return tokenStep(token, [&] {
        if (token.openSession() != 0)
            return false;
        token.closeSession();
        return true;
    });
}
