#include <gtest/gtest.h>

#include <cmath>

#include <sys/stat.h>

#include <QAccessible>
#include <QApplication>
#include <QBuffer>
#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <fstream>
#include <QVBoxLayout>
#include <QTextBlock>
#include <QScrollArea>
#include <QTextBrowser>
#include <QTextDocument>
#include <QToolButton>

#include "Tessaly/model/SettingsService.hpp"
#include "Tessaly/storage/AttachmentPreviewFiles.hpp"
#include "Tessaly/ui/entry/views/EntryDetailView.hpp"
#include "Tessaly/ui/entry/views/EntryDragMime.hpp"
#include "Tessaly/ui/entry/views/EntryAttachmentRow.hpp"
#include "Tessaly/ui/entry/views/EntryFieldRows.hpp"
#include "Tessaly/ui/entry/views/EntryIconView.hpp"
#include "Tessaly/ui/entry/views/EntryNotesText.hpp"
#include "Tessaly/ui/entry/views/EntryOneTimeCode.hpp"
#include "Tessaly/ui/entry/views/EntryRowParts.hpp"
#include "Tessaly/ui/entry/views/EntryTagCapsules.hpp"
#include "Tessaly/ui/entry/views/WebsiteIcons.hpp"
#include "Tessaly/ui/passwords/views/PasswordWidgets.hpp"
#include "support/QtTestSupport.hpp"
#include "support/StartedFromCheckout.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"
#include "ui/entry/views/WebsiteIconTestSupport.hpp"

namespace entrydetailviewtests {

using namespace tessaly;
using tessaly::testing::drainEvents;
using tessaly::testing::screenshot;
using tessaly::testing::CachedWebsiteIcons;
using tessaly::testing::SessionHarness;
using tessaly::testing::StartedFromCheckout;
using tessaly::testing::sessionUuid;

// An unlocked session with entry 40 in Mail (tags inherited from it), the owner check and the
// clipboard as doubles, and previews under a scratch folder.
struct ViewFixture {
    SessionHarness harness;
    std::shared_ptr<DatabaseViewModel> session = harness.make();
    Uuid entryID = sessionUuid(40);
    std::vector<std::string> copied;       // concealed and cleared
    std::vector<std::string> copiedPlain;  // the user's selections
    std::vector<std::function<void(bool)>> prompts;
    std::vector<QUrl> opened;
    std::filesystem::path scratch;

