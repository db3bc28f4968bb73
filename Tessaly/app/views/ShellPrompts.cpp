/*
 * Builds two message boxes and routes the ways of ending them into one callback. Each function
 * makes a shared flag, wraps its buttons' actions and the box's finished signal with once() over
 * that flag, and returns the box, while the reply arrives through the callback. The flag belongs
 * to a single call, so two prompts do not influence each other.
 */
#include "Tessaly/app/views/ShellPrompts.hpp"

#include <memory>

#include <QMessageBox>
#include <QPushButton>

#include "Tessaly/ui/foundation/Dialogs.hpp"
#include "Tessaly/ui/foundation/Texts.hpp"
#include "Tessaly/app/shell/PairingApprovalPrompt.hpp"

namespace tessaly {

namespace {
// Runs `fallback` when the box finished without any of its buttons' actions.
template <typename Answer>
std::function<void()> once(const std::shared_ptr<bool>& answered, Answer answer) {
    // Both captures are copies, the flag through its shared pointer, because these closures run
    // after the function that made them has returned.
    return [answered, answer] {
        if (*answered) return;
        *answered = true;
        // The flag is already set here, so an answer that itself ends the box cannot get in a
        // second time through finished.
        answer();
    };
}
}  // namespace

QMessageBox* openWindowClosePrompt(QWidget* window, bool canSaveChanges,
                                   std::function<void(WindowCloseGuard::Choice)> answer) {
    using Choice = WindowCloseGuard::Choice;
    auto prompt = WindowCloseGuard::prompt(canSaveChanges);
    auto answered = std::make_shared<bool>(false);
    std::vector<AlertButton> buttons;
    // Each button carries its own choice: the desktop's style decides their order on screen.
    if (prompt.offersSave) {
        buttons.push_back({QObject::tr("Save"), QMessageBox::AcceptRole, once(answered, [answer] { answer(Choice::save); })});
    }
    buttons.push_back({QObject::tr("Cancel"), QMessageBox::RejectRole, once(answered, [answer] { answer(Choice::cancel); })});
    buttons.push_back({QObject::tr("Don\u2019t Save"), QMessageBox::DestructiveRole,
                       once(answered, [answer] { answer(Choice::discard); })});
    auto* box = openAlert(window, QStringLiteral("window-close-alert"), trText(prompt.message),
                          trText(prompt.informativeText), std::move(buttons));
    // Buttons are told apart by role, since their text is translated. Whatever is neither
    // destructive nor reject is named as Save, so a further kind of button needs a branch of its
    // own.
    const auto list = box->buttons();
    for (auto* button : list) {
        if (box->buttonRole(button) == QMessageBox::DestructiveRole) {
            button->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_D));
            button->setObjectName("window-close-alert.discard");
        } else if (box->buttonRole(button) == QMessageBox::RejectRole) {
            button->setObjectName("window-close-alert.cancel");
        } else {
            button->setObjectName("window-close-alert.save");
        }
    }
    // After a button, this finds the flag set, provided the button's action ran first; in the
    // other order, the choice would be lost to cancel.
    QObject::connect(box, &QMessageBox::finished, box, once(answered, [answer] { answer(Choice::cancel); }));
    return box;
}

QMessageBox* openPairingApprovalAlert(QWidget* window, const std::string& browserName, const std::string& code,
                                      std::function<void(bool)> done) {
    auto answered = std::make_shared<bool>(false);
    // The two-argument arg() fills both places in one pass, so a browser name that itself contains
    // %2 is shown unchanged.
    auto* box = openAlert(
        window, QStringLiteral("browser-pairing-alert"),
        QObject::tr("Allow %1 to use Calvento?").arg(qs(browserName)),
        QObject::tr("Only allow this if the Calvento extension in %1 shows the code %2. It will then be able to "
                    "search your unlocked database and fill passwords into web pages.")
            .arg(qs(browserName), qs(PairingApprovalPrompt::groupedCode(code))),
        {{QObject::tr("Allow"), QMessageBox::AcceptRole, once(answered, [done] { done(true); })},
         {QObject::tr("Don't Allow"), QMessageBox::RejectRole, once(answered, [done] { done(false); })}},
        QMessageBox::Question);
    QObject::connect(box, &QMessageBox::finished, box, once(answered, [done] { done(false); }));
    return box;
}

}  // namespace tessaly
