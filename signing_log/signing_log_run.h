// signing_log's command line and its four commands.
#pragma once

#include <QStringList>

// Runs one command (the arguments after the program name); the exit status:
// 0 good, 1 the log or a proof is bad, 2 the command line or a file it names
// cannot be used.
int runSigningLog(const QStringList &args);
