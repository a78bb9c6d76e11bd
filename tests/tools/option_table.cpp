// Prints a program's option table, one name a line in table order, from the
// one declaration the program itself uses: the manual page and completion
// tests compare against it.
#include "option_table.h"

#include <cstdio>

int main()
{
    for (const QString &name : cli::programOptionNames())
        std::puts(name.toLatin1().constData());
    return 0;
}