    ViewFixture() {
        auto& env = SecretAccess::environment();
        env.copyToClipboard = [this](std::string_view text) { copied.emplace_back(text); };
        env.copySelectionToClipboard = [this](std::string_view text) { copiedPlain.emplace_back(text); };
        env.requireAuthenticationToCopy = [] { return true; };
        env.confirmOwner = [this](SecretAccess::Use, std::function<void(bool)> done) { prompts.push_back(std::move(done)); };
        externalURLOpener() = [this](const QUrl& url) { opened.push_back(url); };
        std::string pattern = (std::filesystem::temp_directory_path() / "calvento-detail-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        scratch = pattern;
        AttachmentPreviewFiles::useBaseForTesting(scratch / "Calvento");
    }
    ~ViewFixture() {
        SecretAccess::environment() = {};
        externalURLOpener() = [](const QUrl& url) { QDesktopServices::openUrl(url); };
        AttachmentPreviewFiles::removeAll();
        AttachmentPreviewFiles::useBaseForTesting(std::nullopt);
        std::error_code ignored;
        std::filesystem::remove_all(scratch, ignored);
    }

    void install(const std::function<void(KPEntry&, const SymmetricKey&)>& shape) {
        auto key = std::make_shared<const SymmetricKey>(SymmetricKey::random());
        auto tree = tessaly::testing::sessionTree();
        tree->groups[0]->tags = {"Team", "Shared/Ops"};
        KPEntry entry;
        entry.id = entryID;
        shape(entry, *key);
        tree->groups[0]->entries.push_back(entry);
        SessionHarness::installByHand(*session, tree);
        session->setSessionKey(key);
        session->rebuildIndexes();
    }

    // Shown, and every section made: those below the first screenful follow the first frame.
    static void showAll(EntryDetailView& view) {
        view.show();
        drainEvents();
        for (int turn = 0; turn < 100 && !view.hasAllSections(); ++turn) drainEvents();
        ASSERT_TRUE(view.hasAllSections());
    }

    template <class T = QWidget>
    static T* find(QWidget& root, const char* name) {
        // Not every row class is a Qt meta-object: find by name, then cast.
        return dynamic_cast<T*>(root.findChild<QWidget*>(QString::fromUtf8(name)));
    }
};

void fullEntry(KPEntry& e, const SymmetricKey& key) {
    e.title = "Northwind Bank";
    e.username = "alice@example.com";
    e.password = EncryptedValue::seal(std::string_view("correct-horse-battery"), key);
    e.url = "https://bank.example.com/login";
    e.customFields["KP2A_URL_1"] = "https://app.example.com";
    e.customFields["Account"] = "DE44 5001 0517 5407 3249 31";
    e.customFields["PIN"] = "4711";
    e.protectedStringKeys.insert("PIN");
    e.totpConfig = TOTPConfig{EncryptedValue::seal(std::string_view("JBSWY3DPEHPK3PXP"), key), std::nullopt,
                              std::nullopt, 30, 6, TOTPAlgorithm::sha1};
    e.notes = "Branch: <b>Main St</b>\nSupport: https://help.example.com or www.example.org\nLocal: file:///etc/passwd";
    e.attachments = {{"statement.pdf", 0, 0}, {"", 1, 1}, {"missing.bin", 7, 2}};
    e.tags = {"Finance", "My Tag/Sub"};
    e.creationTime = Date{800'000'000};
    e.lastModificationTime = Date{810'000'000};
    e.expires = true;
    e.expiryTime = Date{790'000'000};
    e.history.resize(1234);
}

TEST(EntryDetailViewTest, AFullEntryShowsEverySectionWithItsIdentifiers) {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    ViewFixture f;
    f.install(fullEntry);
    f.session->setBinaryPool(std::make_shared<const BinaryPool>(
        BinaryPool{{SecureBytes{0x00, '%', 'P', 'D', 'F'}, SecureBytes{0x00, 'h', 'i'}}}));
    int closes = 0;
    EntryDetailView view(f.session, f.entryID, [&] { ++closes; });
    view.resize(560, 1700);
    // Made before it had its height: what lies below the screen's height waits for the
    // first frame, then follows in the next turns.
    EXPECT_FALSE(view.hasAllSections());
    EXPECT_EQ(ViewFixture::find(view, "entry-detail.history"), nullptr);
    ViewFixture::showAll(view);
    for (const char* name :
         {"entry-detail.title", "entry-detail.expired-warning", "entry.copy.username", "entry.copy.password",
          "entry.password.reveal", "entry.url.open", "entry.copy.url", "entry.totp.code", "entry.copy.totp",
          "entry.notes", "entry.protected-field.pin.reveal", "entry.copy.pin", "entry.copy.account",
          "entry.attachment.0", "entry.attachment.1", "entry.attachment.2", "entry-detail.tag.finance",
          "entry-detail.tag.my-tag-sub", "entry-detail.inherited-tags", "entry-detail.inherited-tag.team",
          "entry-detail.inherited-tag.shared-ops", "entry-detail.expiry", "entry-detail.history",
          "entry-detail.edit", "entry-detail.icon-button"}) {
        EXPECT_NE(ViewFixture::find(view, name), nullptr) << name;
    }
    EXPECT_EQ(ViewFixture::find<QLabel>(view, "entry-detail.title")->text(), "Northwind Bank");
    auto* history = ViewFixture::find<QPushButton>(view, "entry-detail.history");
    EXPECT_EQ(history->accessibleDescription(), "1234");
    bool grouped = false;
    for (auto* label : history->findChildren<QLabel*>()) grouped |= label->text() == "1,234";
    EXPECT_TRUE(grouped);
    auto* notes = ViewFixture::find<QTextBrowser>(view, "entry.notes");
    EXPECT_TRUE(notes->toPlainText().contains("<b>Main St</b>")) << "markup from data stays text";
    EXPECT_FALSE(notes->openLinks());
    EXPECT_EQ(closes, 0);
    // A hidden protected value is in no widget.
    for (auto* label : view.findChildren<QLabel*>()) EXPECT_NE(label->text(), "4711");
    auto* pinReveal = ViewFixture::find<QToolButton>(view, "entry.protected-field.pin.reveal");
    pinReveal->click();
    ASSERT_EQ(f.prompts.size(), 1u);
    f.prompts[0](true);
    drainEvents();
    bool shown = false;
    for (auto* label : view.findChildren<QLabel*>()) shown |= label->text() == "4711" && label->isVisible();
    EXPECT_TRUE(shown);
    screenshot(view, "entry-detail-full");
}

TEST(EntryDetailViewTest, ReadOnlyShowsNoEditAndNoIconButton) {
    ViewFixture f;
    f.install([](KPEntry& e, const SymmetricKey&) { e.title = "<b>x</b>"; });
    f.session->setOpenedFormatVersion(KDBXParser::FileVersion::kdbx3_1());
    EntryDetailView view(f.session, f.entryID, [] {});
    view.resize(480, 240);
    ViewFixture::showAll(view);
    EXPECT_EQ(ViewFixture::find(view, "entry-detail.edit"), nullptr);
    EXPECT_EQ(ViewFixture::find(view, "entry-detail.icon-button"), nullptr);
    auto* title = ViewFixture::find<QLabel>(view, "entry-detail.title");
    EXPECT_EQ(title->text(), "<b>x</b>");
    EXPECT_EQ(title->textFormat(), Qt::PlainText);
    screenshot(view, "entry-detail-read-only-markup-title");
    // Writable again: the icon button and Edit come back.
    f.session->setOpenedFormatVersion(KDBXParser::FileVersion::kdbx4(1));
    drainEvents();
    EXPECT_NE(ViewFixture::find(view, "entry-detail.edit"), nullptr);
    EXPECT_NE(ViewFixture::find(view, "entry-detail.icon-button"), nullptr);
}

TEST(EntryDetailViewTest, RevealAndCopyGoThroughTheOwnerAndConfirm) {
    ViewFixture f;
    f.install([](KPEntry& e, const SymmetricKey& key) {
        e.title = "Mail";
        e.password = EncryptedValue::seal(std::string_view("hunter2"), key);
        e.username = "bob";
    });
    EntryDetailView view(f.session, f.entryID, [] {});
    view.resize(480, 400);
    ViewFixture::showAll(view);
    auto* reveal = ViewFixture::find<QToolButton>(view, "entry.password.reveal");
    auto* row = dynamic_cast<PasswordFieldRow*>(reveal->parentWidget()->parentWidget());
    ASSERT_NE(row, nullptr);
    reveal->click();
    reveal->click();  // one prompt at a time
    ASSERT_EQ(f.prompts.size(), 1u);
    EXPECT_FALSE(reveal->isEnabled());
    f.prompts[0](true);
    drainEvents();
    EXPECT_TRUE(row->isRevealed());
    PasswordDisplayRow* display = nullptr;
    for (auto* child : row->findChildren<QWidget*>())
        if (auto* found = dynamic_cast<PasswordDisplayRow*>(child)) display = found;
    ASSERT_NE(display, nullptr);
    EXPECT_FALSE(display->concealedText()->isVisible());

    ViewFixture::find<QToolButton>(view, "entry.copy.password")->click();
    ASSERT_EQ(f.prompts.size(), 2u);
    EXPECT_TRUE(f.copied.empty());
    f.prompts[1](true);
    EXPECT_EQ(f.copied, std::vector<std::string>{"hunter2"});
    drainEvents();
    EXPECT_TRUE(row->confirmation()->isVisible());
    row->confirmation()->settle();
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(row->confirmation());
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::AlertMessage);
    EXPECT_EQ(accessible->text(QAccessible::Name), "Copied to Clipboard");
    EXPECT_EQ(row->confirmation()->model().announcementCount(), 1);
    auto* copy = ViewFixture::find<QToolButton>(view, "entry.copy.password");
    EXPECT_FALSE(row->confirmation()->geometry().intersects(QRect(copy->mapTo(row, QPoint(0, 0)), copy->size())))
        << "the Copy button, which keeps the focus after a copy by keyboard, stays in sight";
    screenshot(view, "entry-detail-copied-badge");
    f.harness.scheduler.advance(1.5);
    drainEvents();
    EXPECT_FALSE(row->confirmation()->model().isShowing());

