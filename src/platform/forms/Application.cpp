#include "platform/forms/Application.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QMessageBox>
#include <QSettings>
#include <QTemporaryDir>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "platform/forms/Form.h"
#include "platform/forms/TerminationSignals.h"
#include "platform/messages/ShowMessage.h"

namespace bmpdpi {

TApplication Application;

namespace {

constexpr const char* kFallbackProgramName = "bmpdpi";
constexpr const char* kUnknownErrorText = "An unexpected error occurred.";
// The program's icon, one PNG per size, when the program carries it as a Qt resource
// (src/mainwindow/CMakeLists.txt compiles data/icons into it).
constexpr const char* kApplicationIconFolder = ":/application-icon";

QIcon ApplicationIcon() {
    QIcon icon;
    const QDir folder(QString::fromUtf8(kApplicationIconFolder));
    for (const QFileInfo& file : folder.entryInfoList(QDir::Files, QDir::Name)) {
        icon.addFile(file.filePath());
    }
    return icon;
}

// The program's own file, for Qt's idea of the application name: the program reads no
// command line, so the name does not come from the arguments it was started with.
std::string ProgramPath() {
    std::error_code error;
    const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(kFallbackProgramName) : path.string();
}

// The environment variable's value in quotes, or "not set".
std::string EnvironmentText(const char* name) {
    const char* value = std::getenv(name);
    return std::string(name) +
           (value == nullptr ? " is not set" : " is \"" + std::string(value) + "\"");
}

// Qt ends the program with a fatal message (and SIGABRT) when no window system plugin can open
// a display; while the application is created, that message becomes this sentence and exit
// status 1. Qt's other messages (why the display could not be opened) pass through as before.
QtMessageHandler formerMessageHandler = nullptr;

void OnMessageWhileOpeningTheDisplay(QtMsgType type, const QMessageLogContext& context,
                                     const QString& message) {
    if (type != QtFatalMsg) {
        if (formerMessageHandler != nullptr) {
            formerMessageHandler(type, context, message);
        }
        return;
    }
    const std::string program = std::filesystem::path(ProgramPath()).filename().string();
    std::cerr << program << ": no display could be opened, so the window cannot be shown ("
              << EnvironmentText("DISPLAY") << ", " << EnvironmentText("WAYLAND_DISPLAY") << ", "
              << EnvironmentText("QT_QPA_PLATFORM") << ")." << std::endl;
    // The half-built application must not be torn down: nothing else is open yet.
    std::_Exit(1);
}

}  // namespace

TApplication::TApplication() {
    // The program's own messages (platform/messages) show in this application's message box.
    SetMessageDisplay([this](const std::string& text) {
        ShowMessageBox(QMessageBox::NoIcon, QString::fromStdString(text));
    });
}

TApplication::~TApplication() {
    DestroyForms();
    SetMessageDisplay(nullptr);
}

void TApplication::Initialize() {
    if (QCoreApplication::instance() == nullptr) {
        programPath_ = ProgramPath();
        arguments_ = {programPath_.data(), nullptr};
        argumentCount_ = 1;
        formerMessageHandler = qInstallMessageHandler(OnMessageWhileOpeningTheDisplay);
        ownedApplication_ = std::make_unique<QApplication>(argumentCount_, arguments_.data());
        qInstallMessageHandler(formerMessageHandler);
        terminationSignals_ = std::make_unique<TerminationSignals>();
    }
    // The desktop entry's name lets the window system find the program's entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral(BMPDPI_APP_ID));
    if (const QIcon icon = ApplicationIcon(); !icon.isNull()) {
        QApplication::setWindowIcon(icon);
    }
    if (!settingsFolder_) {
        settingsFolder_ = std::make_unique<QTemporaryDir>();
        if (settingsFolder_->isValid()) {
            QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                               settingsFolder_->path());
            QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsFolder_->path());
        }
    }
}

void TApplication::Adopt(std::unique_ptr<TForm> form, std::function<void()> clearReference) {
    TForm* created = form.get();
    forms_.push_back({std::move(form), std::move(clearReference)});
    if (mainForm_ == nullptr) {
        mainForm_ = created;
        created->SetOnClose([] { QCoreApplication::quit(); });
    }
}

void TApplication::Run() {
    if (mainForm_ != nullptr && QCoreApplication::instance() != nullptr) {
        // Only the main form's closing ends the program, not the last window that happens to
        // close (a dialog, for example).
        QApplication::setQuitOnLastWindowClosed(false);
        mainForm_->Show();
        QCoreApplication::exec();
    }
    DestroyForms();
    settingsFolder_.reset();
    const int caughtSignal = terminationSignals_ ? terminationSignals_->Caught() : 0;
    terminationSignals_.reset();
    ownedApplication_.reset();
    if (caughtSignal != 0) {
        // The former action (the default one) now ends the program, so the parent sees the signal.
        std::raise(caughtSignal);
    }
}

void TApplication::DestroyForms() {
    mainForm_ = nullptr;
    while (!forms_.empty()) {
        OwnedForm owned = std::move(forms_.back());
        forms_.pop_back();
        owned.form.reset();
        if (owned.clearReference) {
            owned.clearReference();
        }
    }
}

void TApplication::Dispatch(const std::function<void()>& command) noexcept {
    try {
        command();
    } catch (const std::exception& error) {
        ShowException(error);
    } catch (...) {
        ShowErrorText(QString::fromUtf8(kUnknownErrorText));
    }
}

void TApplication::ShowException(const std::exception& error) noexcept {
    ShowErrorText(QString::fromStdString(error.what()));
}

void TApplication::ShowErrorText(const QString& text) noexcept {
    try {
        ShowMessageBox(QMessageBox::Critical, text);
    } catch (...) {
        // Out of memory while building the box: the text still reaches the user's terminal.
        std::cerr << text.toStdString() << '\n';
    }
}

void TApplication::ShowMessageBox(QMessageBox::Icon icon, const QString& text) const {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        std::cerr << text.toStdString() << '\n';
        return;
    }
    QMessageBox box(icon, Title(), text, QMessageBox::Ok, QApplication::activeWindow());
    // File names may hold anything, "<b>" included: the text is never read as markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

QString TApplication::Title() const {
    if (QCoreApplication::instance() == nullptr) {
        return QString::fromUtf8(kFallbackProgramName);
    }
    return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

}  // namespace bmpdpi
