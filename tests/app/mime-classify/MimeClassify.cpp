// Prints the type Qt gives a file. QMimeDatabase reads the shared-mime-info folders once per
// process, so a test that brings folders of its own asks a fresh process.
#include <cstdio>

#include <QCoreApplication>
#include <QMimeDatabase>

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: mime_classify <file>\n");
        return 2;
    }
    std::printf("%s\n", qPrintable(QMimeDatabase().mimeTypeForFile(QString::fromLocal8Bit(argv[1])).name()));
    return 0;
}
