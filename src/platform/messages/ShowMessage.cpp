#include "platform/messages/ShowMessage.h"

#include <QApplication>
#include <QMessageBox>
#include <iostream>

namespace bmpdpi {

namespace {

std::function<void(const std::string&)>& CurrentHandler() {
    static std::function<void(const std::string&)> handler;
    return handler;
}

void ShowInMessageBox(const std::string& text) {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        std::cerr << text << '\n';
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, QApplication::applicationName(),
                    QString::fromStdString(text), QMessageBox::Ok, QApplication::activeWindow());
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

}  // namespace

void ShowMessage(const std::string& text) {
    if (CurrentHandler()) {
        CurrentHandler()(text);
    } else {
        ShowInMessageBox(text);
    }
}

ScopedMessageHandler::ScopedMessageHandler(std::function<void(const std::string&)> handler)
    : previous_(std::move(CurrentHandler())) {
    CurrentHandler() = std::move(handler);
}

ScopedMessageHandler::~ScopedMessageHandler() {
    CurrentHandler() = std::move(previous_);
}

}  // namespace bmpdpi
