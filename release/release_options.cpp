#include "option_table.h"
#include "release_options.h"

const QStringList tab_command_name = {
    "-f", "--file", "-n", "--dry-run", "--json", "--export-digests", "--import-signatures",
    "-?", "-h", "--help", "-v", "--version",
    "--check-reproducible",
    "--attest",
    "--policy",
    "--anchor-header",
    "--log",
};

QStringList cli::programOptionNames()
{
    return tab_command_name;
}
