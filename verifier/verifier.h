// image_verifier's command line and run.
#pragma once

#include <QString>
#include <QStringList>

QString verifierVersion();

// Parses the arguments (after the program name), verifies the image and ends
// the process with status 0 when every check passed, else 1.
[[noreturn]] void runVerifier(const QStringList &args);
