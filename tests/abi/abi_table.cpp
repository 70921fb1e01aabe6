// Prints the binary interface table, or writes it to the file given as the argument (the
// abi_baseline target does that to update tests/abi/baseline.txt deliberately).

#include "AbiTable.h"

#include <QFile>
#include <QTextStream>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc > 2) {
        std::fprintf(stderr, "usage: abi_table [FILE]\n");
        return 2;
    }
    QFile file;
    const bool toFile = argc == 2;
    if (toFile) {
        file.setFileName(QFile::decodeName(argv[1]));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
            std::fprintf(stderr, "abi_table: cannot write %s: %s\n", argv[1],
                         qPrintable(file.errorString()));
            return 1;
        }
    } else if (!file.open(stdout, QIODevice::WriteOnly | QIODevice::Text)) {
        return 1;
    }
    QTextStream out(&file);
    out << "# Binary interface of the plug-in, checked by tst_abi. Change it only on purpose:\n"
           "# cmake --build --preset release --target abi_baseline\n";
    for (const QString &line : abiTable())
        out << line << '\n';
    out.flush();
    if (out.status() != QTextStream::Ok || (toFile && !file.flush())) {
        std::fprintf(stderr, "abi_table: write failed\n");
        return 1;
    }
    return 0;
}
