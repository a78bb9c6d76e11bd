// image_verifier's entry point.
#include "verifier.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("Velkan Image Verifier");
    QCoreApplication::setApplicationVersion(VerifierVersion);
    QCoreApplication::setOrganizationName("Quorvane");
    runVerifier(QCoreApplication::arguments().mid(1));
}
