// What SIGINT, SIGTERM and SIGHUP do to a program that is writing its
// outputs. While at least one output file is being written, such a signal
// removes the temporary files of those writes, prints "Error: ..." and ends
// the process with status 1: the files the run had not yet put in place never
// appear and every earlier file stays as it was. At any other moment the
// signals keep the effect they had (the default, a handler installed before,
// or being ignored, as under nohup). A run that ends through exit() while
// files are staged removes their named temporary files too.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

namespace program {

// Installs the cleanup once, at the start of a program; a signal that is
// ignored stays ignored.
void installInterruptCleanup();

// For a front end whose standard output is one JSON object: the cleanup
// prints report(message) in place of its "Error: ..." line, message being
// that line without "Error: " and its line break. The reports of the three
// signals are made here, once, before any signal needs them.
void reportInterruptsWith(const std::function<QByteArray(const QString &message)> &report);

} // namespace program
