// image_verifier's entry point.
#include "verifier.h"

#include "commands.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    runVerifier(takeArguments(argc, argv, QStringLiteral("Velkan Image Verifier"), VerifierVersion));
}
