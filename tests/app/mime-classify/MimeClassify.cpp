// Prints the type Qt gives a file and, when a second type is named, whether that type is
// declared as JSON. QMimeDatabase reads the shared-mime-info folders once per process, so a
// test that brings folders of its own asks a fresh process.
#include <cstdio>

#include <QCoreApplication>
#include <QMimeDatabase>
#include <QMimeType>

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: mime_classify <file> [<type declared as JSON>]\n");
        return 2;
    }
    QMimeDatabase database;
    std::printf("%s\n", qPrintable(database.mimeTypeForFile(QString::fromLocal8Bit(argv[1])).name()));
    if (argc == 3) {
        const QMimeType declared = database.mimeTypeForName(QString::fromUtf8(argv[2]));
        std::printf("%s\n", declared.isValid() && declared.inherits("application/json") ? "json" : "unknown");
    }
    return 0;
}
