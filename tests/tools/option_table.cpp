// Prints a program's option table, one name a line in table order, from the
// one declaration the program itself uses: the manual page and completion
// tests compare against it.
#include <QStringList>

#include <cstdio>

extern const QStringList tab_command_name;

int main()
{
    for (const QString &name : tab_command_name)
        std::puts(name.toLatin1().constData());
    return 0;
}
