#pragma once

#include <QMessageBox>
#include <QString>
#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QApplication;
class QTemporaryDir;

namespace bmpdpi {

class TForm;
class TerminationSignals;

// The program's application object: it owns the Qt application and the forms, runs the event
// loop, and is the one place where an error that escaped a command is shown to the user.
class TApplication {
  public:
    TApplication();
    ~TApplication();
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;

    // Creates the Qt application unless one exists already (a test creates its own), and points
    // Qt's user settings at a private folder that goes away with the program, so that the file
    // dialogs leave no state behind between runs. Gives every window the program's icon, when the
    // program carries one. When no display can be opened, says so on standard error and ends the
    // program with exit status 1. An application it creates ends its event loop at SIGTERM,
    // SIGINT or SIGHUP, so that Run removes the settings folder before the signal ends the
    // program.
    void Initialize();

    // Creates a form of the given class, sets reference to it and keeps it until Run ends. The
    // first form created becomes the main form.
    template <class FormClass>
    void CreateForm(FormClass*& reference) {
        auto form = std::make_unique<FormClass>();
        reference = form.get();
        Adopt(std::move(form), [&reference] { reference = nullptr; });
    }

    // Shows the main form and runs the event loop until the main form is closed; then destroys
    // the forms (their references become nullptr) and the Qt application it created. After a
    // termination signal it then ends the program by that signal, as the signal would have.
    void Run();

    // Runs one command (a click handler). An exception that escapes it ends the command and is
    // shown by ShowException; nothing escapes into Qt's event loop.
    void Dispatch(const std::function<void()>& command) noexcept;

    // The default error display: a modal error box captioned with Title(), the error's text and
    // an OK button. Returns when the user closes it.
    void ShowException(const std::exception& error) noexcept;

    // The program file's name, which stands in the caption of the program's message boxes.
    QString Title() const;

    // The one place the program's message boxes are made: captioned with Title(), the text as
    // plain text, an OK button; returns when the user closes it. Without a widget application
    // (a test without one) the text goes to standard error. Errors use the Critical icon, the
    // program's own messages (ShowMessage) none.
    void ShowMessageBox(QMessageBox::Icon icon, const QString& text) const;

    TForm* MainForm() const { return mainForm_; }

  private:
    void Adopt(std::unique_ptr<TForm> form, std::function<void()> clearReference);
    void ShowErrorText(const QString& text) noexcept;
    void DestroyForms();

    struct OwnedForm {
        std::unique_ptr<TForm> form;
        std::function<void()> clearReference;
    };

    std::string programPath_;
    int argumentCount_ = 1;
    std::array<char*, 2> arguments_{};
    std::unique_ptr<QApplication> ownedApplication_;
    std::unique_ptr<QTemporaryDir> settingsFolder_;
    std::unique_ptr<TerminationSignals> terminationSignals_;
    std::vector<OwnedForm> forms_;
    TForm* mainForm_ = nullptr;
};

// The program's one application object.
extern TApplication Application;

}  // namespace bmpdpi
