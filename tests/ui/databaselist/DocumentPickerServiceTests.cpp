/*
 * Checks two parts of the file picker's service: deciding whether a path is a database, and
 * turning a failed pick into an alert. The first test fills a folder with ordinary and awkward
 * entries and asks about each in turn; the second calls the alert and filter functions directly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

#include "DatabaseListTestSupport.hpp"
#include "Tessaly/platform/Error.hpp"
#include "Tessaly/ui/databaselist/DocumentPickerService.hpp"

namespace tessaly::testing {
namespace {

using Picker = DatabaseListTest;

TEST_F(Picker, DatabaseFilesByExtensionOrSignature) {
    const std::string kdbx = kdbxBytes();
    const std::string keepass1 = std::string("\x03\xD9\xA2\x9A\x65\xFB\x4B\xB5", 8) + "old";
    // The extension is enough by itself, in any letter case and whatever the content, which is why
    // the empty .kdbx below is accepted too.
    writeFile(userFiles / "CAPS.KDBX", "not read at all");
    writeFile(userFiles / "empty.kdbx", "");
    writeFile(userFiles / "database.bak", kdbx);
    writeFile(userFiles / "old.kdb", keepass1);
    // Seven bytes of a real header are too few to match the signature, and the name has no
    // extension to fall back on, so the answer is no.
    writeFile(userFiles / "short", kdbx.substr(0, 7));
    writeFile(userFiles / "notes.txt", "hello, this is text");
    fs::create_directories(userFiles / "folder.bin");
    // Opening a FIFO for reading normally blocks until a writer appears, so a check that simply
    // opens the path would never return.
    ASSERT_EQ(::mkfifo((userFiles / "pipe.bin").c_str(), 0600), 0);
    struct Case {
        const char* name;
        bool isDatabase;
    } cases[] = {
        {"CAPS.KDBX", true},  {"empty.kdbx", true}, {"database.bak", true}, {"old.kdb", false},
        {"short", false},     {"notes.txt", false}, {"missing.bin", false}, {"folder.bin", false},
        {"pipe.bin", false},
    };
    for (const auto& c : cases) {
        // A FIFO without a writer must not hold the check up.
        auto answer = std::async(std::launch::async, [&] { return DocumentPickerService::isDatabaseFile(userFiles / c.name); });
        // The wait is bounded so that a blocked check is reported under its file name.
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.name;
        EXPECT_EQ(answer.get(), c.isDatabase) << c.name;
    }
    // A device that supplies bytes without end: it is not a regular file, and reading it to its
    // end would never finish.
    EXPECT_FALSE(DocumentPickerService::isDatabaseFile("/dev/zero"));
}

TEST_F(Picker, APickFailureBecomesAnAlertAndACancelNone) {
    // A null exception pointer stands for a cancelled pick, which must stay silent.
    EXPECT_EQ(DocumentPickerService::selectionAlert(std::exception_ptr()), std::nullopt);
    auto alert = DocumentPickerService::selectionAlert(std::make_exception_ptr(std::runtime_error("Disk on fire")));
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title, "Couldn\u2019t Open File");
    EXPECT_EQ(alert->message, "Disk on fire");
    // The identity joins title and message with a line break, so two failures with the same title
    // but different messages count as different alerts.
    EXPECT_EQ(alert->identity(), "Couldn\u2019t Open File\nDisk on fire");
    EXPECT_EQ(DocumentPickerService::databaseFilters(),
              (std::vector<std::string>{"KeePass databases (*.kdbx)", "All files (*)"}));
    EXPECT_EQ(DocumentPickerService::keyFileFilters(), std::vector<std::string>{"All files (*)"});
}

}  // namespace
}  // namespace tessaly::testing