    // A plain value copies at once; a copy recorded elsewhere only confirms.
    ViewFixture::find<QToolButton>(view, "entry.copy.username")->click();
    EXPECT_EQ(f.copied.back(), "bob");
    f.session->setLastEntryCopy(EntryCopyEvent::make(f.entryID, CopiedEntryField::password));
    drainEvents();
    EXPECT_TRUE(row->confirmation()->model().isShowing());
    EXPECT_EQ(f.copied.size(), 2u);
}

TEST(EntryDetailViewTest, CtrlCCopiesTheSelectionElseThePassword) {
    ViewFixture f;
    f.install([](KPEntry& e, const SymmetricKey& key) {
        e.password = EncryptedValue::seal(std::string_view("pw"), key);
        e.notes = "alpha beta gamma";
    });
    EntryDetailView view(f.session, f.entryID, [] {});
    view.resize(480, 400);
    view.show();
    QApplication::setActiveWindow(&view);
    drainEvents();
    auto* notes = ViewFixture::find<QTextBrowser>(view, "entry.notes");
    notes->setFocus();
    QTextCursor cursor = notes->textCursor();
    cursor.setPosition(6);
    cursor.setPosition(10, QTextCursor::KeepAnchor);
    notes->setTextCursor(cursor);
    QTest::keyClick(notes, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(f.copiedPlain, std::vector<std::string>{"beta"}) << "a selection is no secret";
    EXPECT_TRUE(f.copied.empty());

    cursor.clearSelection();
    notes->setTextCursor(cursor);
    QTest::keyClick(notes, Qt::Key_C, Qt::ControlModifier);
    ASSERT_EQ(f.prompts.size(), 1u);
    f.prompts[0](true);
    EXPECT_EQ(f.copied, std::vector<std::string>{"pw"});
    EXPECT_EQ(f.copiedPlain.size(), 1u);
}

TEST(EntryDetailViewTest, LinksOpenOnlyForTheWeb) {
    ViewFixture f;
    SelectableNotesText notes("see https://example.com/a and file:///etc/passwd and javascript:alert(1)");
    notes.resize(400, 80);
    notes.show();
    drainEvents();
    emit notes.anchorClicked(QUrl("https://example.com/a"));
    emit notes.anchorClicked(QUrl("file:///etc/passwd"));
    EXPECT_EQ(f.opened, std::vector<QUrl>{QUrl("https://example.com/a")});
    // Only the web address became a link.
    int anchors = 0;
    for (auto block = notes.document()->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) anchors += it.fragment().charFormat().isAnchor() ? 1 : 0;
    EXPECT_EQ(anchors, 1);
    EXPECT_TRUE(openExternalURL("example.com"));
    EXPECT_EQ(f.opened.back(), QUrl("https://example.com"));
    EXPECT_FALSE(openExternalURL("smb://server/share"));
}

// Long notes in the detail's scroll area: asking their height at other widths lays nothing
// out there; once the parts after the first frame are laid out, the notes stand at their
// exact height, the whole text shows, and a selection far down still copies as plain text.
TEST(EntryDetailViewTest, LongNotesAreLaidOutOnlyAtTheWidthTheyGet) {
    ViewFixture f;
    QString text;
    for (int line = 0; text.size() <= SelectableNotesText::exactMeasureLimit * 2; ++line)
        text += QStringLiteral("Line %1 of the notes, long enough to wrap at a narrow width: https://example.com/%1\n")
                    .arg(line);
    text += QStringLiteral("last words");
    QScrollArea area;
    area.setWidgetResizable(true);
    auto* notes = new SelectableNotesText(text);
    area.setWidget(notes);
    area.resize(420, 300);
    area.show();
    drainEvents();
    for (int turn = 0; turn < 100 && !notes->isLaidOut(); ++turn) drainEvents();
    const int width = notes->viewport()->width();
    const auto exact = notes->measuredHeight(width);
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(*exact, static_cast<int>(std::ceil(notes->document()->size().height())));
    EXPECT_EQ(notes->height(), *exact) << "the view stands at the exact height, not the estimate";

    // The scroll area asks about another width: an estimate, the layout stays where it is.
    const int estimate = notes->heightForWidth(width - 37);
    EXPECT_GT(estimate, 0);
    EXPECT_EQ(notes->document()->textWidth(), width);
    EXPECT_FALSE(notes->measuredHeight(width - 37).has_value());

    QTextCursor cursor(notes->document());
    cursor.setPosition(static_cast<int>(text.size()) - 10);
    cursor.setPosition(static_cast<int>(text.size()), QTextCursor::KeepAnchor);
    notes->setTextCursor(cursor);
    notes->setFocus();
    QTest::keyClick(notes, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(f.copiedPlain, std::vector<std::string>{"last words"});
    EXPECT_TRUE(f.copied.empty());
}

TEST(EntryDetailViewTest, AGoneEntryShowsThePlaceholderAndClosesOnce) {
    ViewFixture f;
    f.install([](KPEntry& e, const SymmetricKey&) { e.title = "Soon gone"; });
    int closes = 0;
    EntryDetailView view(f.session, f.entryID, [&] { ++closes; });
    view.resize(480, 300);
    view.show();
    drainEvents();
    EXPECT_FALSE(view.isShowingPlaceholder());
    f.session->deleteEntry(f.entryID, false);
    drainEvents();
    EXPECT_TRUE(view.isShowingPlaceholder());
    EXPECT_EQ(closes, 1);
    f.session->lock(true);
    drainEvents();
    EXPECT_EQ(closes, 1);
    screenshot(view, "entry-detail-unavailable");
}

TEST(EntryDetailViewTest, TheRingIsGreenThenOrange) {
    ViewFixture f;
    f.install([](KPEntry& e, const SymmetricKey& key) {
        e.totpConfig = TOTPConfig{EncryptedValue::seal(std::string_view("JBSWY3DPEHPK3PXP"), key), std::nullopt,
                                  std::nullopt, 30, 6, TOTPAlgorithm::sha1};
    });
    f.harness.clock.setNow(Date::fromUnixSeconds(1'800'000'010));  // 20 s left in the period
    const KPEntry* entry = f.session->entry(f.entryID);
    TOTPSection section(RowContext{f.session, "entry"}, *entry->totpConfig, *f.session->sessionKey(), std::nullopt);
    section.resize(420, 90);
    section.show();
    drainEvents();
    EXPECT_TRUE(section.ring()->isGreen());
    EXPECT_EQ(section.findChild<QLabel*>("entry.totp.code")->text().size(), 6);
    screenshot(section, "entry-detail-totp-green");
    f.harness.scheduler.advance(11);  // 9 s left: 9/30 is not above 0.3
    drainEvents();
    EXPECT_FALSE(section.ring()->isGreen());
    screenshot(section, "entry-detail-totp-orange");
    // A click on the row copies the code as shown, without asking.
    QTest::mouseClick(&section, Qt::LeftButton, {}, QPoint(200, 60));
    ASSERT_EQ(f.copied.size(), 1u);
    EXPECT_EQ(QString::fromStdString(f.copied[0]), section.findChild<QLabel*>("entry.totp.code")->text());
    EXPECT_TRUE(f.prompts.empty());
}

TEST(EntryDetailViewTest, AttachmentRowsPreviewAPrivateFileUntilClosed) {
    ViewFixture f;
    f.install([](KPEntry& e, const SymmetricKey&) { e.attachments = {{"notes.txt", 0, 0}, {"gone.bin", 5, 1}}; });
    f.session->setBinaryPool(std::make_shared<const BinaryPool>(BinaryPool{{SecureBytes{0x00, 'h', 'e', 'l', 'l', 'o'}}}));
    auto owned = std::make_unique<EntryDetailView>(f.session, f.entryID, [] {});
    EntryDetailView& view = *owned;
    view.resize(480, 300);
    ViewFixture::showAll(view);
    auto* first = ViewFixture::find<AttachmentRowWidget>(view, "entry.attachment.0");
    auto* gone = ViewFixture::find<AttachmentRowWidget>(view, "entry.attachment.1");
    QTest::mouseClick(first, Qt::LeftButton);
    QTest::mouseClick(gone, Qt::LeftButton);
    f.harness.runAll();
    drainEvents();
    ASSERT_TRUE(first->model().previewPath());
    const auto file = *first->model().previewPath();
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(gone->isEnabled());
    auto* dialog = view.window()->findChild<QDialog*>("entry.attachment.preview");
    ASSERT_NE(dialog, nullptr);
    screenshot(view, "entry-detail-attachments");
    dialog->reject();
    drainEvents();
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(first->model().state(), AttachmentRowModel::State::idle);

    // Open again, then the detail goes (as at a lock): the preview window and its file with it.
    QTest::mouseClick(first, Qt::LeftButton);
    f.harness.runAll();
    drainEvents();
    QPointer<QDialog> again = view.findChild<QDialog*>("entry.attachment.preview");
    ASSERT_FALSE(again.isNull());
    ASSERT_TRUE(first->model().previewPath());
    const auto second = *first->model().previewPath();
    owned.reset();
    drainEvents();
    EXPECT_TRUE(again.isNull());
    EXPECT_FALSE(std::filesystem::exists(second));
}

// "Save a Copy" starts in the documents folder, not the working folder, and offers the
// attachment's own name there, never a folder its name points to.
TEST(EntryDetailViewTest, SavingAnAttachmentStartsInTheDocumentsFolder) {
    ViewFixture f;
    StartedFromCheckout program(f.harness.root);
    f.install([](KPEntry& e, const SymmetricKey&) { e.attachments = {{"../../notes.txt", 0, 0}}; });
    f.session->setBinaryPool(std::make_shared<const BinaryPool>(BinaryPool{{SecureBytes{0x00, 'h', 'e', 'l', 'l', 'o'}}}));
    EntryDetailView view(f.session, f.entryID, [] {});
    view.resize(480, 300);
    ViewFixture::showAll(view);
    auto* row = ViewFixture::find<AttachmentRowWidget>(view, "entry.attachment.0");
    QTest::mouseClick(row, Qt::LeftButton);
    f.harness.runAll();
    drainEvents();
    ASSERT_TRUE(row->model().previewPath());
    QTest::mouseClick(ViewFixture::find<QToolButton>(*row, "entry.attachment.share"), Qt::LeftButton);
    drainEvents();
    auto* chooser = row->findChild<QFileDialog*>();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(std::filesystem::path(chooser->directory().absolutePath().toStdString()), program.home / "Documents");
    QTest::keyClick(chooser, Qt::Key_Return);
    drainEvents();
    std::ifstream saved(program.home / "Documents" / "notes.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "hello");
    EXPECT_TRUE(std::filesystem::is_empty(program.checkout));
    if (auto* preview = view.window()->findChild<QDialog*>("entry.attachment.preview")) preview->reject();
    drainEvents();
}

TEST(EntryDetailViewTest, TagChipsWrapInTheFlowLayout) {
    QWidget host;
    auto* flow = new TagFlowLayout(&host, 6);
    for (const char* tag : {"Finance", "A rather long tag name that will not fit on one line", "x", "Work"})
        flow->addWidget(new TagCapsule(tag, false, {}, &host));
    flow->addWidget(new TagCapsule("inherited", true, "folder", &host));
    host.resize(220, flow->heightForWidth(220));
    host.show();
    drainEvents();
    const auto chips = host.findChildren<TagCapsule*>();
    ASSERT_EQ(chips.size(), 5);
    EXPECT_EQ(chips[0]->geometry().topLeft(), QPoint(0, 0));
    EXPECT_GT(chips[1]->y(), 0);
    EXPECT_LE(chips[1]->width(), 220);
    EXPECT_GT(flow->heightForWidth(220), flow->heightForWidth(2000));
    screenshot(host, "entry-detail-tag-flow");
}

TEST(WebsiteIconCodecTest, HugeImagesAreRefusedBeforeDecoding) {
    FaviconService::Environment environment;
    environment.codec = qtImageCodec();
    FaviconService service(environment);
    auto encode = [](QImage image) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return Bytes(bytes.begin(), bytes.end());
    };
    QImage wide(256, 64, QImage::Format_ARGB32);
    wide.fill(Qt::blue);
    auto icon = service.decode(encode(wide));
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->size, (ImageSize{128, 32}));
    QImage decoded;
    ASSERT_TRUE(decoded.loadFromData(reinterpret_cast<const uchar*>(icon->png.data()), int(icon->png.size())));
    EXPECT_EQ(decoded.size(), QSize(128, 32));

    // A PNG whose header claims 5000 x 5000 (a small file can say so) is refused by its header.
    auto crc32 = [](const Bytes& data) {
        std::uint32_t crc = 0xFFFFFFFF;
        for (std::uint8_t byte : data) {
            crc ^= byte;
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    };
    auto chunk = [&](const char* kind, Bytes body) {
        // Room made first: growing a four-byte vector by insert draws GCC 12's false
        // -Warray-bounds in an optimised build.
        Bytes typed;
        typed.reserve(4 + body.size());
        typed.insert(typed.end(), kind, kind + 4);
        typed.insert(typed.end(), body.begin(), body.end());
        Bytes out = {0, 0, 0, std::uint8_t(body.size())};
        out.reserve(out.size() + typed.size() + 4);
        out.insert(out.end(), typed.begin(), typed.end());
        const std::uint32_t crc = crc32(typed);
        for (int shift : {24, 16, 8, 0}) out.push_back(std::uint8_t(crc >> shift));
        return out;
    };
    Bytes header = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    for (const Bytes& part : {chunk("IHDR", {0, 0, 0x13, 0x88, 0, 0, 0x13, 0x88, 8, 6, 0, 0, 0}),
                              chunk("IDAT", {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}), chunk("IEND", {})})
        header.insert(header.end(), part.begin(), part.end());
    EXPECT_EQ(environment.codec.size(header), (ImageSize{5000, 5000}));
    EXPECT_FALSE(service.decode(header));
    EXPECT_FALSE(service.decode(Bytes{'n', 'o', 'p', 'e'}));
}

}  // namespace entrydetailviewtests

namespace entrydetailviewtests {

TEST(EntryDragMimeTest, DragsCarryTheReferenceAndDropsMoveThroughTheSession) {
    ViewFixture f;
    f.install([](KPEntry& e, const SymmetricKey&) { e.title = "Dragged"; });
    std::unique_ptr<QMimeData> data(makeEntryDragMimeData(*f.session, f.entryID));
    ASSERT_TRUE(data);
    EXPECT_EQ(data->data("application/x-qx.lume.calvento.entry-reference").size(), 50);
    EXPECT_EQ(entryDragItems(data.get()), std::vector<EntryDragItem>{EntryDragItem{f.entryID}});
    EXPECT_EQ(makeEntryDragMimeData(*f.session, sessionUuid(30)), nullptr);  // in the recycle bin

    const Uuid root = sessionUuid(1), bin = sessionUuid(3);
    EXPECT_FALSE(acceptsEntryDrag(*f.session, bin, data.get()));
    QMimeData text;
    text.setText("not an entry");
    EXPECT_FALSE(acceptsEntryDrag(*f.session, root, &text));
    EXPECT_FALSE(dropEntryDrag(f.session, root, &text));
    EXPECT_TRUE(dropEntryDrag(f.session, root, data.get()));
    EXPECT_EQ(f.session->parentGroupID(f.entryID), root);
    EXPECT_FALSE(dropEntryDrag(f.session, root, data.get()));  // already there
}

}  // namespace entrydetailviewtests

namespace entrydetailviewtests {

// The history browser builds the same rows on their own with its prefix.
TEST(EntryRowsTest, RowsStandAloneUnderAnotherPrefix) {
    ViewFixture f;
    f.install([](KPEntry& e, const SymmetricKey& key) {
        e.password = EncryptedValue::seal(std::string_view("old"), key);
        e.totpConfig = TOTPConfig{EncryptedValue::seal(std::string_view("JBSWY3DPEHPK3PXP"), key), std::nullopt,
                                  std::nullopt, 30, 6, TOTPAlgorithm::sha1};
    });
    const RowContext history{f.session, QStringLiteral("entry-history")};
    QWidget host;
    auto* column = new QVBoxLayout(&host);
    column->addWidget(new FieldRow(history, {"Relying Party", SecureString("example.com"), "person.badge.key.fill",
                                             std::nullopt, false, false, std::nullopt}));
    column->addWidget(new ProtectedFieldRow(history, "API Key", SecureString("k"), true));
    column->addWidget(new PasswordFieldRow(history, f.entryID, std::nullopt));
    column->addWidget(new TOTPSection(history, *f.session->entry(f.entryID)->totpConfig, *f.session->sessionKey(),
                                      std::nullopt));
    for (const char* name : {"entry-history.copy.relying_party", "entry-history.copy.api_key",
                             "entry-history.protected-field.api_key.reveal", "entry-history.password.reveal",
                             "entry-history.copy.password", "entry-history.totp.code", "entry-history.copy.totp"}) {
        EXPECT_NE(host.findChild<QWidget*>(name), nullptr) << name;
    }
    auto* reveal = host.findChild<QToolButton*>("entry-history.protected-field.api_key.reveal");
    EXPECT_EQ(reveal->toolTip(), "Show API Key");
}

}  // namespace entrydetailviewtests

namespace entrydetailviewtests {

// Custom icon, then the website's (from the cache, off the main thread) while the setting is
// on, then the standard icon; the setting off reads nothing.
TEST(FaviconViewTest, CustomThenWebsiteThenStandard) {
    SessionHarness harness;  // settings in memory
    CachedWebsiteIcons cache(harness);
    const Bytes png = CachedWebsiteIcons::png(Qt::darkGreen);
    cache.add("shop.example.com", png);
    FaviconView website("https://shop.example.com/cart", 0, 40, std::nullopt);
    EXPECT_EQ(harness.workers.pendingCount(), 1u);  // nothing read on the main thread
    harness.runAll();
    EXPECT_EQ(website.content(), WebsiteIconChoice::Content::website);

    FaviconView brokenCustom("https://shop.example.com", 0, 40, Bytes{'n', 'o'});
    EXPECT_EQ(harness.workers.pendingCount(), 0u) << "custom bytes stop the lookup, even when they do not decode";
    EXPECT_EQ(brokenCustom.content(), WebsiteIconChoice::Content::standard);
    FaviconView custom("https://shop.example.com", 0, 40, png);
    EXPECT_EQ(custom.content(), WebsiteIconChoice::Content::custom);

    harness.defaults->set(SettingsService::Keys::showWebsiteIcons, false);
    FaviconView off("https://shop.example.com", 100, 40, std::nullopt);
    EXPECT_EQ(harness.workers.pendingCount(), 0u);
    EXPECT_EQ(off.content(), WebsiteIconChoice::Content::standard);
    EXPECT_FALSE(off.pixmap().isNull());
}

}  // namespace entrydetailviewtests
